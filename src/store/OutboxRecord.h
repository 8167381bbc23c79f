// One record of the outbox journal: the messages of one Enqueue, with the
// first of their ids (they have consecutive ones) and when they were
// queued. Committing a record again gives the rows exactly as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/Outbox.h"

namespace sorvik {

struct TOutboxRecord {
    std::int64_t FirstId = 0;
    std::int64_t QueuedAtMs = 0;
    std::vector<TOutboxMessage> Rows;
};

std::string EncodeOutboxRecord(const TOutboxRecord& aRecord);
// Where the first id lies in an encoded record: it is written over once
// the ids are handed out.
inline constexpr std::size_t OutboxRecordIdAt = 1;
// Nothing for bytes that are not a record of this program.
std::optional<TOutboxRecord> DecodeOutboxRecord(std::string_view aBytes);

}  // namespace sorvik
