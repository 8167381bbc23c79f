/*
 * A Bloom filter over intake keys: a "no" means the key's bits were not all set, a "maybe" has to
 * be checked elsewhere. Hash turns a key into 64 bits, and Add and MayContain derive the same
 * probe positions from it. Bits are set and never cleared here, so the filter only fills up.
 */
#include "store/IntakeKeyFilter.h"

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
    // Ten bits a key and seven probes: under 1% said "maybe" wrongly.
    : FWords(std::max<std::size_t>(aKeys * 10 / 64, 1024)), FBits(new std::atomic<std::uint64_t>[FWords])
{
    for (std::size_t I = 0; I < FWords; ++I) {
        FBits[I].store(0, std::memory_order_relaxed);
    }
}

void TIntakeKeyFilter::Add(std::uint64_t aHash)
{
    // Odd, and Bits is a multiple of 64, so the probes of one key fall on different bits.
    // MayContain must compute the same step and positions, or it would miss added keys.
    const std::uint64_t Step = Mix(aHash) | 1;
    const std::uint64_t Bits = FWords * 64;
    for (int I = 0; I < kProbes; ++I) {
        // Bit 130, for example, is bit 2 of word 2.
        const std::uint64_t Bit = (aHash + static_cast<std::uint64_t>(I) * Step) % Bits;
        FBits[Bit / 64].fetch_or(std::uint64_t{1} << (Bit % 64), std::memory_order_relaxed);
    }
}

bool TIntakeKeyFilter::MayContain(std::uint64_t aHash) const
{
    const std::uint64_t Step = Mix(aHash) | 1;
    const std::uint64_t Bits = FWords * 64;
    for (int I = 0; I < kProbes; ++I) {
        const std::uint64_t Bit = (aHash + static_cast<std::uint64_t>(I) * Step) % Bits;
        if ((FBits[Bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (Bit % 64))) == 0) {
            return false;
        }
    }
    return true;
}

std::uint64_t TIntakeKeyFilter::Hash(int aKind, std::string_view aAccount, std::string_view aMsgID,
                                     std::string_view aCode)
{
    // FNV-1a over each part and its length, then mixed.
    std::uint64_t Hash = 0xCBF29CE484222325ULL ^ static_cast<std::uint64_t>(aKind);
    const auto Feed = [&Hash](std::string_view aPart) {
        for (const char C : aPart) {
            Hash = (Hash ^ static_cast<unsigned char>(C)) * 0x100000001B3ULL;
        }
        // The length marks where a part ends, so "ab", "c" and "a", "bc" feed different input.
        Hash = (Hash ^ aPart.size()) * 0x100000001B3ULL;
        Hash = Mix(Hash);
    };
    Feed(aAccount);
    Feed(aMsgID);
    Feed(aCode);
    return Hash;
}

}  // namespace sorvik
