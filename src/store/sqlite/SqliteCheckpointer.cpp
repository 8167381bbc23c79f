#include "store/sqlite/SqliteCheckpointer.h"

#include <sqlite3.h>

#include <string>

namespace sorvik {

TSqliteCheckpointer::TSqliteCheckpointer(TSqliteDb& aWriter)
    : FWriter(aWriter), FDb(aWriter.FileName(), TSqliteDb::omReadWriteCreate)
{
    LimitWal(FDb);
    // The hook replaces SQLite's automatic checkpoint on this connection.
    sqlite3_wal_hook(
        FWriter.Handle(),
        [](void* aSelf, sqlite3*, const char*, int aPages) {
            static_cast<TSqliteCheckpointer*>(aSelf)->Committed(aPages);
            return SQLITE_OK;
        },
        this);
    FThread = std::thread([this] { Run(); });
}

TSqliteCheckpointer::~TSqliteCheckpointer()
{
    sqlite3_wal_autocheckpoint(FWriter.Handle(), DuePages);  // removes the hook
    {
        std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TSqliteCheckpointer::LimitWal(TSqliteDb& aDb)
{
    // PRAGMA takes no parameters.
    aDb.Exec(("PRAGMA journal_size_limit = " + std::to_string(WalLimitBytes)).c_str());
}

void TSqliteCheckpointer::Committed(int aPages)
{
    FCommits.fetch_add(1, std::memory_order_relaxed);
    if (aPages >= WriterPages) {
        // Far behind: this commit pays, as it would without this thread. A
        // failure (another checkpoint running) leaves it to the next one.
        sqlite3_wal_checkpoint_v2(FWriter.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    if (aPages < DuePages) {
        return;
    }
    {
        std::lock_guard lock(FLock);
        FDue = true;
    }
    FWake.notify_one();
}

void TSqliteCheckpointer::Run()
{
    std::uint64_t seen = FCommits.load(std::memory_order_relaxed);
    std::uint64_t emptied = seen;  // the commits when the WAL was last emptied
    std::unique_lock lock(FLock);
    for (;;) {
        FWake.wait_for(lock, IdleAfter, [this] { return FDue || FStop; });
        if (FStop) {
            return;
        }
        const bool due = FDue;
        FDue = false;
        lock.unlock();
        const std::uint64_t commits = FCommits.load(std::memory_order_relaxed);
        if (due) {
            // A passive checkpoint copies what no reader still needs and
            // never waits for a lock. What it leaves (or a busy or failed
            // attempt) waits for the next commit's call; the writer's own
            // checkpoint bounds the WAL should these keep failing.
            sqlite3_wal_checkpoint_v2(FDb.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } else if (commits == seen && commits != emptied) {
            // Idle since the last look: everything is copied back and the
            // WAL file cut to nothing. It waits for nobody; with a reader
            // or a writer at work it fails, and the next idle look tries.
            if (sqlite3_wal_checkpoint_v2(FDb.Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
                SQLITE_OK) {
                emptied = commits;
            }
        }
        seen = commits;
        lock.lock();
    }
}

}  // namespace sorvik
