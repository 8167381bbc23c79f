// Figures of sorvikd's parts, each beside a floor in the same run:
// - the outbox's submissions a second against sorvik-cli send --count over
//   the same simulator link with 5 ms latency;
// - POST /messages a second, 8 clients on kept-alive connections, against
//   the same HTTP server class answering a fixed 202;
// - its 99th percentile and rate with the outbox's sender running
//   (BenchApiTail.cpp);
// - the time from a received message's admission into the store to the
//   start of its program (RunOnReceive=/bin/true), median and 99th
//   percentile, one message at a time.
// Blocks of the two loops of a ratio run in turn; the figure is the median
// of the ratios of adjacent blocks, with their range.
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../BenchSupport.h"
#include "BenchApiTail.h"
#include "BenchOutboxSessions.h"
#include "BenchPostInFlight.h"
#include "BenchReceive.h"
#include "CliRun.h"
#include "GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "daemon/Api.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxSender.h"
#include "daemon/ReceiveRunner.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAccount = "BENCH";
namespace fs = std::filesystem;

// Polls aDone until it holds or aSeconds have passed. The condition is tested before the deadline,
// so one that already holds returns true at once. The 200 us pause is also the grain of a time
// measured around this call: OutboxRate sees its last message up to about one pause late.
bool WaitFor(const std::function<bool()>& aDone, int aSeconds)
{
    const auto deadline = TClock::now() + std::chrono::seconds(aSeconds);
    while (!aDone()) {
        if (TClock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// The settings shared by the in-process clients and, written line by line into the ini file, by
// the command line tool, so both loops of the outbox ratio talk to the simulator on the same
// terms. The outbox part passes aMode 0, the handler part 1.
std::vector<std::string> ClientParams(const sim::TGatewaySim& aSim, int aMode)
{
    return {"BA_ID=" + std::string(kAccount),
            "GATEWAY_URL=" + aSim.BaseURL(),
            "RECEIVE_MODE=" + std::to_string(aMode),
            "PULL_SESSION_MAX=1",
            "PULL_REQUEST_TIMEOUT=30",
            "PULL_RECEIVE_TIMEOUT=30"};
}

// ---------------------------------------------------------------- outbox

void OutboxRate(const fs::path& aDir)
{
    constexpr int kBlocks = 5;
    constexpr int kMessages = 100;
    sim::TGatewaySim::TOptions options;
    options.Config.QueueReports = false;
    sim::TGatewaySim simulator(options);
    sim::TAccountSettings latency;
    latency.LatencyMs = 5;
    simulator.State().SetAccountSettings("*", latency);
    simulator.Start();

    const std::string storeFile = (aDir / "outbox.db").string();
    const std::string ini = (aDir / "cli.ini").string();
    {
        // The inner block closes the stream, which writes the file out before RunCli first reads
        // it. StoreFile is the database the outbox loop uses too, so both loops write to the same
        // store.
        std::ofstream out(ini);
        out << "[VM_WS-Client]\nStoreFile=" << storeFile << "\n[VM_WS]\n";
        for (const std::string& p : ClientParams(simulator, 0))
            out << p << "\n";
    }
    TStoreSettings store;
    store.FileName = storeFile;
    daemon::TDaemonSettings settings;
    daemon::TDaemonLog log;  // standard error is sent away below

    const TAlternation run = Alternate(
        kBlocks,
        [&] {
            // All the preparation, from opening the store to queueing the rows and opening the
            // client, comes before the clock starts, so this loop times only the sending.
            TSqliteMessageStore outbox;
            outbox.Open(storeFile);
            TOutboxMessage row;
            row.To = "491701234567";
            row.Body = std::string(160, 'x');
            outbox.Enqueue(std::vector<TOutboxMessage>(kMessages, row));
            TVelmoraWSClient client;
            client.SetParams(ClientParams(simulator, 0));
            client.SetStoreSettings(store);
            client.Open();
            // New in each block: the wait below compares Accepted with the size of a single block,
            // and a count carried over from the block before would end it early.
            daemon::TMetrics metrics;
            daemon::TOutboxSender sender(client, outbox, settings, log, metrics);
            const auto start = TClock::now();
            sender.Start();
            WaitFor([&] { return metrics.Accepted.load() >= static_cast<std::uint64_t>(kMessages); }, 120);
            // Read before Stop and Close, so that shutting down is not counted.
            const double seconds = SecondsSince(start);
            sender.Stop();
            client.Close();
            return seconds;
        },
        [&] {
            std::ostringstream out, err;
            // The command runs inside this process with its output caught in strings. Here the
            // clock covers the whole command, its own set-up included, for the same number and
            // length of messages.
            const auto start = TClock::now();
            cli::RunCli({"sorvik-cli", "--settings", ini, "--quiet", "send", "--to", "491701234567", "--text",
                         std::string(160, 'x'), "--count", std::to_string(kMessages)},
                        out, err);
            return SecondsSince(start);
        });
    // Ratios holds time A over time B, hence the inverse. With 0.5 s for the outbox and 2 s for
    // the command, r is 0.25 and the figure 4, the same as 200 msg/s over 50 msg/s.
    std::vector<double> ratios;
    for (double r : run.Ratios)
        ratios.push_back(1 / r);  // time B / time A: rate A / rate B
    std::vector<double> outboxRates, cliRates;
    for (double s : run.A)
        outboxRates.push_back(kMessages / s);
    for (double s : run.B)
        cliRates.push_back(kMessages / s);
    FigureSpread("service.outbox_rate", SpreadOf(outboxRates), "msg/s");
    FigureSpread("service.cli_send_rate", SpreadOf(cliRates), "msg/s");
    FigureSpread("service.outbox_rate_ratio", SpreadOf(ratios), "x");
}

// ---------------------------------------------------------------- API

std::size_t Discard(char*, std::size_t aSize, std::size_t aCount, void*)
{
    // libcurl takes any count other than the one it passed as a write error and fails the
    // transfer, so the whole size is reported as consumed.
    return aSize * aCount;
}

// aClients threads each post aRequests on one kept-alive connection; the
// time of the whole block.
double PostBlock(std::uint16_t aPort, int aClients, int aRequests, std::atomic<int>& aFailures)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(aPort) + "/messages";
    const std::string body = R"({"to":"491701234567","text":"a message from the benchmark"})";
    std::vector<std::thread> threads;
    // The clock starts before the threads do, so starting them and opening their connections is
    // part of the block, equally for both servers.
    const auto start = TClock::now();
    for (int c = 0; c < aClients; ++c)
        threads.emplace_back([&] {
            // One handle per thread, as libcurl forbids using a handle from two threads at once;
            // reusing it for all of the thread's requests is what keeps the connection alive.
            CURL* curl = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            // Must match the ApiToken set in ApiSubmitRun. The floor gets the same header but does
            // not look at it.
            headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            // libcurl keeps only the pointer, so body has to outlive every transfer; it does, as
            // the threads are joined before this function returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            // Without a callback libcurl would write the answers to standard output, in among the
            // figures.
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
            for (int i = 0; i < aRequests; ++i) {
                long status = 0;
                // A request fails if the transfer fails or the status is anything but 202. The
                // checks run in this order, so status is only read after a completed transfer.
                if (curl_easy_perform(curl) != CURLE_OK ||
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 202)
                    ++aFailures;
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        });
    for (std::thread& t : threads)
        t.join();
    return SecondsSince(start);
}

// The interface against the floor, on a store opened as the service opens
// it (aJournal: StoreSync=normal) or without the outbox journal, where
// submissions share transactions (StoreSync=full, PostgreSQL). aName: the
// figures' stem.
void ApiSubmitRun(const fs::path& aDir, bool aJournal, const std::string& aName)
{
    constexpr int kBlocks = 6;
    constexpr int kClients = 8;
    constexpr int kRequests = 100;
    TSqliteMessageStore store;
    store.Open((aDir / (aName + ".db")).string());
    if (aJournal)
        store.OpenOutboxJournal();
    daemon::TDaemonSettings settings;
    settings.ApiAddress = "127.0.0.1";
    settings.ApiToken = "bench-token";
    daemon::TMetrics metrics;
    daemon::TDaemonApi api(store, settings, metrics, {}, {});
    api.Start();
    // The floor: the same server class with the same limits, a fixed answer.
    THttpServer floor;
    floor.SetMaxBodySize(daemon::ApiMaxBody);
    floor.SetHeaderTimeoutSec(daemon::ApiHeaderTimeoutSec);
    floor.SetRequestTimeoutSec(daemon::ApiRequestTimeoutSec);
    floor.SetConnectionLimit(daemon::ApiConnections);
    floor.SetPerAddressLimit(daemon::ApiConnectionsPerAddress);
    floor.SetEvictWaiting(true);
    // Touches neither store nor token, so what remains is the cost of the server class and the
    // client. The status has to be 202, or PostBlock would count each answer as a failure.
    floor.OnRequest = [](const THttpRequest&) {
        THttpResponse r;
        r.Status = 202;
        r.Headers.emplace_back("Content-Type", "application/json");
        r.Body = "{\"id\":1,\"state\":\"queued\"}\n";
        return r;
    };
    floor.Start();
    // One count for both servers, atomic because the client threads of a block add to it at the
    // same time.
    std::atomic<int> failures{0};
    const TAlternation run = Alternate(
        kBlocks, [&] { return PostBlock(api.Port(), kClients, kRequests, failures); },
        [&] { return PostBlock(floor.Port(), kClients, kRequests, failures); });
    api.Stop();
    floor.Stop();
    std::vector<double> ratios, apiRates, floorRates;
    for (double r : run.Ratios)
        ratios.push_back(1 / r);
    // A block is 8 * 100 = 800 requests, so one of 0.4 s gives 2000 req/s.
    for (double s : run.A)
        apiRates.push_back(kClients * kRequests / s);
    for (double s : run.B)
        floorRates.push_back(kClients * kRequests / s);
    FigureSpread("service." + aName, SpreadOf(apiRates), "req/s");
    FigureSpread("service." + aName + "_floor", SpreadOf(floorRates), "req/s");
    FigureSpread("service." + aName + "_ratio", SpreadOf(ratios), "x");
    Figure("service." + aName + "_failures", failures.load(), "requests");
}

void ApiSubmit(const fs::path& aDir)
{
    // The name becomes the database file as well as the figures' stem, so the two runs need
    // different names to get a store each.
    ApiSubmitRun(aDir, true, "api_submit");
    ApiSubmitRun(aDir, false, "api_submit_grouped");
}

// ---------------------------------------------------------------- handler

void HandlerOverhead(const fs::path& aDir)
{
    constexpr int kMessages = 200;
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = 5000ms;
    sim::TGatewaySim simulator(options);
    simulator.Start();

    daemon::TDaemonSettings settings;
    settings.RunOnReceive = {"/bin/true"};
    daemon::TDaemonLog log;
    daemon::TMetrics metrics;
    TVelmoraWSClient client;
    daemon::TReceiveRunner runner(client, settings, log, metrics);
    // Guards admitted and samples, which the two callbacks below share and may reach from
    // different threads.
    std::mutex lock;
    TClock::time_point admitted{};
    std::vector<double> samples;
    // First offer, on the receiver's thread: the item is in the store now.
    client.OnReceivedWSRequest = [&](TVelmoraWSClient*, TVelmoraWSClientThread*, std::unique_ptr<Message>&, bool&) {
        std::lock_guard<std::mutex> guard(lock);
        admitted = TClock::now();
    };
    runner.OnProgramStarted = [&](TClock::time_point aAt) {
        std::lock_guard<std::mutex> guard(lock);
        // admitted holds the time of a single message, so the difference is right only while no
        // second message is admitted before this one's program starts; the loop below sees to
        // that.
        samples.push_back(std::chrono::duration<double, std::milli>(aAt - admitted).count());
    };
    client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { runner.Handle(*aMsg); };
    TStoreSettings store;
    store.FileName = (aDir / "handler.db").string();
    client.SetStoreSettings(store);
    client.SetReceiverTimeout(50);
    client.SetParams(ClientParams(simulator, 1));
    client.Open();
    client.WakeReceiver(false);
    for (int i = 0; i < kMessages; ++i) {
        sim::TQueuedItem item;
        item.FromNumber = "4917";
        item.ToNumber = "1234";
        item.Text = "handler " + std::to_string(i);
        simulator.State().Enqueue(kAccount, item);
        // Waits until message i is counted as handled before the next is queued: for i = 0 until
        // Handled reaches 1, and so on.
        WaitFor([&] { return metrics.Handled.load() >= static_cast<std::uint64_t>(i + 1); }, 30);
    }
    // The callbacks capture locals declared after client, which are destroyed before it, and
    // samples is read below without the lock. Both rely on the client being closed here first.
    client.Close();
    std::sort(samples.begin(), samples.end());
    // Needs the sorted order from the line above. With all 200 samples the index is 200 * 99 / 100
    // = 198, the second largest value; with none the figure is 0.
    const double p99 = samples.empty() ? 0 : samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    FigureSpread("service.handler_overhead_median", SpreadOf(samples), "ms");
    Figure("service.handler_overhead_p99", p99, "ms");
    Figure("service.handler_overhead_samples", static_cast<double>(samples.size()), "runs");
}

}  // namespace

int main(int argc, char** argv)
{
    // Parts by name (outbox, sessions, api, tail, handler, receive, inflight); all without.
    const std::vector<std::string> parts(argv + 1, argv + argc);
    const auto wanted = [&parts](const char* aPart) {
        return parts.empty() || std::find(parts.begin(), parts.end(), aPart) != parts.end();
    };
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The service logs every submission and run to standard error; the
    // figures go to standard output.
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;
    const fs::path dir = fs::temp_directory_path() / ("sorvik-bench-service-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    if (wanted("outbox"))
        OutboxRate(dir);
    if (wanted("sessions"))
        OutboxSessionFigures(dir);
    if (wanted("api"))
        ApiSubmit(dir);
    if (wanted("tail"))
        ApiTail(dir);
    if (wanted("handler"))
        HandlerOverhead(dir);
    if (wanted("receive"))
        ReceiveFigures(dir);
    if (wanted("inflight"))
        PostInFlightFigures(dir);
    fs::remove_all(dir);
    curl_global_cleanup();
    return 0;
}
