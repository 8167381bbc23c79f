// What held parts of incomplete long messages cost an open: a store holding
// 100,000 of them against one holding none, each with the same few
// unprocessed messages, opened and read for what to hand on (as the
// receiver's open does), in alternating blocks.
#include <filesystem>
#include <string>

#include "../BenchSupport.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::bench {

namespace {

constexpr int kHeldParts = 100000;
constexpr int kUnprocessed = 100;

// A store with aHeld held parts (two of every three-part message) and
// kUnprocessed ordinary messages waiting, written with SQL: a Put each
// would take longer than the figure.
void MakeStore(const std::string& aFile, int aHeld)
{
    {
        TSqliteMessageStore store;
        store.Open(aFile);
    }
    TSqliteDb db(aFile, TSqliteDb::omReadWriteCreate);
    db.Exec("BEGIN");
    const std::string held =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(aHeld) +
        ") INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, "
        "part_key, part_index, part_count, held_at) SELECT 0, 'BENCH', 'held-' || x, '', '+4917' || (x / 2), '1234', "
        "'a piece of a long message', 'serialized', x, 't8:1:3:5:BENCH' || (x / 2), x % 2 + 1, 3, x FROM n";
    if (aHeld > 0)
        db.Exec(held.c_str());
    const std::string waiting =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(kUnprocessed) +
        ") INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, received_at) "
        "SELECT 0, 'BENCH', 'wait-' || x, '', '+4918', '1234', 'a message', 'serialized', 1000000 + x FROM n";
    db.Exec(waiting.c_str());
    db.Exec("COMMIT");
}

double OpenBlock(const std::string& aFile)
{
    constexpr int kOpens = 20;
    const auto start = TClock::now();
    for (int i = 0; i < kOpens; ++i) {
        TSqliteMessageStore store;
        store.Open(aFile);
        if (store.Unprocessed().size() != kUnprocessed)
            throw std::runtime_error("the open read the held parts");
    }
    return SecondsSince(start) / kOpens;
}

}  // namespace

void ReassemblyFigures(const std::filesystem::path& aDir)
{
    const std::string heldFile = (aDir / "held-parts.db").string();
    const std::string noneFile = (aDir / "no-parts.db").string();
    MakeStore(heldFile, kHeldParts);
    MakeStore(noneFile, 0);
    OpenBlock(heldFile);  // warm-up, not counted
    OpenBlock(noneFile);
    const TAlternation run = Alternate(
        9, [&] { return OpenBlock(heldFile); }, [&] { return OpenBlock(noneFile); });
    FigureSpread("store.reassembly_open_ms", SpreadOf(run.A), "ms", 1000);
    FigureSpread("store.reassembly_open_none_ms", SpreadOf(run.B), "ms", 1000);
    FigureSpread("store.reassembly_open_ratio", SpreadOf(run.Ratios), "x");
}

}  // namespace sorvik::bench
