/*
 * Hands out concatenation references from a counter per account and destination, under a lock.
 */
#include "store/ConcatReferences.h"

#include <random>

namespace sorvik {

std::uint8_t RandomConcatReference()
{
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard guard(lock);
    return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(generator));
}

std::uint8_t TConcatReferences::NextConcatReference(const std::string& aAccount, const std::string& aTo)
{
    std::lock_guard guard(FLock);
    // An existing counter stays as it is; the random value counts only for a new pair, and is
    // returned unchanged.
    const auto [at, fresh] = FLast.try_emplace({aAccount, aTo}, RandomConcatReference());
    if (!fresh) {
        ++at->second;  // wraps from 255 to 0
    }
    return at->second;
}

}  // namespace sorvik
