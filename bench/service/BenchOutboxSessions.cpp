// Figures of the outbox's sessions, each beside a floor in the same run:
// - the drain with 8 sessions behind a gateway of 5 ms and of 50 ms latency
//   against the limit of 8 submissions in flight: 8 / the round trip of one
//   submission over the same link, measured in blocks between the drains;
// - the drain at 0 ms while 8 clients submit through the HTTP interface,
//   against the drain alone.
// The rows go to 8 numbers: the rows to one number go one at a time.
#include "BenchOutboxSessions.h"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "../BenchSupport.h"
#include "GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "daemon/Api.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxMessage.h"
#include "daemon/OutboxSender.h"
#include "service/VelmoraWSPort.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAccount = "BENCH";
constexpr int kSessions = 8;
constexpr int kNumbers = 8;

std::vector<std::string> Params(const sim::TGatewaySim& aSim)
{
    return {"BA_ID=" + std::string(kAccount), "GATEWAY_URL=" + aSim.BaseURL(), "RECEIVE_MODE=0",
            "PULL_REQUEST_TIMEOUT=30", "PULL_RECEIVE_TIMEOUT=30"};
}

std::vector<TOutboxMessage> Rows(int aCount)
{
    std::vector<TOutboxMessage> rows;
    for (int i = 0; i < aCount; ++i) {
        TOutboxMessage row;
        row.To = "4917012345" + std::to_string(10 + i % kNumbers);
        row.Body = std::string(160, 'x');
        rows.push_back(row);
    }
    return rows;
}

