// Figures of the message store: how the history query scales with the
// number of submissions stored (an index answers it, not a scan), what a
// stored submission costs on disk, what grouping concurrent writes into
// shared transactions gains, and how long one slice of retention holds the
// writer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "../BenchSupport.h"
#include "HistorySupport.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

constexpr int kBlocks = 9;

std::uintmax_t FileBytes(const std::filesystem::path& aFile)
{
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(aFile.string() + suffix, ignored);
        if (!ignored)
            bytes += size;
    }
    return bytes;
}

constexpr int kPutThreads = 8;
constexpr int kPutsPerThread = 250;
constexpr int kPutBlocks = 7;

// Seconds for kPutThreads threads to Put kPutsPerThread messages each, as
// receivers do. With aSerial the calls take turns, so each is a transaction
// of its own: the store as it was before writes were grouped.
double PutBlock(TMessageStore& aStore, bool aSerial, int& aNext)
{
    std::mutex turn;
    const int first = aNext;
    aNext += kPutThreads * kPutsPerThread;
    std::vector<std::thread> threads;
    const auto start = TClock::now();
    for (int t = 0; t < kPutThreads; ++t) {
        threads.emplace_back([&, t] {
            TInboxItem item;
            item.Account = "ACME-4711";
            item.From = "+491701234567";
            item.To = "ACME-471177";
            item.Body = "Please call me back about the appointment tomorrow.";
            item.Serialized = std::string(600, 'x');
            for (int i = 0; i < kPutsPerThread; ++i) {
                item.MsgID = "12/15/26 14:31:13.798:" + std::to_string(first + t * kPutsPerThread + i);
                if (aSerial) {
                    std::lock_guard lock(turn);
                    aStore.Put(item);
                } else {
                    aStore.Put(item);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return SecondsSince(start);
}

void PutFigures(const std::filesystem::path& aDir, TStoreSync aSync, const std::string& aName)
{
    TSqliteMessageStore store;
    store.Open((aDir / (aName + ".db")).string(), aSync);
    int next = 0;
    PutBlock(store, false, next);  // warm up
    const TAlternation run = Alternate(
        kPutBlocks, [&] { return PutBlock(store, false, next); }, [&] { return PutBlock(store, true, next); });
    const double puts = kPutThreads * kPutsPerThread;
    Figure(aName, puts / SpreadOf(run.A).Median, "puts/s");
    Figure(aName + "_one_transaction_a_call", puts / SpreadOf(run.B).Median, "puts/s");
    // Time of the serial block over the grouped one: the speed-up.
    std::vector<double> speedups;
    for (double ratio : run.Ratios)
        speedups.push_back(1 / ratio);
    FigureSpread(aName + "_ratio", SpreadOf(speedups), "x");
}

constexpr int kPurgeRows = 400000;

// A store of kPurgeRows rows, half submissions and half handled messages,
// all older than the 90 days kept; written in one statement each, as the
// figure is about removing them.
void FillOld(const std::string& aFile)
{
    {
        TSqliteMessageStore store;
        store.Open(aFile);
    }
    TSqliteDb db(aFile, TSqliteDb::omReadWriteCreate);
    const std::string old =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() - std::chrono::hours(24 * 200)).time_since_epoch())
                           .count());
    const std::string half = std::to_string(kPurgeRows / 2);
    db.Exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + half +
             ") INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, "
             "code, description) SELECT 'id' || i, 'ACME-4711', '+49170' || (1000000 + i % 1000), 'ACME', 0, "
             "'Your appointment is confirmed for tomorrow, 10:30.', " +
             old + " + i, 1, '', '' FROM n")
                .c_str());
    db.Exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + half +
             ") INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, "
             "received_at, processed_at) SELECT 0, 'ACME-4711', 'in' || i, '', '+49170' || (1000000 + i % 1000), "
             "'ACME', CAST('Please call me back.' AS BLOB), zeroblob(600), " +
             old + " + i, " + old + " + i + 1 FROM n")
                .c_str());
}

