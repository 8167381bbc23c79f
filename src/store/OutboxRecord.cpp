#include "store/OutboxRecord.h"

#include <algorithm>
#include <chrono>

#include "store/RecordCodec.h"

namespace sorvik {

namespace {

constexpr char kKind = 'O';
// A record of rows of which one has a callback: each row's callback after
// its other fields. Records without one stay as they were.
constexpr char kKindCallback = 'P';

}  // namespace

std::string EncodeOutboxRecord(const TOutboxRecord& aRecord)
{
    TRecordWriter w;
    std::size_t size = 32;
    for (const TOutboxMessage& m : aRecord.Rows) {
        size += 96 + m.To.size() + m.From.size() + m.Body.size() + m.Callback.size();
    }
    const bool callbacks =
        std::any_of(aRecord.Rows.begin(), aRecord.Rows.end(), [](const auto& aRow) { return !aRow.Callback.empty(); });
    w.Reserve(size);
    w.Char(callbacks ? kKindCallback : kKind);
    static_assert(OutboxRecordIdAt == 1);
    w.Int(aRecord.FirstId);
    w.Int(aRecord.QueuedAtMs);
    w.Int(static_cast<std::int64_t>(aRecord.Rows.size()));
    for (const TOutboxMessage& m : aRecord.Rows) {
        w.Bytes(m.To);
        w.Bytes(m.From);
        w.Bytes(m.Body);
        for (const std::int64_t value :
             {std::int64_t{m.Binary}, std::int64_t{m.WithUDH}, std::int64_t{m.Validity}, std::int64_t{m.Priority},
              std::int64_t{m.Report}, std::int64_t{m.PID}, std::int64_t{m.Immediate}}) {
            w.Int(value);
        }
        if (callbacks) {
            w.Bytes(m.Callback);
        }
    }
    return w.Take();
}

std::optional<TOutboxRecord> DecodeOutboxRecord(std::string_view aBytes)
{
    TRecordReader r(aBytes);
    const char kind = r.Char();
    if (kind != kKind && kind != kKindCallback) {
        return std::nullopt;
    }
    TOutboxRecord record;
    record.FirstId = r.Int();
    record.QueuedAtMs = r.Int();
    const std::int64_t count = r.Int();
    // Each row takes more than 24 bytes: a count beyond that is no record.
    if (!r.Ok() || count < 0 || static_cast<std::uint64_t>(count) > aBytes.size() / 24) {
        return std::nullopt;
    }
    // Ids are positive, and the last one of the record and the one after it
    // must be ids too.
    std::int64_t last = 0;
    if (record.FirstId < 1 || __builtin_add_overflow(record.FirstId, count, &last)) {
        return std::nullopt;
    }
    std::chrono::system_clock::time_point queuedAt;
    if (!RecordTime(record.QueuedAtMs, queuedAt)) {
        return std::nullopt;
    }
    record.Rows.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < record.Rows.size(); ++i) {
        TOutboxMessage& m = record.Rows[i];
        m.Id = record.FirstId + static_cast<std::int64_t>(i);
        m.To = r.Bytes();
        m.From = r.Bytes();
        m.Body = r.Bytes();
        const auto small = [&r] { return static_cast<int>(std::clamp<std::int64_t>(r.Int(), -1000000, 1000000)); };
        m.Binary = r.Int() != 0;
        m.WithUDH = r.Int() != 0;
        m.Validity = small();
        m.Priority = small();
        m.Report = small();
        m.PID = small();
        m.Immediate = r.Int() != 0;
        if (kind == kKindCallback) {
            m.Callback = r.Bytes();
        }
        m.QueuedAt = queuedAt;
    }
    if (!r.Ok() || !r.AtEnd()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace sorvik
