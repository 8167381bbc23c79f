// Figures of what the service does with received messages, a backlog drained
// from the gateway simulator (8 receivers, no latency):
// - service.run_on_receive_rate: messages a second with RunOnReceive=/bin/true
//   and the message store on, one program for each, beside starts of the
//   same program in a bare loop (posix_spawn and wait: the floor of the
//   machine, whatever the service does around it);
// - service.post_on_receive_rate: the same backlog with PostOnReceive to a
//   local HTTP server answering 200, the store on, against the same posts
//   made with the store off (the floor), blocks in turn; and the poster
//   alone, without receiving, on the same endpoint.
#include "BenchReceive.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "../BenchSupport.h"
#include "../pull/PullSupport.h"
#include "client/HttpServer.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/ReceiveRunner.h"
#include "daemon/UrlPoster.h"
#include "service/VelmoraWSPort.h"

extern char** environ;

namespace sorvik::bench {

namespace {

constexpr int kReceivers = 8;

// Seconds for the handler of aSettings to hand over aMessages received
// items, with the store of aStore (none without a file name).
double HandBlock(const daemon::TDaemonSettings& aSettings, const TStoreSettings& aStore, int aMessages)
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
    client.Close();
    return seconds;
}

// Seconds for aRuns starts of /bin/true one after the other, each waited
// for, and nothing else: what the machine allows one program at a time.
double BareSpawns(int aRuns)
{
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    const auto start = TClock::now();
    for (int i = 0; i < aRuns; ++i) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    return SecondsSince(start);
}

}  // namespace

void ReceiveFigures(const std::filesystem::path& aDir)
{
    constexpr int kBlocks = 5;
    int dbCount = 0;
    auto storeOn = [&] {
        TStoreSettings store;
        store.FileName = (aDir / ("receive" + std::to_string(++dbCount) + ".db")).string();
        return store;
    };

    constexpr int kRuns = 500;
    daemon::TDaemonSettings run;
    run.RunOnReceive = {"/bin/true"};
    const TAlternation runs = Alternate(
        kBlocks, [&] { return HandBlock(run, storeOn(), kRuns); }, [&] { return BareSpawns(kRuns); });
    std::vector<double> runRates, spawnRates, runRatios;
    for (double s : runs.A)
        runRates.push_back(kRuns / s);
    for (double s : runs.B)
        spawnRates.push_back(kRuns / s);
    for (double r : runs.Ratios)
        runRatios.push_back(1 / r);
    FigureSpread("service.run_on_receive_rate", SpreadOf(runRates), "msg/s");
    FigureSpread("service.bare_spawn_rate", SpreadOf(spawnRates), "runs/s");
    FigureSpread("service.run_on_receive_spawn_ratio", SpreadOf(runRatios), "x");

    constexpr int kPosts = 3000;
    THttpServer endpoint;
    std::atomic<std::uint64_t> taken{0};
    endpoint.OnRequest = [&taken](const THttpRequest&) {
        ++taken;
        THttpResponse r;
        r.Status = 200;
        return r;
    };
    endpoint.Start();
    daemon::TDaemonSettings post;
    post.PostOnReceive = "http://127.0.0.1:" + std::to_string(endpoint.Port()) + "/received";
    const TAlternation alternation = Alternate(
        kBlocks, [&] { return HandBlock(post, storeOn(), kPosts); },
        [&] { return HandBlock(post, TStoreSettings{}, kPosts); });
    // The poster alone, the same endpoint: what bounds the two above when
    // it is not the receiving.
    {
        daemon::TUrlPoster poster(post.PostOnReceive, {}, post.PostTimeout, "");
        TextSms sms;
        sms.msgID = "bench";
        sms.text = "posted alone";
        const daemon::TPostEvent event = daemon::MakePostEvent(sms);
        const auto start = TClock::now();
        for (int i = 0; i < kPosts; ++i)
            poster.Post(event, 1);
        Figure("service.post_alone_rate", kPosts / SecondsSince(start), "posts/s");
    }
    endpoint.Stop();
    std::vector<double> ratios, storeRates, floorRates;
    for (double r : alternation.Ratios)
        ratios.push_back(1 / r);
    for (double s : alternation.A)
        storeRates.push_back(kPosts / s);
    for (double s : alternation.B)
        floorRates.push_back(kPosts / s);
    FigureSpread("service.post_on_receive_rate", SpreadOf(storeRates), "msg/s");
    FigureSpread("service.post_on_receive_nostore_rate", SpreadOf(floorRates), "msg/s");
    FigureSpread("service.post_on_receive_rate_ratio", SpreadOf(ratios), "x");
    Figure("service.post_on_receive_posts", static_cast<double>(taken.load() - kPosts), "posts");
}

}  // namespace sorvik::bench
