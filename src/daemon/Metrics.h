// The service's counters since its start, for GET /metrics. Any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

namespace sorvik::daemon {

struct TMetrics {
    std::atomic<std::uint64_t> ApiSubmissions{0};  // rows queued through the HTTP interface
    std::atomic<std::uint64_t> ApiRejected{0};     // requests answered 4xx, the token's refusals included
    std::atomic<std::uint64_t> Accepted{0};        // outbox attempts the gateway accepted
    std::atomic<std::uint64_t> Refused{0};         // ... refused (final)
    std::atomic<std::uint64_t> Failed{0};          // ... failed for good after the retries
    std::atomic<std::uint64_t> Retried{0};         // ... failed and queued again
    std::atomic<std::uint64_t> ReceivedMessages{0};
    std::atomic<std::uint64_t> ReceivedReports{0};
    std::atomic<std::uint64_t> HandlerRuns{0};       // programs started
    std::atomic<std::uint64_t> HandlerFailures{0};   // runs that did not end with exit 0
    std::atomic<std::uint64_t> Handled{0};           // items handed over for good
    std::atomic<std::uint64_t> Posts{0};             // posts of received items a URL took (2xx)
    std::atomic<std::uint64_t> PostFailures{0};      // posts it did not take, time-outs and dropped connections too
    std::atomic<std::int64_t> PostWaitingSince{0};   // Unix time of the first failed post of the item retried; 0: none
    std::atomic<std::uint64_t> CallbackPosts{0};     // callback posts taken (2xx)
    std::atomic<std::uint64_t> CallbackFailures{0};  // callback posts not taken, refusals by CallbackAllow too
    std::atomic<std::uint64_t> CallbackGaveUp{0};    // callback events given up after CallbackAttempts
};

// The posts' lines of /metrics, in the text format of the others.
inline std::string PostMetricsText(const TMetrics& aMetrics, std::int64_t aNow)
{
    const std::int64_t since = aMetrics.PostWaitingSince.load();
    return "# HELP sorvik_posts_total Posts of received items to a URL since the start.\n"
           "# TYPE sorvik_posts_total counter\n"
           "sorvik_posts_total{result=\"taken\"} " +
           std::to_string(aMetrics.Posts.load()) + "\nsorvik_posts_total{result=\"failed\"} " +
           std::to_string(aMetrics.PostFailures.load()) +
           "\n# HELP sorvik_post_oldest_waiting_seconds Age of the item waiting to be posted again; 0: none.\n"
           "# TYPE sorvik_post_oldest_waiting_seconds gauge\nsorvik_post_oldest_waiting_seconds " +
           std::to_string(since > 0 && aNow > since ? aNow - since : 0) + "\n";
}

// The callbacks' lines; aOldestAge: seconds since the change of the oldest
// event still to post, 0 when none waits.
inline std::string CallbackMetricsText(const TMetrics& aMetrics, std::int64_t aOldestAge)
{
    return "# HELP sorvik_callback_posts_total Posts of callback events since the start.\n"
           "# TYPE sorvik_callback_posts_total counter\n"
           "sorvik_callback_posts_total{result=\"taken\"} " +
           std::to_string(aMetrics.CallbackPosts.load()) + "\nsorvik_callback_posts_total{result=\"failed\"} " +
           std::to_string(aMetrics.CallbackFailures.load()) + "\nsorvik_callback_posts_total{result=\"gave-up\"} " +
           std::to_string(aMetrics.CallbackGaveUp.load()) +
           "\n# HELP sorvik_callback_oldest_waiting_seconds Age of the oldest callback event not yet posted; 0: "
           "none.\n# TYPE sorvik_callback_oldest_waiting_seconds gauge\nsorvik_callback_oldest_waiting_seconds " +
           std::to_string(std::max<std::int64_t>(aOldestAge, 0)) + "\n";
}

}  // namespace sorvik::daemon
