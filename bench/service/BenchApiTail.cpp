// The tail and the rate of POST /messages with 8 clients on kept-alive
// connections, on a store opened as the service opens it (StoreSync=normal:
// the outbox journal) with the outbox's sender woken by every submission and
// sending to the gateway simulator, as in the service, against a reference
// server in the same run: the same HTTP server class with the same limits,
// answering a fixed 202.
//   service.api_submit_p99_ratio: the interface's 99th percentile of the
//     latency of a request over the reference's, and service.api_submit_p99
//     and _p99_floor, each in ms;
//   service.api_submit_rate_ratio: the interface's requests a second over
//     the reference's, in the same blocks.
// Blocks of the two run in turn; a ratio is the median of those of adjacent
// blocks, with their range.
#include "BenchApiTail.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "daemon/Api.h"
#include "daemon/DaemonLog.h"
#include "daemon/DaemonSettings.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxSender.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::bench {

namespace {

constexpr int kClients = 8;
constexpr int kRequests = 250;  // each client's in a block
constexpr int kBlocks = 6;

std::size_t Discard(char*, std::size_t aSize, std::size_t aCount, void*)
{
    return aSize * aCount;
}

struct TBlock {
    double Seconds = 0;
    double P50Ms = 0;
    double P99Ms = 0;
};

// kClients threads each post kRequests on one kept-alive connection, each
// request timed on its own.
TBlock PostBlock(std::uint16_t aPort, std::atomic<int>& aFailures)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(aPort) + "/messages";
    const std::string body = R"({"to":"491701234567","text":"a message from the benchmark"})";
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::thread> threads;
    const auto start = TClock::now();
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            CURL* curl = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
            latencies[c].reserve(kRequests);
            for (int i = 0; i < kRequests; ++i) {
                long status = 0;
                const auto sent = TClock::now();
                if (curl_easy_perform(curl) != CURLE_OK ||
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 202)
                    ++aFailures;
                latencies[c].push_back(std::chrono::duration<double, std::milli>(TClock::now() - sent).count());
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        });
    for (std::thread& t : threads)
        t.join();
    TBlock block;
    block.Seconds = SecondsSince(start);
    std::vector<double> all;
    for (const auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    block.P50Ms = all[all.size() / 2];
    block.P99Ms = all[all.size() * 99 / 100];
    return block;
}

}  // namespace

void ApiTail(const std::filesystem::path& aDir)
{
    sim::TGatewaySim::TOptions options;
    options.Config.QueueReports = false;
    sim::TGatewaySim simulator(options);
    simulator.Start();
    const std::vector<std::string> params = {"BA_ID=BENCH", "GATEWAY_URL=" + simulator.BaseURL(), "RECEIVE_MODE=0"};
    TStoreSettings clientStore;
    clientStore.FileName = (aDir / "api_tail_client.db").string();
    TVelmoraWSClient client;
    client.SetParams(params);
    client.SetStoreSettings(clientStore);
    client.Open();

    TSqliteMessageStore store;
    store.Open((aDir / "api_tail.db").string());
    store.OpenOutboxJournal();
    daemon::TDaemonSettings settings;
    settings.ApiAddress = "127.0.0.1";
    settings.ApiToken = "bench-token";
    daemon::TDaemonLog log;
    daemon::TMetrics metrics;
    daemon::TOutboxSender sender(client, store, settings, log, metrics);
    sender.Start();
    daemon::TDaemonApi api(store, settings, metrics, [&sender] { sender.Wake(); }, {});
    api.Start();
    THttpServer reference;
    reference.SetMaxBodySize(daemon::ApiMaxBody);
    reference.SetHeaderTimeoutSec(daemon::ApiHeaderTimeoutSec);
    reference.SetRequestTimeoutSec(daemon::ApiRequestTimeoutSec);
    reference.SetConnectionLimit(daemon::ApiConnections);
    reference.SetPerAddressLimit(daemon::ApiConnectionsPerAddress);
    reference.SetEvictWaiting(true);
    reference.OnRequest = [](const THttpRequest&) {
        THttpResponse r;
        r.Status = 202;
        r.Headers.emplace_back("Content-Type", "application/json");
        r.Body = "{\"id\":1,\"state\":\"queued\"}\n";
        return r;
    };
    reference.Start();
    std::atomic<int> failures{0};
    std::vector<TBlock> apiBlocks, referenceBlocks;
    for (int i = 0; i < kBlocks; ++i) {
        apiBlocks.push_back(PostBlock(api.Port(), failures));
        referenceBlocks.push_back(PostBlock(reference.Port(), failures));
    }
    api.Stop();
    reference.Stop();
    sender.Stop();
    client.Close();
    store.Close();
    const auto field = [](const std::vector<TBlock>& aBlocks, double TBlock::*aField) {
        std::vector<double> values;
        for (const TBlock& b : aBlocks)
            values.push_back(b.*aField);
        return values;
    };
    std::vector<double> rates;
    for (const double s : AdjacentRatios(field(apiBlocks, &TBlock::Seconds), field(referenceBlocks, &TBlock::Seconds)))
        rates.push_back(1 / s);  // time of the reference's block over the interface's
    FigureSpread("service.api_submit_p50", SpreadOf(field(apiBlocks, &TBlock::P50Ms)), "ms");
    FigureSpread("service.api_submit_p99", SpreadOf(field(apiBlocks, &TBlock::P99Ms)), "ms");
    FigureSpread("service.api_submit_p99_floor", SpreadOf(field(referenceBlocks, &TBlock::P99Ms)), "ms");
    FigureSpread("service.api_submit_p99_ratio",
                 SpreadOf(AdjacentRatios(field(apiBlocks, &TBlock::P99Ms), field(referenceBlocks, &TBlock::P99Ms))),
                 "x");
    FigureSpread("service.api_submit_rate_ratio", SpreadOf(rates), "x");
    Figure("service.api_submit_tail_failures", failures.load(), "requests");
}

}  // namespace sorvik::bench
