#include "client/ConcatReferences.h"

#include <random>

namespace sorvik {

std::uint8_t TLocalConcatReferences::Next(const std::string& aAccount, const std::string& aTo)
{
    std::lock_guard<std::mutex> lock(FLock);
    auto [at, added] = FNext.try_emplace({aAccount, aTo}, 0);
    if (added) {
        std::random_device random;
        at->second = static_cast<std::uint8_t>(random());
    }
    return at->second++;
}

TConcatReferenceSource TLocalConcatReferences::Source()
{
    return [this](const std::string& aAccount, const std::string& aTo) { return Next(aAccount, aTo); };
}

}  // namespace sorvik
