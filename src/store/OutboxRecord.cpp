#include "store/OutboxRecord.h"

#include <algorithm>
#include <chrono>

#include "store/RecordCodec.h"

namespace sorvik {

namespace {

constexpr char kKind = 'O';

}  // namespace

std::string EncodeOutboxRecord(const TOutboxRecord& aRecord)
{
    TRecordWriter w;
    std::size_t size = 32;
    for (const TOutboxMessage& m : aRecord.Rows) {
        size += 96 + m.To.size() + m.From.size() + m.Body.size();
    }
    w.Reserve(size);
    w.Char(kKind);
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
    }
    return w.Take();
}

std::optional<TOutboxRecord> DecodeOutboxRecord(std::string_view aBytes)
{
    TRecordReader r(aBytes);
    if (r.Char() != kKind) {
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
        m.QueuedAt = queuedAt;
    }
    if (!r.Ok() || !r.AtEnd()) {
        return std::nullopt;
    }
    return record;
}

}  // namespace sorvik
