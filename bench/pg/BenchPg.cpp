// Figures of the PostgreSQL store, against the SQLite store in the same run:
// two instances draining one gateway together against one alone; one
// instance against the SQLite store's drain (8 receivers, 5 ms of gateway
// latency each); the history query among a million submissions.
//
// Needs the server named by SORVIK_TEST_PG (scripts/bench starts one);
// without it, it says so and prints no figures.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "../../tests/PgTestDb.h"
#include "../pull/PullSupport.h"
#include "../store/HistorySupport.h"
#include "store/pg/Pg.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

constexpr int kDrainBlocks = 5;
constexpr int kQueryBlocks = 9;

std::vector<double> Ratios(const std::vector<double>& aA, const std::vector<double>& aB)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < aA.size() && i < aB.size(); ++i)
        ratios.push_back(aA[i] / aB[i]);
    return ratios;
}

// A drain into a fresh PostgreSQL schema, made before the clock starts:
// the figure is about receiving, not about making tables.
double PgDrain(int aReceivers, int aInstances, bool& aExact)
{
    testing::TPgTestSchema schema;
    {
        TPgMessageStore made("bench");
        made.Open(schema.Location());
    }
    TStoreSettings store;
    store.FileName = schema.Location();
    store.Instance = "bench";
    return DrainRate(aReceivers, aExact, store, 5, 1000, nullptr, aInstances);
}

// Blocks of the drains in turn, each in a store of its own: one and two
// instances of 8 receivers, the SQLite store's drain as
// pull.drain_rate_8_store measures it, and one and two instances of 2
// receivers, which the gateway's latency bounds rather than the processor
// that all of them share here.
void DrainFigures(const std::filesystem::path& aDir, bool& aExact)
{
    std::vector<double> one, two, sqlite, oneSmall, twoSmall;
    for (int block = 0; block < kDrainBlocks; ++block) {
        one.push_back(PgDrain(8, 1, aExact));
        two.push_back(PgDrain(8, 2, aExact));
        TStoreSettings store;
        store.FileName = (aDir / ("drain" + std::to_string(block) + ".db")).string();
        sqlite.push_back(DrainRate(8, aExact, store, 5));
        oneSmall.push_back(PgDrain(2, 1, aExact));
        twoSmall.push_back(PgDrain(2, 2, aExact));
    }
    Figure("pg.drain_rate_1_instance", SpreadOf(one).Median, "msg/s");
    Figure("pg.drain_rate_2_instances", SpreadOf(two).Median, "msg/s");
    Figure("pg.sqlite_drain_rate_8_store", SpreadOf(sqlite).Median, "msg/s");
    FigureSpread("pg.drain_2_instances_ratio", SpreadOf(Ratios(two, one)), "x");
    FigureSpread("pg.drain_vs_sqlite_ratio", SpreadOf(Ratios(one, sqlite)), "x");
    Figure("pg.drain_rate_1_instance_2_receivers", SpreadOf(oneSmall).Median, "msg/s");
    Figure("pg.drain_rate_2_instances_2_receivers", SpreadOf(twoSmall).Median, "msg/s");
    FigureSpread("pg.drain_2_instances_2_receivers_ratio", SpreadOf(Ratios(twoSmall, oneSmall)), "x");
    Figure("pg.drain_exactly_once", aExact ? 1 : 0, "bool");
}

// aCount submissions as Fill writes them, made by the server itself: the
// figure is about reading them.
void FillPg(const std::string& aLocation, int aCount)
{
    {
        TPgMessageStore store("bench");
        store.Open(aLocation);
    }
    TPgConn conn(aLocation, aLocation);
    const std::int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   (std::chrono::system_clock::now() - std::chrono::seconds(aCount)).time_since_epoch())
                                   .count();
    conn.RunText(
        "INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, "
        "code, description, instance) "
        "SELECT convert_to('12/15/26 14:31:13.798:' || (100000000000000000 + i), 'UTF8'), "
        "'ACME-4711'::bytea, convert_to('+49170' || (1000000 + i % $3), 'UTF8'), 'ACME-471177'::bytea, 0, "
        "'Your appointment is confirmed for tomorrow, 10:30. Reply STOP to end.'::bytea, "
        "$2 + i * 1000, true, ''::bytea, ''::bytea, 'bench' FROM generate_series(0, $1 - 1) AS i",
        TPgParams().Int(aCount).Int(start).Int(kNumbers));
    conn.Exec("ANALYZE submission");
}

void HistoryFigures(const std::filesystem::path& aDir, int aCount)
{
    testing::TPgTestSchema schema;
    FillPg(schema.Location(), aCount);
    TPgMessageStore pg("bench");
    pg.Open(schema.Location());
    TSqliteMessageStore sqlite;
    sqlite.Open((aDir / "large.db").string());
    Fill(sqlite, aCount);
    int nextPg = 0, nextSqlite = 0;
    // Warm both once, as a user's second query finds them.
    QueryBlock(pg, nextPg);
    QueryBlock(sqlite, nextSqlite);
    const TAlternation run = Alternate(
        kQueryBlocks, [&] { return QueryBlock(pg, nextPg); }, [&] { return QueryBlock(sqlite, nextSqlite); });
    const std::string size = aCount == 1000000 ? "1m" : std::to_string(aCount);
    Figure("pg.history_query_" + size, SpreadOf(run.A).Median / kQueriesPerBlock * 1000, "ms");
    Figure("pg.sqlite_history_query_" + size, SpreadOf(run.B).Median / kQueriesPerBlock * 1000, "ms");
    FigureSpread("pg.history_query_ratio", SpreadOf(run.Ratios), "x");
}

}  // namespace

int main(int argc, char** argv)
{
    if (testing::TestPgServer().empty()) {
        std::fprintf(stderr, "bench_pg: SORVIK_TEST_PG is not set; scripts/bench pg starts a server\n");
        return 0;
    }
    const int count = argc > 1 ? std::max(10000, std::atoi(argv[1])) : 1000000;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvik-bench-pg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    bool exact = true;
    DrainFigures(dir, exact);
    HistoryFigures(dir, count);
    std::filesystem::remove_all(dir);
    return 0;
}
