/*
 * Writes an intake record, a put with its whole inbox item or a mark, as bytes and reads it back.
 * Both kinds begin with the kind, the id and the time; a put goes on with the item's fields. The
 * fields carry no names, so the encoder and the decoder must keep the same order. The decoder
 * gives nullopt for bytes that do not form a whole, valid record.
 */
#include "store/IntakeRecord.h"

#include "store/RecordCodec.h"

namespace sorvik {

namespace {

std::int64_t TimeMs(TStoreTime aTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}

}  // namespace

std::string EncodeIntakeRecord(const TIntakeRecord& aRecord)
{
    TRecordWriter w;
    if (aRecord.Kind == TIntakeRecord::irPut) {
        const TInboxItem& item = aRecord.Item;
        // One allocation for the strings, with 128 bytes over for the other fields.
        w.Reserve(128 + item.Account.size() + item.MsgID.size() + item.Code.size() + item.From.size() + item.To.size() +
                  item.Body.size() + item.Serialized.size() + item.ReportAccount.size() + item.ReportType.size() +
                  item.PartKey.size());
    }
    w.Char(aRecord.Kind);
    // The id comes right after the one-byte kind, where SetIntakeRecordId overwrites it in bytes
    // already encoded.
    static_assert(IntakeRecordIdAt == 1);
    w.Int(aRecord.Id);
    w.Int(aRecord.AtMs);
    if (aRecord.Kind == TIntakeRecord::irPut) {
        const TInboxItem& item = aRecord.Item;
        w.Int(static_cast<std::int64_t>(item.Kind));
        for (const std::string* field : {&item.Account, &item.MsgID, &item.Code, &item.From, &item.To, &item.Body,
                                         &item.Serialized, &item.ReportAccount, &item.ReportType}) {
            w.Bytes(*field);
        }
        w.Int(TimeMs(item.ReportAt));
        // A part's fields come last, and only for a part: a record written
        // before parts were kept reads as an item that is no part.
        if (!item.PartKey.empty()) {
            w.Bytes(item.PartKey);
            w.Int(item.PartIndex);
            w.Int(item.PartCount);
        }
    }
    return w.Take();
}

void SetIntakeRecordId(std::string& aBytes, std::int64_t aId)
{
    SetRecordInt(aBytes, IntakeRecordIdAt, aId);
}

std::optional<TIntakeRecord> DecodeIntakeRecord(std::string_view aBytes)
{
    TRecordReader r(aBytes);
    TIntakeRecord record;
    const char kind = r.Char();
    // Checked before the cast, so that record.Kind holds one of the two known kinds.
    if (kind != TIntakeRecord::irPut && kind != TIntakeRecord::irMark) {
        return std::nullopt;
    }
    record.Kind = static_cast<TIntakeRecord::TKind>(kind);
    record.Id = r.Int();
    record.AtMs = r.Int();
    // A put's row id is positive, and the one after it must be an id too.
    if (record.Kind == TIntakeRecord::irPut && (record.Id < 1 || record.Id == INT64_MAX)) {
        return std::nullopt;
    }
    if (record.Kind == TIntakeRecord::irPut) {
        TInboxItem& item = record.Item;
        const std::int64_t itemKind = r.Int();
        if (itemKind != 0 && itemKind != 1) {
            return std::nullopt;
        }
        item.Kind = static_cast<TInboxKind>(itemKind);
        for (std::string* field : {&item.Account, &item.MsgID, &item.Code, &item.From, &item.To, &item.Body,
                                   &item.Serialized, &item.ReportAccount, &item.ReportType}) {
            *field = r.Bytes();
        }
        // The item's ReceivedAt and Id are not written separately: they are taken from the
        // record's own time and id.
        if (!RecordTime(r.Int(), item.ReportAt) || !RecordTime(record.AtMs, item.ReceivedAt)) {
            return std::nullopt;
        }
        item.Id = record.Id;
        // Bytes left after the report's time can only be a part's fields; without them the item
        // keeps its defaults and is no part.
        if (r.Ok() && !r.AtEnd()) {
            item.PartKey = r.Bytes();
            item.PartIndex = static_cast<int>(r.Int());
            item.PartCount = static_cast<int>(r.Int());
            // Part 2 of 3 passes; part 0 of 3, part 4 of 3 and a count of 256 do not. An empty key
            // is refused because the encoder writes these fields only with a key.
            if (item.PartKey.empty() || item.PartIndex < 1 || item.PartIndex > item.PartCount || item.PartCount > 255) {
                return std::nullopt;
            }
        }
    }
    // The reads above are judged here together: a record cut short fails, and so does one with
    // bytes left over, such as a mark followed by more data.
    if (!r.Ok() || !r.AtEnd()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace sorvik
