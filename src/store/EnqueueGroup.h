// Submissions to the outbox from several threads at once share one
// transaction (TGroupCommit): the service's HTTP interface queues one
// message a request, and a commit each would bound it by the disk. The
// group lingers a little for the clients that submitted lately: they
// submit again as soon as they have their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "store/GroupCommit.h"
#include "store/Outbox.h"

namespace sorvik {

class TEnqueueGroup {
public:
    // How long a leader waits at most for the group to fill.
    static constexpr std::chrono::microseconds Linger{500};

    // Queues the rows of one batch in one transaction with the ones under
    // way on other threads, and returns their ids in order. aCommit queues
    // the rows given in one transaction (all or none) and returns their
    // ids; it runs on one thread at a time. When it raises, every caller of
    // its group raises the same.
    using TCommit = std::function<std::vector<std::int64_t>(const std::vector<TOutboxMessage>& aRows)>;
    std::vector<std::int64_t> Enqueue(const std::vector<TOutboxMessage>& aMessages, const TCommit& aCommit);

private:
    TGroupCommit FGroup{Linger};
};

}  // namespace sorvik
