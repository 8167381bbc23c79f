// The commit protocol the store's two journals share (the receiver's intake
// in SqliteIntake.cpp, the service's outbox in SqliteOutboxJournal.cpp):
// what is pending is in the journal and in memory, and goes into the file
// in one transaction, while new records go on into the journal.
//
// - What is pending is copied under the journal's lock, which is then let
//   go unless the caller holds it throughout or the journal is half full
//   (then the next records wait for this commit, after which it empties).
// - A commit that fails leaves everything pending and journaled, marks the
//   journal failing (nothing new is taken in before a commit succeeds) and
//   raises.
// - A commit that succeeds takes what it committed off the pending set and
//   empties the journal, unless records came in meanwhile: those are only
//   in the journal, and records committed already do no harm when it is
//   read again.
#pragma once

#include <mutex>

#include "store/sqlite/JournalFile.h"

namespace sorvik {

// What a journal supplies, its lock held unless said otherwise:
//   bool Empty() const;           nothing pending
//   void Idle();                  there was nothing to commit
//   TSnapshot Take();             a copy of what is pending
//   void Write(const TSnapshot&); one transaction of it, committed; the lock
//                                 may be let go meanwhile; raises when it fails
//   void Failed(TSnapshot&);      the failed commit's part is pending again
//   void Committed(TSnapshot&);   it is in the file: off the pending set
//   bool& Failing();              whether the last commit failed
template <class TBatch>
void CommitJournaled(TJournalFile& aJournal, std::unique_lock<std::mutex>& aLock, bool aHold, TBatch& aBatch)
{
    if (aBatch.Empty()) {
        aBatch.Idle();
        aBatch.Failing() = false;
        return;
    }
    auto snapshot = aBatch.Take();
    const std::size_t journalEnd = aJournal.End();
    if (!aHold && journalEnd <= aJournal.Capacity() / 2) {
        aLock.unlock();
    }
    try {
        aBatch.Write(snapshot);
    } catch (...) {
        if (!aLock.owns_lock()) {
            aLock.lock();
        }
        aBatch.Failed(snapshot);
        aBatch.Failing() = true;
        throw;
    }
    if (!aLock.owns_lock()) {
        aLock.lock();
    }
    aBatch.Committed(snapshot);
    aBatch.Failing() = false;
    if (aJournal.End() == journalEnd) {
        aJournal.Clear();
    }
}

}  // namespace sorvik
