// The one group commit every writer without a journal goes through: writers
// that arrive while a group runs share the next one, and a run that fails
// fails its own group only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/GroupCommit.h"

namespace sorvik {
namespace {

struct TWrite : TGroupCommit::TMember {
    int Value = 0;
    int Group = 0;  // the run that held it
};

TEST(GroupCommit, WritersArrivingDuringARunShareTheNextAndAFailedRunFailsOnlyItsGroup)
{
    TGroupCommit group;
    std::mutex lock;
    std::condition_variable changed;
    bool firstRunning = false;
    bool release = false;
    std::atomic<int> runs{0};
    const auto run = [&](const std::vector<TGroupCommit::TMember*>& aGroup) {
        const int number = ++runs;
        if (number == 1) {
            std::unique_lock held(lock);
            firstRunning = true;
            changed.notify_all();
            changed.wait(held, [&] { return release; });
        }
        if (number == 2)  // the run the eight queued for
            throw std::runtime_error("disk full");
        for (TGroupCommit::TMember* member : aGroup)
            static_cast<TWrite*>(member)->Group = number;
    };

    // The first writer's run holds the group while eight more queue.
    TWrite first;
    std::thread leader([&] { group.Join(first, run); });
    {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return firstRunning; });
    }
    std::vector<TWrite> writes(8);
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (TWrite& write : writes)
        writers.emplace_back([&] {
            try {
                group.Join(write, run);
            } catch (const std::runtime_error&) {
                ++failed;
            }
        });
    // Let them queue; however they arrive, none can run before the first ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard held(lock);
        release = true;
    }
    changed.notify_all();
    leader.join();
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(first.Group, 1);
    // The eight shared fewer runs than eight, the failed one among them,
    // and whoever it held, and only those, got its error.
    EXPECT_LT(runs.load(), 1 + 8);
    EXPECT_GE(failed.load(), 1);
    int unwritten = 0;
    for (const TWrite& write : writes)
        unwritten += write.Group == 0 ? 1 : 0;
    EXPECT_EQ(unwritten, failed.load());
    // The group goes on after a failed run.
    TWrite later;
    group.Join(later, run);
    EXPECT_EQ(later.Group, runs.load());
}

}  // namespace
}  // namespace sorvik
