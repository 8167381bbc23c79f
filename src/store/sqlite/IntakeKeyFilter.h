// The keys of the received items a store holds, as a filter that can say
// for certain that a key is not among them. A receiver asks it before it
// looks an item up in the file: a new item, nearly every item, then costs
// no read at all. A filter says "maybe" for every key it was given and for
// a few it was not (the more keys beyond its size, the more); those are
// looked up as before, so a key removed from the file since does no harm.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace sorvik {

class TIntakeKeyFilter {
public:
    // Room for about aKeys keys at a rate of wrong "maybe" under 1%.
    explicit TIntakeKeyFilter(std::size_t aKeys);

    // Safe from several threads at once.
    void Add(std::uint64_t aHash);
    bool MayContain(std::uint64_t aHash) const;

    // A key's hash from its parts, each whole (so "ab"+"c" is not "a"+"bc").
    static std::uint64_t Hash(int aKind, std::string_view aAccount, std::string_view aMsgID, std::string_view aCode);

private:
    static constexpr int kProbes = 7;            // 7 x 9 bits of one 64-bit mix
    static constexpr unsigned kBlockBits = 512;  // a cache line
    template <typename F>
    void Probe(std::uint64_t aHash, F&& aVisit) const;

    std::size_t FBlocks;
    std::unique_ptr<std::atomic<std::uint64_t>[]> FBits;  // FBlocks blocks of 8 words
};

}  // namespace sorvik
