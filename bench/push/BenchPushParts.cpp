// The push listener with the message store when every pushed message is a
// part of a three-part message, against the same listener and store with
// whole messages, in alternating blocks, counted in pushed messages: what
// holding and joining parts costs.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "GatewayPush.h"
#include "client/HttpTransport.h"
#include "client/VelmoraWSClient.h"
#include "service/SmsParts.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::bench {

namespace {

constexpr int kPushers = 8;
constexpr int kPerBlock = 249;  // a pusher's block: whole three-part messages

// Pusher aPusher's documents for block aRound: parts (each pusher's own
// sender, so its messages never meet another's) or whole messages.
std::vector<std::string> Documents(int aPusher, int aRound, bool aParts)
{
    std::vector<std::string> documents;
    for (int i = 0; i < kPerBlock; ++i) {
        sim::TQueuedItem item;
        item.MsgID = std::string(aParts ? "P" : "W") + std::to_string(aRound) + "-" + std::to_string(aPusher) + "-" +
                     std::to_string(i);
        item.FromNumber = "49170" + std::to_string(aRound) + std::to_string(aPusher);
        item.ToNumber = "1234";
        item.Text = "push benchmark piece " + std::to_string(i);
        if (aParts) {
            item.Header = ConcatPartHeader(static_cast<std::uint8_t>(i / 3), 3, static_cast<std::size_t>(i % 3 + 1));
            item.MultiPart = true;
        }
        documents.push_back(sim::PushRequestOf("BENCH", item));
    }
    return documents;
}

// One block of every pusher's documents to aPort; the answers that said SUCCESS.
int PushBlock(std::uint16_t aPort, const std::vector<std::vector<std::string>>& aDocuments)
{
    std::atomic<int> success{0};
    std::vector<std::thread> threads;
    const std::string action = PushPPGwInfo().ActionFor("send");
    const std::string url = "http://127.0.0.1:" + std::to_string(aPort) + "/soap/PushPPGw";
    for (int p = 0; p < kPushers; ++p)
        threads.emplace_back([&, p] {
            THttpTransport transport("HTTP_BENCH_PARTS_" + std::to_string(p));
            transport.SetURL(url);
            transport.SetReadTimeout(30000);
            for (const std::string& document : aDocuments[static_cast<std::size_t>(p)])
                for (int attempt = 0; attempt < 1000; ++attempt) {
                    try {
                        if (transport.Post(action, document).find("SUCCESS") != std::string::npos)
                            ++success;
                        break;
                    } catch (const ETransportError&) {
                        // no room now: pushed again, as the gateway would
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
        });
    for (auto& t : threads)
        t.join();
    return success.load();
}

}  // namespace

void PartsRateFigures()
{
    constexpr int kBlocks = 7;
    const auto dir = std::filesystem::temp_directory_path() / ("sorvik-bench-push-parts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::atomic<int> wholes{0}, parts{0};
    TVelmoraWSClient wholeClient, partsClient;
    const std::vector<std::string> params = {"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0",
                                             "PUSH_ALLOW=127.0.0.1"};
    for (TVelmoraWSClient* client : {&wholeClient, &partsClient}) {
        TStoreSettings store;
        store.FileName = (dir / (client == &wholeClient ? "whole.db" : "parts.db")).string();
        client->SetStoreSettings(store);
        client->SetParams(params);
    }
    wholeClient.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++wholes; };
    partsClient.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
        const auto* sms = dynamic_cast<const Sms*>(aMsg.get());
        parts += sms && sms->joinedParts > 0 ? sms->joinedParts : 1;
    };
    wholeClient.Open();
    partsClient.Open();
    const int total = kPushers * kPerBlock;
    int round = 0;
    bool exact = true;
    const auto block = [&](TVelmoraWSClient& aClient, std::atomic<int>& aCount, bool aParts) {
        std::vector<std::vector<std::string>> documents;
        ++round;
        for (int p = 0; p < kPushers; ++p)
            documents.push_back(Documents(p, round, aParts));
        const int before = aCount.load();
        const auto start = TClock::now();
        const int success = PushBlock(aClient.PushPort(), documents);
        while (aCount.load() - before < total && SecondsSince(start) < 60)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        exact = exact && success == total && aCount.load() - before == total;
        return SecondsSince(start);
    };
    block(partsClient, parts, true);  // warm-up, not counted
    block(wholeClient, wholes, false);
    const TAlternation run = Alternate(
        kBlocks, [&] { return block(partsClient, parts, true); }, [&] { return block(wholeClient, wholes, false); });
    wholeClient.Close();
    partsClient.Close();
    std::filesystem::remove_all(dir);

    std::vector<double> rates, ratios;
    for (double s : run.A)
        rates.push_back(total / s);
    for (double r : run.Ratios)
        ratios.push_back(1.0 / r);
    FigureSpread("push.rate_8_store_parts", SpreadOf(rates), "parts/s");
    FigureSpread("push.rate_8_store_parts_ratio", SpreadOf(ratios), "x");
    Figure("push.rate_8_store_parts_exactly_once", exact ? 1 : 0, "bool");
}

}  // namespace sorvik::bench
