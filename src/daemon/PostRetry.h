// The retry of posts, the same for every URL the service posts to (the
// received items' and the callbacks'): the wait before a failed post goes
// again (the first delay, doubled each time, at most MaxBackoff), whether
// its attempts ran out, and the general log's word on each URL: once when
// it starts failing, once when it takes items again (each failed attempt is
// a debug line). Any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace sorvik::daemon {

class TDaemonLog;

class TPostRetry {
public:
    // aKey names the posts in the log ("PostOnReceive"); aAttempts: posts
    // of one item before it is given up, 0 for no end; aThen: what the log
    // line of a URL that starts failing says happens next.
    TPostRetry(TDaemonLog& aLog, std::string aKey, std::chrono::milliseconds aFirstDelay, int aAttempts,
               std::string aThen);

    // A post to aUrl was taken.
    void Taken(const std::string& aUrl);
    // Attempt aAttempt of the post aName to aUrl failed with aError: the
    // wait before the next, or nothing when that was the last.
    std::optional<std::chrono::milliseconds> Failed(const std::string& aUrl, const std::string& aName, int aAttempt,
                                                    const std::string& aError);

private:
    // URLs told failing at most: a flood of distinct ones forgets the oldest
    // word rather than growing without end.
    static constexpr std::size_t kMaxFailing = 1000;

    TDaemonLog& FLog;
    const std::string FKey;
    const std::chrono::milliseconds FFirstDelay;
    const int FAttempts;
    const std::string FThen;
    std::mutex FLock;
    std::set<std::string> FFailing;  // the URLs whose last post failed
};

}  // namespace sorvik::daemon
