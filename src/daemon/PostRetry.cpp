#include "daemon/PostRetry.h"

#include <utility>

#include "daemon/DaemonLog.h"
#include "daemon/DaemonSettings.h"

namespace sorvik::daemon {

TPostRetry::TPostRetry(TDaemonLog& aLog, std::string aKey, std::chrono::milliseconds aFirstDelay, int aAttempts,
                       std::string aThen)
    : FLog(aLog), FKey(std::move(aKey)), FFirstDelay(aFirstDelay), FAttempts(aAttempts), FThen(std::move(aThen))
{
}

void TPostRetry::Taken(const std::string& aUrl)
{
    {
        std::lock_guard lock(FLock);
        if (FFailing.erase(aUrl) == 0)
            return;
    }
    FLog.Log(prNotice, FKey + " to " + aUrl + " takes items again");
}

std::optional<std::chrono::milliseconds> TPostRetry::Failed(const std::string& aUrl, const std::string& aName,
                                                            int aAttempt, const std::string& aError)
{
    bool first = false;
    {
        std::lock_guard lock(FLock);
        if (FFailing.size() >= kMaxFailing && !FFailing.count(aUrl))
            FFailing.erase(FFailing.begin());
        first = FFailing.insert(aUrl).second;
    }
    if (first)
        FLog.Log(prWarning, FKey + " to " + aUrl + " fails: " + aError + "; " + FThen);
    if (FAttempts > 0 && aAttempt >= FAttempts) {
        FLog.Log(prWarning, aName + ": " + aError + "; given up after " + std::to_string(aAttempt) +
                                (aAttempt == 1 ? " attempt" : " attempts"));
        return std::nullopt;
    }
    const auto wait = Backoff(FFirstDelay, aAttempt);
    FLog.Log(prDebug, aName + ": " + aError + "; posted again in " + std::to_string(wait.count()) + " ms");
    return wait;
}

}  // namespace sorvik::daemon
