// One journal of the store and what it holds in memory: the journal file,
// the records pending (journaled, not committed yet), and the lock that
// guards both. Its replay at open, its commit (the protocol of
// JournaledCommit.h) and its settling at close are written here once; the
// intake (SqliteIntake.cpp) and the outbox journal (SqliteOutboxJournal.cpp)
// each supply only what is theirs: TPending, how a batch is taken and
// written, how a record is decoded and committed again, what follows.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "store/StoreError.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/JournaledCommit.h"

namespace sorvik {

template <class TPending>
class TJournal {
public:
    // Guards the file's records and *Pending. File and Pending themselves
    // change only under the store's write lock and this one, so that a
    // holder of either may look at them.
    std::mutex Lock;
    std::unique_ptr<TJournalFile> File;
    std::unique_ptr<TPending> Pending;

    bool Open() const { return File != nullptr && Pending != nullptr; }

    void Attach(std::unique_ptr<TJournalFile> aFile, std::unique_ptr<TPending> aPending)
    {
        std::lock_guard lock(Lock);
        File = std::move(aFile);
        Pending = std::move(aPending);
    }

    // Ends it, and with aRemove removes the file while it is still held:
    // whoever opens it meanwhile sees that it is gone once it gets the lock.
    void Detach(bool aRemove)
    {
        std::unique_ptr<TJournalFile> file;
        {
            std::lock_guard lock(Lock);
            file = std::move(File);
            Pending.reset();
        }
        if (file && aRemove) {
            std::error_code ignored;  // an empty journal left behind is harmless
            std::filesystem::remove(file->FileName(), ignored);
        }
    }

    // The journals' commit protocol over what is pending; aLock holds Lock.
    template <class TBatch>
    void Commit(std::unique_lock<std::mutex>& aLock, bool aHold, TBatch& aBatch)
    {
        CommitJournaled(*File, aLock, aHold, aBatch);
    }

    // At close, under the store's write lock, the committer stopped:
    // aSettle commits what is pending. Only when it did is the file
    // removed; else the next open that replays it commits what it holds.
    template <class TSettle>
    void Close(TSettle&& aSettle)
    {
        if (!File) {
            return;
        }
        bool settled = false;
        try {
            aSettle();
            settled = true;
        } catch (const std::exception&) {
            // Journaled still: committed by the next open that replays it.
        }
        Detach(settled);
    }
};

// Replays aFile at an open: every record of it is decoded by aDecode (an
// optional TRecord, nothing when this program cannot read it, which raises
// EStoreError naming the store aStoreName), handed to aCommit together,
// which commits them in one transaction, and then the file is cleared.
template <class TRecord, class TDecode, class TCommit>
void ReplayJournal(TJournalFile& aFile, const std::string& aStoreName, const char* aKind, TDecode&& aDecode,
                   TCommit&& aCommit)
{
    if (aFile.Empty()) {
        return;
    }
    std::vector<TRecord> records;
    for (const std::string& bytes : aFile.Records()) {
        std::optional<TRecord> record = aDecode(bytes);
        if (!record) {
            throw EStoreError(aStoreName, std::string("the ") + aKind + " \"" + aFile.FileName() +
                                              "\" holds a record this program cannot read");
        }
        records.push_back(std::move(*record));
    }
    aCommit(records);
    aFile.Clear();
}

}  // namespace sorvik
