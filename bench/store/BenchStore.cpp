// Figures of the message store: how the history query scales with the
// number of submissions stored (an index answers it, not a scan), and what
// a stored submission costs on disk.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../BenchSupport.h"
#include "store/MessageStore.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

constexpr int kNumbers = 1000;      // distinct recipients; one submission in 1000 goes to each
constexpr int kQueriesPerBlock = 50;
constexpr int kBlocks = 9;

std::string Number(int aIndex)
{
    return "+49170" + std::to_string(1000000 + aIndex % kNumbers);
}

// A store holding aCount submissions, one a second, to kNumbers recipients in turn.
void Fill(TMessageStore& aStore, int aCount)
{
    const TStoreTime start = std::chrono::system_clock::now() - std::chrono::seconds(aCount);
    constexpr int kBatch = 10000;
    std::vector<TSubmission> batch(kBatch);
    for (int i = 0; i < aCount;) {
        const int n = std::min(kBatch, aCount - i);
        for (int j = 0; j < n; ++j, ++i) {
            TSubmission& s = batch[static_cast<std::size_t>(j)];
            s.Account = "ACME-4711";
            s.From = "ACME-471177";
            s.Kind = TSubmitKind::skText;
            s.Accepted = true;
            s.MsgID = "12/15/26 14:31:13.798:" + std::to_string(100000000000000000LL + i);
            s.To = Number(i);
            s.Body = "Your appointment is confirmed for tomorrow, 10:30. Reply STOP to end.";
            s.SubmittedAt = start + std::chrono::seconds(i);
        }
        aStore.RecordSubmissions(std::span<const TSubmission>(batch.data(), static_cast<std::size_t>(n)));
    }
}

// Seconds for kQueriesPerBlock queries of the newest 100 submissions to one number each.
double QueryBlock(TMessageStore& aStore, int& aNext)
{
    THistoryFilter filter;
    filter.Direction = THistoryDirection::hdSent;
    filter.Limit = 100;
    std::size_t rows = 0;
    const auto start = TClock::now();
    for (int i = 0; i < kQueriesPerBlock; ++i) {
        filter.Number = Number(aNext++);
        rows += aStore.History(filter).size();
    }
    const double seconds = SecondsSince(start);
    if (rows == 0)
        std::fprintf(stderr, "no rows found\n");
    return seconds;
}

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

}  // namespace

int main(int argc, char** argv)
{
    const int small = 100000;
    const int large = argc > 1 ? std::max(small, std::atoi(argv[1])) : 1000000;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvik-bench-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        TMessageStore a, b;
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
        const TAlternation run =
            Alternate(kBlocks, [&] { return QueryBlock(b, nextB); }, [&] { return QueryBlock(a, nextA); });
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
