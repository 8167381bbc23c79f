// What an index of the receiver's keys in memory (key hash -> row id) would
// buy over the key filter (IntakeKeyFilter) it would replace, in a store of
// a million received items:
// - memory: the filter as the intake sizes it, and the index as a hash map
//   and as a flat table of (hash, id), counted in bytes a key;
// - a look into either, for keys that are not there (a new item: nearly
//   every put) and the share of them the filter says "maybe" to;
// - the look into the file that each such "maybe" costs, and a put of a new
//   item with the filter as it is.
// A duplicate is looked up in the file with either (its content and
// handling are there, not in the index), so the index saves only the
// looks the filter lets through; the last figure is that gain against a put.
// Not one of the store area's figures (it made a choice, it holds no bar):
// built with SORVIK_BENCH, run as build-bench/bin/bench_key_index [KEYS].
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../BenchSupport.h"
#include "store/sqlite/IntakeKeyFilter.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

constexpr int kBlocks = 7;
constexpr int kLooksPerBlock = 1000000;

std::size_t gAllocated = 0;  // bytes the counting allocator handed out

template <class T>
struct TCounting {
    using value_type = T;
    TCounting() = default;
    template <class U>
    TCounting(const TCounting<U>&) noexcept
    {
    }
    T* allocate(std::size_t aCount)
    {
        // malloc rounds each block up and keeps 8 bytes of its own beside it
        gAllocated += (aCount * sizeof(T) + 8 + 15) / 16 * 16;
        return static_cast<T*>(::operator new(aCount * sizeof(T)));
    }
    void deallocate(T* aPointer, std::size_t aCount) noexcept
    {
        gAllocated -= (aCount * sizeof(T) + 8 + 15) / 16 * 16;
        ::operator delete(aPointer);
    }
    template <class U>
    bool operator==(const TCounting<U>&) const noexcept
    {
        return true;
    }
};

using TIndex =
    std::unordered_multimap<std::uint64_t, std::int64_t, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                            TCounting<std::pair<const std::uint64_t, std::int64_t>>>;

std::uint64_t KeyHash(int aNumber)
{
    return TIntakeKeyFilter::Hash(0, "ACME-4711", "M" + std::to_string(aNumber), "");
}

// A flat open-addressed table of (hash, id), at most half full: the least
// an index that keeps a row id for every key can take.
std::size_t FlatBytes(std::size_t aKeys)
{
    std::size_t slots = 1;
    while (slots < 2 * aKeys) {
        slots *= 2;
    }
    return slots * 16;
}

// The filter's size as ScanKeys makes it for aKeys keys (room for twice as
// many and a million more), from its ten bits a key in 64-byte blocks.
std::size_t FilterBytes(std::size_t aKeys)
{
    const std::size_t room = 2 * aKeys + 1000000;
    return std::max<std::size_t>(room * 10 / 512, 1024) * 64;
}

