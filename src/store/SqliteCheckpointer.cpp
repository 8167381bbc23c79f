#include "store/SqliteCheckpointer.h"

#include <sqlite3.h>

namespace sorvik {

TSqliteCheckpointer::TSqliteCheckpointer(TSqliteDb& aWriter)
    : FWriter(aWriter), FDb(aWriter.FileName(), TSqliteDb::omReadWriteCreate)
{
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
        std::lock_guard Lock(FLock);
        FStop = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TSqliteCheckpointer::Committed(int aPages)
{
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
        std::lock_guard Lock(FLock);
        FDue = true;
    }
    FWake.notify_one();
}

void TSqliteCheckpointer::Run()
{
    std::unique_lock Lock(FLock);
    for (;;) {
        FWake.wait(Lock, [this] { return FDue || FStop; });
        if (FStop) {
            return;
        }
        FDue = false;
        Lock.unlock();
        // A passive checkpoint copies what no reader still needs and never
        // waits for a lock. What it leaves (or a busy or failed attempt)
        // waits for the next commit's call; the writer's own checkpoint
        // bounds the WAL should these keep failing.
        sqlite3_wal_checkpoint_v2(FDb.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        Lock.lock();
    }
}

}  // namespace sorvik
