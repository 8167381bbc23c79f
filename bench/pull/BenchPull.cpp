// Figures of the pull receivers against the gateway simulator on loopback:
// how well the pool hides a network's latency, what it costs while idle,
// how it survives broken exchanges, and how fast it stops.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "PullSupport.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

// The drain of 8 receivers with the store against the same without it,
// side by side in alternating blocks, each block in a fresh store file.
// Each block's time includes the client's open, which makes the file; a
// drain long enough to show the rate keeps that from ruling the figure.
void StoreDrain(TStoreSync aSync, int aLatencyMs, const std::string& aName, bool& aExact, int aMessages = 1000)
{
    constexpr int kBlocks = 5;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvik-bench-pull-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int block = 0;
    std::vector<double> storeRates, plainRates;
    const TAlternation run = Alternate(
        kBlocks,
        [&] {
            TStoreSettings store;
            store.FileName = (dir / ("drain" + std::to_string(block++) + ".db")).string();
            store.Sync = aSync;
            storeRates.push_back(DrainRate(8, aExact, store, aLatencyMs, aMessages));
            return 1 / storeRates.back();
        },
        [&] {
            plainRates.push_back(DrainRate(8, aExact, {}, aLatencyMs, aMessages));
            return 1 / plainRates.back();
        });
    std::filesystem::remove_all(dir);
    // The ratios of times, B/A, are ratios of rates, A/B.
    std::vector<double> ratios;
    for (double r : run.Ratios)
        ratios.push_back(1 / r);
    const std::string name = "pull.drain_rate_8" + aName + "_store";
    Figure(name, SpreadOf(storeRates).Median, "msg/s");
    Figure(name + "_off", SpreadOf(plainRates).Median, "msg/s");
    FigureSpread(name + "_ratio", SpreadOf(ratios), "x");
}

// The most items confirmed and not handled at once while 20,000 messages
// drain into a store that flushes every commit to disk: never above the bound.
void UnhandledDuringDrain(bool& aExact)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("sorvik-bench-unhandled-" + std::to_string(::getpid()) + ".db");
    TStoreSettings store;
    store.FileName = file.string();
    store.Sync = TStoreSync::ssFull;
    std::size_t most = 0;
    DrainRate(8, aExact, store, 0, 20000, &most);
    for (const char* suffix : {"", "-wal", "-shm", ".lock", ".intake"})
        std::filesystem::remove(file.string() + suffix);
    Figure("store.confirmed_unhandled_max", static_cast<double>(most), "items");
    Figure("store.confirmed_unhandled_bound", static_cast<double>(TVelmoraWSInbox::MaxUnhandled), "items");
}

int IdleCalls()
{
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(0);  // an empty queue is answered at once
    sim::TGatewaySim simulator(options);
    simulator.Start();
    TVelmoraWSClient client;
    client.SetReceiverTimeout(200);
    client.SetParams(Params(simulator, 8, 0));
    client.Open();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto calls = simulator.State().Counters().Receive;
    client.Close();
    return static_cast<int>(calls);
}

void Soak(int aMessages)
{
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(20);
    options.Config.RedeliverAfter = std::chrono::milliseconds(500);
    sim::TGatewaySim simulator(options);
    sim::TAccountSettings faults;
    faults.Faults.push_back({sim::TFaultKind::Reset, 0.05, "receive", 0});
    faults.Faults.push_back({sim::TFaultKind::Reset, 0.05, "confirm", 0});
    simulator.State().SetAccountSettings("*", faults);
    simulator.Start();
    Fill(simulator, aMessages);

    TTally tally;
    TVelmoraWSClient client;
    client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { tally.Add(*aMsg); };
    client.SetReceiverTimeout(50);
    client.SetParams(Params(simulator, 8, -1));
    const auto start = TClock::now();
    client.Open();
    const bool done = WaitFor(
        [&] { return static_cast<int>(tally.Distinct()) >= aMessages && simulator.State().Pending(kAccount) == 0; },
        600);
    const double seconds = SecondsSince(start);
    client.Close();
    const auto counters = simulator.State().Counters();
    Figure("pull.soak_messages", aMessages, "messages");
    Figure("pull.soak_processed_distinct", static_cast<double>(tally.Distinct()), "messages");
    Figure("pull.soak_lost", static_cast<double>(aMessages - static_cast<int>(tally.Distinct())), "messages");
    Figure("pull.soak_processed_twice", tally.Twice(), "messages");
    Figure("pull.soak_faults_injected", static_cast<double>(counters.Faults), "calls");
    Figure("pull.soak_seconds", seconds, "s");
    Figure("pull.soak_complete", done ? 1 : 0, "bool");
}

double StopLatencyMs()
{
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(60000);
    sim::TGatewaySim simulator(options);
    simulator.Start();
    TVelmoraWSClient client;
    client.SetReceiverTimeout(10);
    client.SetParams(Params(simulator, 8, -1));
    client.Open();
    // Every receiver wakes the next after a message; with none, wake them all.
    for (int i = 0; i < 8; ++i)
        client.WakeReceiver(true);
    WaitFor([&] { return simulator.State().Counters().Receive >= 8; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = TClock::now();
    client.Close();
    return SecondsSince(start) * 1000;
}

}  // namespace

int main(int argc, char** argv)
{
    const int soakMessages = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    bool exact = true;
    // Rounds of the four pool sizes in turn; each ratio pairs the rates of
    // one round.
    constexpr int kRounds = 3;
    std::vector<double> rate[9], ratio4, ratio8;
    for (int r = 0; r < kRounds; ++r) {
        for (int n : {1, 2, 4, 8})
            rate[n].push_back(DrainRate(n, exact));
        ratio4.push_back(rate[4].back() / rate[1].back());
        ratio8.push_back(rate[8].back() / rate[1].back());
    }
    for (int n : {1, 2, 4, 8})
        Figure("pull.drain_rate_" + std::to_string(n), SpreadOf(rate[n]).Median, "msg/s");
    FigureSpread("pull.drain_ratio_4", SpreadOf(ratio4), "x");
    FigureSpread("pull.drain_ratio_8", SpreadOf(ratio8), "x");
    StoreDrain(TStoreSync::ssNormal, 5, "", exact);
    StoreDrain(TStoreSync::ssFull, 5, "_full", exact);
    // Without latency 1,000 messages drain in about 80 ms, of which making
    // the store takes several: 5,000 show the rate; the short drain shows
    // what the open costs.
    StoreDrain(TStoreSync::ssNormal, 0, "_nolatency", exact, 5000);
    StoreDrain(TStoreSync::ssNormal, 0, "_nolatency_1000", exact, 1000);
    UnhandledDuringDrain(exact);
    Figure("pull.drain_exactly_once", exact ? 1 : 0, "bool");
    Figure("pull.idle_calls", IdleCalls(), "calls");
    Soak(soakMessages);
    std::vector<double> stops;
    for (int r = 0; r < 5; ++r)
        stops.push_back(StopLatencyMs());
    FigureSpread("pull.stop_latency", SpreadOf(stops), "ms");
    return 0;
}
