// service.post_in_flight_ratio: received messages posted a second with
// PostInFlight=8 against PostInFlight=1, to a local endpoint that answers
// each post after 5 ms (a receiver that does some work), the store on,
// the same backlog from the gateway simulator, blocks in turn.
#include "BenchPostInFlight.h"

#include <thread>

#include "../BenchSupport.h"
#include "../pull/PullSupport.h"
#include "client/HttpServer.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/ReceiveRunner.h"

namespace sorvik::bench {

namespace {

constexpr int kReceivers = 8;
constexpr int kMessages = 400;
constexpr int kLanes = 8;

// Seconds for aMessages received items to be posted and taken.
double PostBlock(const daemon::TDaemonSettings& aSettings, const TStoreSettings& aStore, int aMessages)
{
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(0);
    options.Config.RedeliverAfter = std::chrono::milliseconds(600000);
    sim::TGatewaySim simulator(options);
    simulator.Start();
    Fill(simulator, aMessages);
    daemon::TDaemonLog log;
    daemon::TMetrics metrics;
    TVelmoraWSClient client;
    daemon::TReceiveRunner runner(client, aSettings, log, metrics);
    client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { runner.Handle(*aMsg); };
    client.SetReceiverTimeout(50);
    client.SetStoreSettings(aStore);
    client.SetParams(Params(simulator, kReceivers, -1));
    const auto start = TClock::now();
    client.Open();
    client.WakeReceiver(false);
    WaitFor([&] { return metrics.Handled.load() >= static_cast<std::uint64_t>(aMessages); }, 120);
    const double seconds = SecondsSince(start);
    // As the service stops: the lanes end before the inbox closes.
    client.BreakCalls();
    runner.Break();
    client.Close();
    return seconds;
}

}  // namespace

void PostInFlightFigures(const std::filesystem::path& aDir)
{
    constexpr int kBlocks = 3;
    THttpServer endpoint;
    endpoint.OnRequest = [](const THttpRequest&) {
        THttpResponse r;
        r.Status = 200;
        r.DelayMs = 5;
        return r;
    };
    endpoint.SetBindAddress("127.0.0.1");
    endpoint.Start();
    daemon::TDaemonSettings many;
    many.PostOnReceive = "http://127.0.0.1:" + std::to_string(endpoint.Port()) + "/received";
    many.PostInFlight = kLanes;
    daemon::TDaemonSettings one = many;
    one.PostInFlight = 1;
    int dbCount = 0;
    auto storeOn = [&] {
        TStoreSettings store;
        store.FileName = (aDir / ("in-flight" + std::to_string(++dbCount) + ".db")).string();
        return store;
    };
    const TAlternation run = Alternate(
        kBlocks, [&] { return PostBlock(many, storeOn(), kMessages); },
        [&] { return PostBlock(one, storeOn(), kMessages); });
    endpoint.Stop();
    std::vector<double> manyRates, oneRates, ratios;
    for (double s : run.A)
        manyRates.push_back(kMessages / s);
    for (double s : run.B)
        oneRates.push_back(kMessages / s);
    for (double r : run.Ratios)
        ratios.push_back(1 / r);
    FigureSpread("service.post_in_flight_8_rate", SpreadOf(manyRates), "msg/s");
    FigureSpread("service.post_in_flight_1_rate", SpreadOf(oneRates), "msg/s");
    FigureSpread("service.post_in_flight_ratio", SpreadOf(ratios), "x");
}

}  // namespace sorvik::bench