void PurgeFigures(const std::filesystem::path& aDir)
{
    const std::string sliced = (aDir / "purge-sliced.db").string();
    const std::string whole = (aDir / "purge-whole.db").string();
    FillOld(sliced);
    FillOld(whole);
    TSqliteMessageStore store;
    store.Open(sliced);
    std::vector<double> slices;
    std::int64_t removed = 0;
    const auto start = TClock::now();
    for (;;) {
        const auto sliceStart = TClock::now();
        const std::int64_t n = store.PurgeSlice(90, TMessageStore::PurgeSliceRows);
        slices.push_back(SecondsSince(sliceStart));
        removed += n;
        if (n < TMessageStore::PurgeSliceRows)
            break;
    }
    const double total = SecondsSince(start);
    if (removed != kPurgeRows)
        std::fprintf(stderr, "purged %lld rows of %d\n", static_cast<long long>(removed), kPurgeRows);
    const TSpread spread = SpreadOf(slices);
    Figure("store.purge_slice_400k_ms", spread.Max * 1000, "ms");
    Figure("store.purge_slice_400k_median_ms", spread.Median * 1000, "ms");
    Figure("store.purge_slice_400k_min_ms", spread.Min * 1000, "ms");
    // The longest are the slices whose commit ran a checkpoint of the
    // write-ahead log (or met a burst of load): how rare they are.
    std::sort(slices.begin(), slices.end());
    Figure("store.purge_slice_400k_p95_ms", slices[slices.size() * 95 / 100] * 1000, "ms");
    Figure("store.purge_400k_slices", static_cast<double>(slices.size()), "slices");
    Figure("store.purge_400k_sliced_total_s", total, "s");
    // The floor: everything in one transaction, as a purge was before, the
    // writer held the whole time.
    TSqliteMessageStore other;
    other.Open(whole);
    const auto wholeStart = TClock::now();
    other.PurgeSlice(90, kPurgeRows * 2);
    const double wholeSeconds = SecondsSince(wholeStart);
    Figure("store.purge_whole_400k_ms", wholeSeconds * 1000, "ms");
    Figure("store.purge_slice_400k_ratio", spread.Max / wholeSeconds, "x");
}

}  // namespace

namespace sorvik::bench {
void ReassemblyFigures(const std::filesystem::path& aDir);  // BenchStoreParts.cpp
}  // namespace sorvik::bench

int main(int argc, char** argv)
{
    const int small = 100000;
    const int large = argc > 1 ? std::max(small, std::atoi(argv[1])) : 1000000;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvik-bench-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    PutFigures(dir, TStoreSync::ssNormal, "store.put_rate_8_threads");
    PutFigures(dir, TStoreSync::ssFull, "store.put_rate_8_threads_full");
    PurgeFigures(dir);
    ReassemblyFigures(dir);
    {
        TSqliteMessageStore a, b;
        a.Open((dir / "small.db").string());
        b.Open((dir / "large.db").string());
        // One submission a transaction, as the client records them.
        const auto start = TClock::now();
        TSubmission one;
        one.To = Number(0);
        for (int i = 0; i < 2000; ++i)
            a.RecordSubmission(one);
        Figure("store.record_rate", 2000 / SecondsSince(start), "submissions/s");
        Fill(a, small - 2000);
        Fill(b, large);

        int nextA = 0, nextB = 0;
        // Warm both files' pages once, as a user's second query finds them.
        QueryBlock(a, nextA);
        QueryBlock(b, nextB);
        const TAlternation run = Alternate(
            kBlocks, [&] { return QueryBlock(b, nextB); }, [&] { return QueryBlock(a, nextA); });
        Figure("store.history_query_100k", SpreadOf(run.B).Median / kQueriesPerBlock * 1000, "ms");
        Figure("store.history_query_" + std::string(large == 1000000 ? "1m" : std::to_string(large)),
               SpreadOf(run.A).Median / kQueriesPerBlock * 1000, "ms");
        FigureSpread("store.history_query_ratio", SpreadOf(run.Ratios), "x");
        a.Close();
        b.Close();
        Figure("store.bytes_per_submission", static_cast<double>(FileBytes(dir / "large.db")) / large, "bytes");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
