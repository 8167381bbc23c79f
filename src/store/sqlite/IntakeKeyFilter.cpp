#include "store/sqlite/IntakeKeyFilter.h"

#include <algorithm>

namespace sorvik {

namespace {

std::uint64_t Mix(std::uint64_t aValue)
{
    aValue ^= aValue >> 33;
    aValue *= 0xFF51AFD7ED558CCDULL;
    aValue ^= aValue >> 33;
    aValue *= 0xC4CEB9FE1A85EC53ULL;
    aValue ^= aValue >> 33;
    return aValue;
}

}  // namespace

TIntakeKeyFilter::TIntakeKeyFilter(std::size_t aKeys)
    // Ten bits a key: about 1% said "maybe" wrongly.
    : FBlocks(std::max<std::size_t>(aKeys * 10 / kBlockBits, 1024)), FBits(new std::atomic<std::uint64_t>[FBlocks * 8])
{
    for (std::size_t i = 0; i < FBlocks * 8; ++i) {
        FBits[i].store(0, std::memory_order_relaxed);
    }
}

// All probes of a key fall into one block of 512 bits, a cache line: one
// miss per key instead of one per probe.
template <typename F>
void TIntakeKeyFilter::Probe(std::uint64_t aHash, F&& aVisit) const
{
    std::atomic<std::uint64_t>* block = &FBits[(aHash % FBlocks) * 8];
    std::uint64_t bits = Mix(aHash);
    for (int i = 0; i < kProbes; ++i) {
        const unsigned bit = static_cast<unsigned>(bits & (kBlockBits - 1));  // nine bits a probe
        bits >>= 9;
        if (!aVisit(block[bit / 64], std::uint64_t{1} << (bit % 64))) {
            return;
        }
    }
}

void TIntakeKeyFilter::Add(std::uint64_t aHash)
{
    Probe(aHash, [](std::atomic<std::uint64_t>& aWord, std::uint64_t aMask) {
        aWord.fetch_or(aMask, std::memory_order_relaxed);
        return true;
    });
}

bool TIntakeKeyFilter::MayContain(std::uint64_t aHash) const
{
    bool all = true;
    Probe(aHash, [&all](const std::atomic<std::uint64_t>& aWord, std::uint64_t aMask) {
        all = (aWord.load(std::memory_order_relaxed) & aMask) != 0;
        return all;
    });
    return all;
}

std::uint64_t TIntakeKeyFilter::Hash(int aKind, std::string_view aAccount, std::string_view aMsgID,
                                     std::string_view aCode)
{
    // FNV-1a over each part and its length, then mixed.
    std::uint64_t hash = 0xCBF29CE484222325ULL ^ static_cast<std::uint64_t>(aKind);
    const auto feed = [&hash](std::string_view aPart) {
        for (const char c : aPart) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
        }
        hash = (hash ^ aPart.size()) * 0x100000001B3ULL;
        hash = Mix(hash);
    };
    feed(aAccount);
    feed(aMsgID);
    feed(aCode);
    return hash;
}

}  // namespace sorvik
