// The push listener with a store that flushes every commit to the disk
// (StoreSync=full) against the same listener with StoreSync=normal, in
// alternating blocks: what the flush costs a pushed message, and how often
// the listener has no room and answers with a fault.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "Pushers.h"
#include "client/VelmoraWSClient.h"

namespace sorvik::bench {

void FullStoreFigures()
{
    constexpr int kPerBlock = 250;
    constexpr int kBlocks = 7;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvik-bench-push-full-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atomic<int> processed{0};
    const auto count = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++processed; };
    const std::vector<std::string> params = {"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0",
                                             "PUSH_ALLOW=127.0.0.1"};
    TVelmoraWSClient full, normal;
    for (TVelmoraWSClient* client : {&full, &normal}) {
        TStoreSettings store;
        store.FileName = (dir / (client == &full ? "full.db" : "normal.db")).string();
        store.Sync = client == &full ? TStoreSync::ssFull : TStoreSync::ssNormal;
        client->SetStoreSettings(store);
        client->OnProcessWSRequest = count;
        client->SetParams(params);
        client->Open();
    }
    TPushers toFull(kPerBlock), toNormal(kPerBlock);
    toFull.Point(full.PushPort());
    toNormal.Point(normal.PushPort());
    bool exact = true;
    int round = 0;
    const auto block = [&](TPushers& aPushers) {
        aPushers.Renumber(++round);
        const int before = processed.load();
        const auto start = TClock::now();
        const int success = aPushers.Block();
        WaitFor([&] { return processed.load() - before >= aPushers.Total(); }, 60);
        exact = exact && success == aPushers.Total() && processed.load() - before == aPushers.Total();
        return SecondsSince(start);
    };
    block(toFull);  // warm-up, not counted
    block(toNormal);
    const int faultsBefore = toFull.Retries();
    const TAlternation run = Alternate(
        kBlocks, [&] { return block(toFull); }, [&] { return block(toNormal); });
    const int faults = toFull.Retries() - faultsBefore;
    full.Close();
    normal.Close();
    std::filesystem::remove_all(dir);

    std::vector<double> rates, ratios;
    for (double s : run.A)
        rates.push_back(toFull.Total() / s);
    for (double r : run.Ratios)
        ratios.push_back(1.0 / r);
    FigureSpread("push.rate_8_full_store", SpreadOf(rates), "msg/s");
    FigureSpread("push.rate_8_full_store_ratio", SpreadOf(ratios), "x");
    // Of every push the full store's listener answered, the share answered
    // with the fault that asks for it again later.
    const double answered = faults + static_cast<double>(kBlocks) * toFull.Total();
    Figure("push.rate_8_full_store_fault_share", faults / answered, "share");
    Figure("push.rate_8_full_store_exactly_once", exact ? 1 : 0, "bool");
}

}  // namespace sorvik::bench
