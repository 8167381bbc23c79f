// The committer thread of the SQLite store: every IntakeCommitMs it commits
// what the receiver's intake and the service's outbox journal hold, so that
// other processes see it within that time and the journals do not fill.
// Started by the first of the two journals' opens, stopped and joined by
// every open and close of the store.
#include <chrono>
#include <exception>
#include <mutex>

#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

void TSqliteMessageStore::RunCommitter()
{
    const auto delay = std::chrono::milliseconds(IntakeCommitMs);
    std::unique_lock lock(FCommitterLock);
    while (!FStop) {
        FCommitterWake.wait_for(lock, delay);
        if (FStop) {
            break;
        }
        lock.unlock();
        {
            std::lock_guard write(FWriteLock);
            try {
                SettleIntake();
            } catch (const std::exception&) {
                // Pending and in the journal still; the next round tries
                // again, and a put that finds no room raises this.
            }
        }
        CommitOutboxJournalQuietly();
        lock.lock();
    }
}

void TSqliteMessageStore::StartCommitter()
{
    {
        std::lock_guard stop(FCommitterLock);
        FStop = false;
    }
    if (!FCommitter.joinable()) {
        FCommitter = std::thread([this] { RunCommitter(); });
    }
}

void TSqliteMessageStore::StopCommitter()
{
    {
        std::lock_guard lock(FCommitterLock);
        FStop = true;
    }
    FCommitterWake.notify_all();
    if (FCommitter.joinable()) {
        FCommitter.join();
    }
}

}  // namespace sorvik