void FillInbox(const std::string& aFile, int aRows)
{
    TSqliteDb db(aFile, TSqliteDb::omReadWriteCreate);
    db.Exec("BEGIN");
    TSqliteStmt s = db.Prepare(
        "INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, "
        "serialized, received_at) VALUES(0, 'ACME-4711', ?1, '', '+491701234567', "
        "'ACME-471177', 'Please call me back about the appointment tomorrow.', '', 0)");
    for (int i = 0; i < aRows; ++i) {
        s.Reset();
        s.Bind(1, "M" + std::to_string(i));
        s.Run();
    }
    db.Exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv)
{
    const int keys = argc > 1 ? std::max(10000, std::atoi(argv[1])) : 1000000;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvik-bench-keyindex-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    TIntakeKeyFilter filter(2 * static_cast<std::size_t>(keys) + 1000000);
    TIndex index;
    for (int i = 0; i < keys; ++i) {
        const std::uint64_t hash = KeyHash(i);
        filter.Add(hash);
        index.emplace(hash, i + 1);
    }
    Figure("store.key_filter_bytes_per_key", static_cast<double>(FilterBytes(keys)) / keys, "bytes");
    Figure("store.key_index_map_bytes_per_key", static_cast<double>(gAllocated) / keys, "bytes");
    Figure("store.key_index_flat_bytes_per_key", static_cast<double>(FlatBytes(keys)) / keys, "bytes");

    // Keys that are not there, as a new item's.
    std::vector<std::uint64_t> fresh(kLooksPerBlock);
    for (int i = 0; i < kLooksPerBlock; ++i) {
        fresh[i] = KeyHash(keys + i);
    }
    std::size_t maybe = 0;
    std::size_t found = 0;
    const TAlternation looks = Alternate(
        kBlocks,
        [&] {
            const auto start = TClock::now();
            for (const std::uint64_t hash : fresh) {
                found += index.count(hash);
            }
            return SecondsSince(start);
        },
        [&] {
            const auto start = TClock::now();
            maybe = 0;
            for (const std::uint64_t hash : fresh) {
                maybe += filter.MayContain(hash) ? 1 : 0;
            }
            return SecondsSince(start);
        });
    Figure("store.key_index_look_ns", SpreadOf(looks.A).Median / kLooksPerBlock * 1e9, "ns");
    Figure("store.key_filter_look_ns", SpreadOf(looks.B).Median / kLooksPerBlock * 1e9, "ns");
    FigureSpread("store.key_index_look_ratio", SpreadOf(looks.Ratios), "x");
    const double maybeShare = static_cast<double>(maybe) / kLooksPerBlock;
    Figure("store.key_filter_false_maybe_percent", maybeShare * 100, "%");
    if (found != 0) {
        Figure("store.key_index_wrong_hits", static_cast<double>(found), "keys");
    }

    // The file: a million items, then the look a "maybe" costs, as the
    // intake's lookup connection makes it.
    const std::string file = (dir / "inbox.db").string();
    {
        TSqliteMessageStore store;
        store.Open(file);
        store.Close();
    }
    FillInbox(file, keys);
    double lookSeconds = 0;
    {
        TSqliteDb db(file, TSqliteDb::omReadOnly);
        TSqliteStmt s = db.Prepare(
            "SELECT id, processed_at, from_number, to_number, body FROM inbox WHERE kind = 0 "
            "AND account = ?2 AND msg_id = ?3 AND code = ?4 AND msg_id <> ''");
        std::vector<double> blocks;
        constexpr int kFileLooks = 20000;
        for (int b = 0; b < kBlocks; ++b) {
            const auto start = TClock::now();
            for (int i = 0; i < kFileLooks; ++i) {
                s.Reset();
                s.Bind(2, "ACME-4711").Bind(3, "M" + std::to_string(keys + b * kFileLooks + i)).Bind(4, "");
                while (s.Step()) {
                }
            }
            blocks.push_back(SecondsSince(start) / kFileLooks);
        }
        lookSeconds = SpreadOf(blocks).Median;
        Figure("store.key_file_look_us", lookSeconds * 1e6, "us");
    }

    // A put of a new item with the intake journal and the filter made.
    double putSeconds = 0;
    {
        TSqliteMessageStore store;
        store.Open(file);
        store.OpenIntake(true);
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the filter's scan of the keys
        TInboxItem item;
        item.Account = "ACME-4711";
        item.From = "+491701234567";
        item.To = "ACME-471177";
        item.Body = "Please call me back about the appointment tomorrow.";
        std::vector<double> blocks;
        constexpr int kPuts = 20000;
        int next = 2 * keys;
        for (int b = 0; b < kBlocks; ++b) {
            const auto start = TClock::now();
            for (int i = 0; i < kPuts; ++i) {
                item.MsgID = "M" + std::to_string(next++);
                store.Put(item);
            }
            blocks.push_back(SecondsSince(start) / kPuts);
        }
        putSeconds = SpreadOf(blocks).Median;
        Figure("store.key_put_new_us", putSeconds * 1e6, "us");
        store.Close();
    }
    // What the index would save a new put: the filter's look and its
    // wrong "maybe" looks into the file, less its own look.
    const double saved = SpreadOf(looks.B).Median / kLooksPerBlock + maybeShare * lookSeconds -
                         SpreadOf(looks.A).Median / kLooksPerBlock;
    Figure("store.key_index_put_gain_percent", saved / putSeconds * 100, "%");
    std::filesystem::remove_all(dir);
    return 0;
}
