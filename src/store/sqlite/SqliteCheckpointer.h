// Checkpoints of a store in WAL mode on a thread of their own.
//
// SQLite copies the WAL back into the file (a checkpoint) in the commit
// that lets the WAL pass its threshold, so that one commit, and everyone
// waiting for the write lock behind it, waits for a thousand pages to be
// copied and the file to be flushed. Here the writer's commits only count
// the WAL's pages; a thread with a connection of its own copies them
// meanwhile, which never needs the write lock. Should the copies fall far
// behind (readers that keep old pages in use, a slow disk), the writer
// checkpoints in its commit as before, so the WAL stays bounded.
//
// The WAL file keeps its size after a checkpoint unless told otherwise: a
// backlog would leave tens of megabytes behind. Each checkpoint that starts
// the WAL afresh cuts the file to WalLimitBytes, and once the store has
// been idle for IdleAfter the thread copies everything back and empties it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "store/sqlite/Sqlite.h"

namespace sorvik {

class TSqliteCheckpointer {
public:
    // The WAL's size in pages that starts a checkpoint, and the size at
    // which the writer checkpoints itself.
    static constexpr int DuePages = 1000;
    static constexpr int WriterPages = 16 * DuePages;
    // What a WAL file keeps after a checkpoint (journal_size_limit), and how
    // long the store is left without a commit before its WAL is emptied.
    static constexpr std::int64_t WalLimitBytes = std::int64_t{4} << 20;
    static constexpr std::chrono::milliseconds IdleAfter{1000};

    // Sets the WAL's limit on a connection that writes.
    static void LimitWal(TSqliteDb& aDb);

    // Takes the checkpoints over from aWriter, a connection in WAL mode
    // that must outlive this object. Raises EStoreError when the second
    // connection cannot be opened.
    explicit TSqliteCheckpointer(TSqliteDb& aWriter);
    // Stops and joins the thread and gives the checkpoints back to the
    // writer (SQLite's own threshold).
    ~TSqliteCheckpointer();
    TSqliteCheckpointer(const TSqliteCheckpointer&) = delete;
    TSqliteCheckpointer& operator=(const TSqliteCheckpointer&) = delete;

private:
    // After each commit of the writer, on its thread.
    void Committed(int aPages);
    void Run();

    TSqliteDb& FWriter;
    TSqliteDb FDb;  // used by the thread alone
    // FLock guards FDue and FStop.
    std::mutex FLock;
    std::condition_variable FWake;
    bool FDue = false;
    bool FStop = false;
    // The writer's commits, counted on its thread; read by the thread.
    std::atomic<std::uint64_t> FCommits{0};
    std::thread FThread;  // last: started once the members above are made
};

}  // namespace sorvik
