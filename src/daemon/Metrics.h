// The service's counters since its start, for GET /metrics. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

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
    std::atomic<std::uint64_t> HandlerRuns{0};      // programs started
    std::atomic<std::uint64_t> HandlerFailures{0};  // runs that did not end with exit 0
    std::atomic<std::uint64_t> Handled{0};          // items handed over for good
};

}  // namespace sorvik::daemon
