// The committer's round in the SQLite store: every IntakeCommitMs the timer
// (TJournalTimer) commits what the receiver's intake and the service's
// outbox journal hold. Started by the first of the two journals' opens,
// stopped and joined by every open and close of the store.
#include <chrono>
#include <exception>
#include <mutex>

#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

void TSqliteMessageStore::CommitRound()
{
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
}

void TSqliteMessageStore::StartCommitter()
{
    FCommitter.Start(std::chrono::milliseconds(IntakeCommitMs), [this] { CommitRound(); });
}

void TSqliteMessageStore::StopCommitter()
{
    FCommitter.Stop();
}

}  // namespace sorvik
