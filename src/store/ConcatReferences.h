// The reference numbers of long (concatenated) messages when there is no
// message store: a counter per account and destination, in memory, its
// first value random, so that the parts of two long messages sent one
// after the other to one number never share a reference. A store keeps
// its own (TMessageStore::NextConcatReference), which survives a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace sorvik {

// The reference of the next long message from aAccount to aTo, as a front
// end asks for it. A phone joins parts by originator and reference, so two
// messages in flight to one number must not share one.
using TConcatReferenceSource = std::function<std::uint8_t(const std::string& aAccount, const std::string& aTo)>;

// A random reference: the first for a destination.
std::uint8_t RandomConcatReference();

class TConcatReferences {
public:
    // One more (mod 256) than the last one given for aTo; safe to call from
    // several threads.
    std::uint8_t NextConcatReference(const std::string& aAccount, const std::string& aTo);

private:
    std::mutex FLock;
    std::map<std::pair<std::string, std::string>, std::uint8_t> FLast;  // FLock
};

}  // namespace sorvik
