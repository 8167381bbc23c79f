// The reference numbers that tie a long message's parts together, for a
// front end that has no counter of its own to ask: one counter per account
// and destination, in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace sorvik {

// The reference of the next long message from aAccount to aTo. A phone
// joins parts by originator and reference, so two messages in flight to
// one number must not share one.
using TConcatReferenceSource = std::function<std::uint8_t(const std::string& aAccount, const std::string& aTo)>;

// Counts up from a random start per destination, so that a restart does
// not most likely begin where the last run began. Thread-safe.
class TLocalConcatReferences {
public:
    std::uint8_t Next(const std::string& aAccount, const std::string& aTo);
    // Next as a reference source; the counter outlives it.
    TConcatReferenceSource Source();

private:
    std::mutex FLock;
    std::map<std::pair<std::string, std::string>, std::uint8_t> FNext;
};

}  // namespace sorvik