bool WaitAccepted(const daemon::TMetrics& aMetrics, std::uint64_t aCount)
{
    const auto deadline = TClock::now() + 300s;
    while (aMetrics.Accepted.load() < aCount) {
        if (TClock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// aClients threads post to the interface on kept-alive connections, each
// as fast as it is answered, until the object goes.
class TApiLoad;

// Seconds to drain aRows rows queued at once with aSessions sessions,
// on an outbox emptied first; aDuring makes what runs meanwhile (started
// before the rows are queued, ended after they went).
double Drain(TSqliteMessageStore& aStore, const sim::TGatewaySim& aSim, const TStoreSettings& aHistory, int aRows,
             int aSessions, const std::function<std::shared_ptr<TApiLoad>()>& aDuring = {})
{
    TVelmoraWSClient client;
    client.SetParams(Params(aSim));
    client.SetStoreSettings(aHistory);
    client.Open();
    daemon::TDaemonSettings settings;
    settings.OutboxSessions = aSessions;
    daemon::TDaemonLog log;  // standard error is sent away by main
    daemon::TMetrics metrics;
    daemon::TOutboxSender sender(client, aStore, settings, log, metrics);
    sender.Start();
    // What the last block left (the interface's rows) goes first, untimed.
    const auto deadline = TClock::now() + 300s;
    for (TOutboxCounts left = aStore.CountOutbox(); left.Queued + left.Sending > 0 && TClock::now() < deadline;
         left = aStore.CountOutbox())
        std::this_thread::sleep_for(1ms);
    const std::shared_ptr<TApiLoad> during = aDuring ? aDuring() : nullptr;
    const std::uint64_t before = metrics.Accepted.load();
    const auto start = TClock::now();
    aStore.Enqueue(Rows(aRows));
    sender.Wake();
    WaitAccepted(metrics, before + static_cast<std::uint64_t>(aRows));
    const double seconds = SecondsSince(start);
    sender.Stop();
    client.Close();
    return seconds;
}

// Seconds of aCount submissions one after the other on one connection.
double RoundTrips(const sim::TGatewaySim& aSim, const TStoreSettings& aHistory, int aCount)
{
    TVelmoraWSClient client;
    client.SetParams(Params(aSim));
    client.SetStoreSettings(aHistory);
    client.Open();
    const std::unique_ptr<Request> request = std::move(daemon::OutboxRequests(Rows(1).front()).front());
    const auto start = TClock::now();
    for (int i = 0; i < aCount; ++i)
        client.SendAs(*request, TVelmoraWSClient::NewMessageID());
    const double seconds = SecondsSince(start);
    client.Close();
    return seconds;
}

void AgainstTheLimit(const std::filesystem::path& aDir, int aLatencyMs, int aRows, int aTrips, const std::string& aName)
{
    constexpr int kBlocks = 5;
    sim::TGatewaySim::TOptions options;
    options.Config.QueueReports = false;
    sim::TGatewaySim simulator(options);
    sim::TAccountSettings latency;
    latency.LatencyMs = static_cast<std::uint32_t>(aLatencyMs);
    simulator.State().SetAccountSettings("*", latency);
    simulator.Start();
    TStoreSettings history;
    history.FileName = (aDir / (aName + ".db")).string();
    TSqliteMessageStore store;
    store.Open(history.FileName);
    const TAlternation run = Alternate(
        kBlocks, [&] { return Drain(store, simulator, history, aRows, kSessions); },
        [&] { return RoundTrips(simulator, history, aTrips); });
    std::vector<double> ratios, rates, limits;
    for (std::size_t i = 0; i < run.A.size(); ++i) {
        rates.push_back(aRows / run.A[i]);
        limits.push_back(kSessions / (run.B[i] / aTrips));
    }
    for (std::size_t i = 0; i + 1 < run.A.size(); ++i) {
        // Each drain beside the round trips measured before and after it.
        ratios.push_back(rates[i] / limits[i]);
        ratios.push_back(rates[i + 1] / limits[i]);
    }
    store.Close();
    FigureSpread("service." + aName + "_drain", SpreadOf(rates), "msg/s");
    FigureSpread("service." + aName + "_limit", SpreadOf(limits), "msg/s");
    FigureSpread("service." + aName, SpreadOf(ratios), "x");
}

std::size_t Discard(char*, std::size_t aSize, std::size_t aCount, void*)
{
    return aSize * aCount;
}

class TApiLoad {
public:
    TApiLoad(std::uint16_t aPort, int aClients)
    {
        for (int c = 0; c < aClients; ++c)
            FThreads.emplace_back([this, aPort, c] { Post(aPort, c); });
    }
    ~TApiLoad()
    {
        FStop = true;
        for (std::thread& t : FThreads)
            t.join();
    }
    TApiLoad(const TApiLoad&) = delete;
    TApiLoad& operator=(const TApiLoad&) = delete;
    std::uint64_t Answered() const { return FAnswered.load(); }

private:
    void Post(std::uint16_t aPort, int aClient)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(aPort) + "/messages";
        const std::string body =
            R"({"to":"49170999990)" + std::to_string(aClient) + R"(","text":"a message from the benchmark"})";
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        // Unbounded: a cap per block would let the load end before the
        // drain does, and the drain would be measured mostly unloaded.
        while (!FStop.load()) {
            long status = 0;
            if (curl_easy_perform(curl) == CURLE_OK &&
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 202)
                ++FAnswered;
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }

    std::atomic<bool> FStop{false};
    std::atomic<std::uint64_t> FAnswered{0};
    std::vector<std::thread> FThreads;
};

void UnderApiLoad(const std::filesystem::path& aDir)
{
    constexpr int kBlocks = 5;
    constexpr int kRows = 3000;
    constexpr int kClients = 8;
    sim::TGatewaySim::TOptions options;
    options.Config.QueueReports = false;
    sim::TGatewaySim simulator(options);
    simulator.Start();
    daemon::TDaemonSettings settings;
    settings.ApiAddress = "127.0.0.1";
    settings.ApiToken = "bench-token";
    std::uint64_t answered = 0;
    double loadedSeconds = 0;
    int file = 0;
    // Each block in a store of its own, opened as the service opens it with
    // the interface and StoreSync=normal: the interface's clients queue
    // faster than the outbox sends, and what a loaded block leaves would
    // otherwise take the next block's drain far longer than its timing.
    const auto block = [&](bool aLoaded) {
        TStoreSettings history;
        history.FileName = (aDir / ("under_load" + std::to_string(file++) + ".db")).string();
        TSqliteMessageStore store;
        store.Open(history.FileName);
        store.OpenOutboxJournal();
        if (!aLoaded) {
            const double seconds = Drain(store, simulator, history, kRows, kSessions);
            store.Close();
            return seconds;
        }
        daemon::TMetrics apiMetrics;
        daemon::TDaemonApi api(store, settings, apiMetrics, {}, {});
        api.Start();
        std::shared_ptr<TApiLoad> load;
        // The interface's rows sent meanwhile count in the drain: it is the
        // outbox's rate that the load may not take down.
        const double seconds = Drain(store, simulator, history, kRows, kSessions, [&] {
            load = std::make_shared<TApiLoad>(api.Port(), kClients);
            return load;
        });
        answered += load->Answered();
        loadedSeconds += seconds;
        load.reset();
        api.Stop();
        store.Close();
        return seconds;
    };
    const TAlternation run = Alternate(
        kBlocks, [&] { return block(true); }, [&] { return block(false); });
    std::vector<double> ratios, loaded, alone;
    for (double r : run.Ratios)
        ratios.push_back(1 / r);  // time alone / time loaded: rate loaded / rate alone
    for (double s : run.A)
        loaded.push_back(kRows / s);
    for (double s : run.B)
        alone.push_back(kRows / s);
    FigureSpread("service.outbox_rate_loaded", SpreadOf(loaded), "msg/s");
    FigureSpread("service.outbox_rate_alone", SpreadOf(alone), "msg/s");
    Figure("service.outbox_api_load_rate", loadedSeconds > 0 ? answered / loadedSeconds : 0, "req/s");
    FigureSpread("service.outbox_rate_under_api_load", SpreadOf(ratios), "x");
}

}  // namespace

void OutboxSessionFigures(const std::filesystem::path& aDir)
{
    AgainstTheLimit(aDir, 5, 1600, 200, "outbox_rate_5ms_sessions");
    AgainstTheLimit(aDir, 50, 160, 20, "outbox_rate_50ms_sessions");
    UnderApiLoad(aDir);
}
