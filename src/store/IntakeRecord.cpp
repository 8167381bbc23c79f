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
    TRecordWriter W;
    if (aRecord.Kind == TIntakeRecord::irPut) {
        const TInboxItem& Item = aRecord.Item;
        W.Reserve(128 + Item.Account.size() + Item.MsgID.size() + Item.Code.size() + Item.From.size() + Item.To.size() +
                  Item.Body.size() + Item.Serialized.size() + Item.ReportAccount.size() + Item.ReportType.size());
    }
    W.Char(aRecord.Kind);
    static_assert(IntakeRecordIdAt == 1);
    W.Int(aRecord.Id);
    W.Int(aRecord.AtMs);
    if (aRecord.Kind == TIntakeRecord::irPut) {
        const TInboxItem& Item = aRecord.Item;
        W.Int(static_cast<std::int64_t>(Item.Kind));
        for (const std::string* Field : {&Item.Account, &Item.MsgID, &Item.Code, &Item.From, &Item.To, &Item.Body,
                                         &Item.Serialized, &Item.ReportAccount, &Item.ReportType}) {
            W.Bytes(*Field);
        }
        W.Int(TimeMs(Item.ReportAt));
    }
    return W.Take();
}

void SetIntakeRecordId(std::string& aBytes, std::int64_t aId)
{
    SetRecordInt(aBytes, IntakeRecordIdAt, aId);
}

std::optional<TIntakeRecord> DecodeIntakeRecord(std::string_view aBytes)
{
    TRecordReader R(aBytes);
    TIntakeRecord Record;
    const char Kind = R.Char();
    if (Kind != TIntakeRecord::irPut && Kind != TIntakeRecord::irMark) {
        return std::nullopt;
    }
    Record.Kind = static_cast<TIntakeRecord::TKind>(Kind);
    Record.Id = R.Int();
    Record.AtMs = R.Int();
    // A put's row id is positive, and the one after it must be an id too.
    if (Record.Kind == TIntakeRecord::irPut && (Record.Id < 1 || Record.Id == INT64_MAX)) {
        return std::nullopt;
    }
    if (Record.Kind == TIntakeRecord::irPut) {
        TInboxItem& Item = Record.Item;
        const std::int64_t ItemKind = R.Int();
        if (ItemKind != 0 && ItemKind != 1) {
            return std::nullopt;
        }
        Item.Kind = static_cast<TInboxKind>(ItemKind);
        for (std::string* Field : {&Item.Account, &Item.MsgID, &Item.Code, &Item.From, &Item.To, &Item.Body,
                                   &Item.Serialized, &Item.ReportAccount, &Item.ReportType}) {
            *Field = R.Bytes();
        }
        if (!RecordTime(R.Int(), Item.ReportAt) || !RecordTime(Record.AtMs, Item.ReceivedAt)) {
            return std::nullopt;
        }
        Item.Id = Record.Id;
    }
    if (!R.Ok() || !R.AtEnd()) {
        return std::nullopt;
    }
    return Record;
}

}  // namespace sorvik
