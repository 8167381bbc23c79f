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
    TRecordWriter W;
    std::size_t Size = 32;
    for (const TOutboxMessage& M : aRecord.Rows) {
        Size += 96 + M.To.size() + M.From.size() + M.Body.size();
    }
    W.Reserve(Size);
    W.Char(kKind);
    static_assert(OutboxRecordIdAt == 1);
    W.Int(aRecord.FirstId);
    W.Int(aRecord.QueuedAtMs);
    W.Int(static_cast<std::int64_t>(aRecord.Rows.size()));
    for (const TOutboxMessage& M : aRecord.Rows) {
        W.Bytes(M.To);
        W.Bytes(M.From);
        W.Bytes(M.Body);
        for (const std::int64_t Value :
             {std::int64_t{M.Binary}, std::int64_t{M.WithUDH}, std::int64_t{M.Validity}, std::int64_t{M.Priority},
              std::int64_t{M.Report}, std::int64_t{M.PID}, std::int64_t{M.Immediate}}) {
            W.Int(Value);
        }
    }
    return W.Take();
}

std::optional<TOutboxRecord> DecodeOutboxRecord(std::string_view aBytes)
{
    TRecordReader R(aBytes);
    if (R.Char() != kKind) {
        return std::nullopt;
    }
    TOutboxRecord Record;
    Record.FirstId = R.Int();
    Record.QueuedAtMs = R.Int();
    const std::int64_t Count = R.Int();
    // Each row takes more than 24 bytes: a count beyond that is no record.
    if (!R.Ok() || Count < 0 || static_cast<std::uint64_t>(Count) > aBytes.size() / 24) {
        return std::nullopt;
    }
    // Ids are positive, and the last one of the record and the one after it
    // must be ids too.
    std::int64_t Last = 0;
    if (Record.FirstId < 1 || __builtin_add_overflow(Record.FirstId, Count, &Last)) {
        return std::nullopt;
    }
    std::chrono::system_clock::time_point QueuedAt;
    if (!RecordTime(Record.QueuedAtMs, QueuedAt)) {
        return std::nullopt;
    }
    Record.Rows.resize(static_cast<std::size_t>(Count));
    for (std::size_t I = 0; I < Record.Rows.size(); ++I) {
        TOutboxMessage& M = Record.Rows[I];
        M.Id = Record.FirstId + static_cast<std::int64_t>(I);
        M.To = R.Bytes();
        M.From = R.Bytes();
        M.Body = R.Bytes();
        const auto Small = [&R] { return static_cast<int>(std::clamp<std::int64_t>(R.Int(), -1000000, 1000000)); };
        M.Binary = R.Int() != 0;
        M.WithUDH = R.Int() != 0;
        M.Validity = Small();
        M.Priority = Small();
        M.Report = Small();
        M.PID = Small();
        M.Immediate = R.Int() != 0;
        M.QueuedAt = QueuedAt;
    }
    if (!R.Ok() || !R.AtEnd()) {
        return std::nullopt;
    }
    return Record;
}

}  // namespace sorvik
