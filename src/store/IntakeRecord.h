// One record of the intake journal: a received item the store took in, with
// the row it was given, or the mark that an item was handled. Committing
// the records again gives the rows exactly as they were, so a record that
// was already committed when the process died does no harm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/MessageStore.h"

namespace sorvik {

struct TIntakeRecord {
    enum TKind : char { irPut = 'P', irMark = 'M' };
    TKind Kind = irPut;
    std::int64_t Id = 0;
    std::int64_t AtMs = 0;  // when it was received, or handled
    TInboxItem Item;        // a put's item
};

std::string EncodeIntakeRecord(const TIntakeRecord& aRecord);
// The row id of an encoded record, written over: a record can be encoded
// before its id is known, outside the lock that hands the ids out.
inline constexpr std::size_t IntakeRecordIdAt = 1;
void SetIntakeRecordId(std::string& aBytes, std::int64_t aId);
// Nothing for bytes that are not a record of this program.
std::optional<TIntakeRecord> DecodeIntakeRecord(std::string_view aBytes);

}  // namespace sorvik
