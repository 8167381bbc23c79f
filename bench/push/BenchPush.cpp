// Figures of the push listener on loopback: how many pushed messages it
// gets processed per second with 8 kept-alive pushers, against the same
// server class answering a fixed Response without decoding or delivery (the
// floor, same pushers, same run); and how long closing takes while 8
// pushers keep pushing.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "GatewayPush.h"
#include "Pushers.h"
#include "client/HttpServer.h"
#include "client/HttpTransport.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSPush.h"
#include "service/SoapCodec.h"
#include "service/SoapXml.h"
#include "service/VelmoraWSPort.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

// Alternates timed blocks of the same push load between the listener and a server that gives a
// fixed answer. The two share the run's conditions, so the ratio shows what decoding, delivery and
// processing add to plain HTTP.
void Rate()
{
    constexpr int kPerBlock = 250;
    constexpr int kBlocks = 9;

    // Declared before the client, so it is destroyed after it: the handler holds it by reference
    // and runs outside this thread, which is also why it is atomic.
    std::atomic<int> processed{0};
    TVelmoraWSClient client;
    client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++processed; };
    // Port 0 lets the system pick a free port, so PushPort() is asked only after Open().
    client.SetParams({"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0", "PUSH_ALLOW=127.0.0.1"});
    client.Open();

    // The floor: the same server class with the listener's limits, a fixed answer.
    auto fixed = std::make_unique<Response>();
    fixed->code = "ISUC_RECEIVED";
    fixed->description = "received";
    fixed->type_ = ResponseTypeSuccess;
    // Encoded once here, so a request to the floor costs only a copy of the string. The handler
    // keeps a reference to it, so it has to outlive the server.
    const std::string fixedAnswer = WriteResponse(PushPPGwInfo(), "send", fixed.get());
    THttpServer floor;
    floor.SetHeaderTimeoutSec(PushHeaderTimeoutSec);
    floor.SetConnectionTimeoutSec(PushIdleTimeoutSec);
    floor.SetConnectionLimit(PushConnectionLimit);
    floor.SetPerAddressLimit(PushPerAddressLimit);
    floor.SetMaxBodySize(MaxXmlSize);
    floor.OnRequest = [&fixedAnswer](const THttpRequest&) {
        THttpResponse response;
        response.Headers.emplace_back("Content-Type", "text/xml");
        response.Body = fixedAnswer;
        return response;
    };
    floor.Start();

    TPushers toListener(kPerBlock), toFloor(kPerBlock);
    toListener.Point(client.PushPort());
    toFloor.Point(floor.Port());
    bool exact = true;
    // A warm-up block of each, not counted.
    toListener.Block();
    toFloor.Block();
    // Block() returns once the pushes are answered, but processing may still be running. Without
    // this wait, late warm-up messages would be counted in the first measured block and spoil both
    // its time and its exact check.
    WaitFor([&] { return processed.load() >= toListener.Total(); }, 60);

    const TAlternation run = Alternate(
        kBlocks,
        [&] {
            // The counter runs on over all blocks, so each block works with the difference from
            // its own start.
            const int before = processed.load();
            const auto start = TClock::now();
            const int success = toListener.Block();
            // The time runs until the last message is processed, not just answered. If the 60 s
            // run out, the block still yields a time, but the check below turns exact false.
            WaitFor([&] { return processed.load() - before >= toListener.Total(); }, 60);
            const double seconds = SecondsSince(start);
            // Both sides must match: every push answered with success, and exactly as many
            // messages processed. A surplus seen by now fails it as a shortage does, and once
            // false it stays false.
            exact = exact && success == toListener.Total() && processed.load() - before == toListener.Total();
            return seconds;
        },
        [&] {
            // The floor delivers nothing, so its block is over when the last answer is in, with no
            // wait for processing.
            const auto start = TClock::now();
            const int success = toFloor.Block();
            exact = exact && success == toFloor.Total();
            return SecondsSince(start);
        });
    client.Close();
    floor.Stop();

    // For example, blocks of 2,000 messages taking 0.5 s at the listener and 0.25 s at the floor
    // give 4,000 and 8,000 msg/s. The time ratio is 2, its inverse 0.5: the listener reaches half
    // the floor's rate.
    std::vector<double> rates, floorRates, ratios;
    for (double s : run.A)
        rates.push_back(toListener.Total() / s);
    for (double s : run.B)
        floorRates.push_back(toFloor.Total() / s);
    // Time ratios A/B are the inverse of the rate ratios.
    for (double r : run.Ratios)
        ratios.push_back(1.0 / r);
    FigureSpread("push.rate_8", SpreadOf(rates), "msg/s");
    FigureSpread("push.rate_8_floor", SpreadOf(floorRates), "msg/s");
    FigureSpread("push.rate_8_ratio", SpreadOf(ratios), "x");
    Figure("push.rate_8_exactly_once", exact ? 1 : 0, "bool");
}

// Each run opens a fresh client, puts it under load and times Close() alone. Afterwards it checks
// that no message answered with SUCCESS went unprocessed.
void CloseLatency()
{
    constexpr int kRuns = 7;
    std::vector<double> latencies;
    bool allProcessed = true;
    const std::string action = PushPPGwInfo().ActionFor("send");
    for (int r = 0; r < kRuns; ++r) {
        // These three are shared with the pusher threads or the client's handler by reference, so
        // they stand before the client and outlive it.
        std::atomic<int> processed{0};
        std::atomic<int> success{0};
        std::atomic<bool> stop{false};
        TVelmoraWSClient client;
        client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++processed; };
        client.SetParams({"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0", "PUSH_ALLOW=127.0.0.1"});
        client.Open();
        const std::string url = PushUrl(client.PushPort());
        std::vector<std::thread> pushers;
        for (int p = 0; p < kPushers; ++p)
            pushers.emplace_back([&, p] {
                THttpTransport transport("HTTP_BENCH_" + std::to_string(p));
                transport.SetURL(url);
                transport.SetReadTimeout(30000);
                // Only stop ends this loop. A push that fails because the listener has closed is
                // swallowed and the next one tried, so the load lasts through the whole of
                // Close().
                for (int i = 0; !stop.load(); ++i) {
                    try {
                        // Only an answer that arrived counts. A message may be processed though
                        // its answer was lost in the close, so the check further down asks for at
                        // least as many processed as answered, not for equality.
                        if (transport.Post(action, PushDocument(p, i)).find("SUCCESS") != std::string::npos)
                            ++success;
                    } catch (const ETransportError&) {
                        // closed under it: the listener is going
                    }
                }
            });
        // Makes sure that messages are flowing before the close is timed; an idle listener would
        // give a different figure.
        WaitFor([&] { return processed.load() >= 500; }, 30);
        const auto start = TClock::now();
        client.Close();
        latencies.push_back(SecondsSince(start));
        // Set only after the close is timed. The joins that follow make success final before it is
        // compared with processed.
        stop.store(true);
        for (auto& t : pushers)
            t.join();
        // Every answered SUCCESS was queued before it was answered; the
        // queue thread processes it, after the close if need be.
        WaitFor([&] { return processed.load() >= success.load(); }, 30);
        allProcessed = allProcessed && processed.load() >= success.load();
    }
    // The latencies are held in seconds, hence the 1000 beside the unit ms.
    FigureSpread("push.close_latency", SpreadOf(latencies), "ms", 1000);
    Figure("push.close_answered_all_processed", allProcessed ? 1 : 0, "bool");
}

// The listener with the message store against the same without it, in
// alternating blocks: what the store costs each pushed message.
void StoreRate()
{
    constexpr int kPerBlock = 250;
    constexpr int kBlocks = 7;
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("sorvik-bench-push-" + std::to_string(::getpid()) + ".db");
    // One counter serves both clients. That works because their blocks never overlap and each
    // waits for its own messages; a straggler from one would be counted for the other.
    std::atomic<int> processed{0};
    const auto count = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++processed; };
    const std::vector<std::string> params = {"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0",
                                             "PUSH_ALLOW=127.0.0.1"};
    TVelmoraWSClient stored, plain;
    TStoreSettings store;
    store.FileName = file.string();
    // Only this client gets store settings; otherwise the two are set up alike, so the difference
    // between them is the store.
    stored.SetStoreSettings(store);
    for (TVelmoraWSClient* client : {&stored, &plain}) {
        client->OnProcessWSRequest = count;
        client->SetParams(params);
        client->Open();
    }
    TPushers toStored(kPerBlock), toPlain(kPerBlock);
    toStored.Point(stored.PushPort());
    toPlain.Point(plain.PushPort());
    bool exact = true;
    int round = 0;
    const auto block = [&](TPushers& aPushers) {
        // Every block gets a new number, shared across both sets of pushers: the warm-ups take 1
        // and 2, the measured blocks go on from 3.
        aPushers.Renumber(++round);
        const int before = processed.load();
        const auto start = TClock::now();
        const int success = aPushers.Block();
        WaitFor([&] { return processed.load() - before >= aPushers.Total(); }, 60);
        exact = exact && success == aPushers.Total() && processed.load() - before == aPushers.Total();
        return SecondsSince(start);
    };
    block(toStored);  // warm-up, not counted
    block(toPlain);
    const TAlternation run = Alternate(
        kBlocks, [&] { return block(toStored); }, [&] { return block(toPlain); });
    stored.Close();
    plain.Close();
    // Done after Close(), when the client has finished with the store. Removing a file that does
    // not exist is no error, so the list may name ones this run did not leave.
    for (const char* suffix : {"", "-wal", "-shm", ".lock", ".intake"})
        std::filesystem::remove(file.string() + suffix);

    std::vector<double> rates, plainRates, ratios;
    for (double s : run.A)
        rates.push_back(toStored.Total() / s);
    for (double s : run.B)
        plainRates.push_back(toPlain.Total() / s);
    for (double r : run.Ratios)
        ratios.push_back(1.0 / r);
    FigureSpread("push.rate_8_store", SpreadOf(rates), "msg/s");
    FigureSpread("push.rate_8_store_off", SpreadOf(plainRates), "msg/s");
    FigureSpread("push.rate_8_store_ratio", SpreadOf(ratios), "x");
    Figure("push.rate_8_store_exactly_once", exact ? 1 : 0, "bool");
    Figure("push.rate_8_store_pushes_again", toStored.Retries(), "pushes");
}

}  // namespace

namespace sorvik::bench {
// Defined in other source files, so they are declared in the named namespace; inside the unnamed
// one above they would be local to this file and fail to link.
void HostileFigures();    // BenchPushHostile.cpp
void FullStoreFigures();  // BenchPushFull.cpp
void PartsRateFigures();  // BenchPushParts.cpp
}  // namespace sorvik::bench

// Without arguments every figure; with names (rate, store, full, close, hostile, parts)
// only those, to look at one while working on it.
int main(int argc, char** argv)
{
    // Both calls come before any figure, since the figures encode messages and start servers and
    // threads.
    InitXmlParser();
    RegisterVelmoraWS();
    const std::vector<std::string> only(argv + 1, argv + argc);
    // The names only select; the order below is fixed, so "close rate" still runs rate first. A
    // name that matches none is ignored, and if no name matches, nothing is measured.
    const auto wanted = [&](const std::string& aName) {
        return only.empty() || std::find(only.begin(), only.end(), aName) != only.end();
    };
    if (wanted("rate"))
        Rate();
    if (wanted("store"))
        StoreRate();
    if (wanted("full"))
        FullStoreFigures();
    if (wanted("close"))
        CloseLatency();
    if (wanted("hostile"))
        HostileFigures();
    if (wanted("parts"))
        PartsRateFigures();
    // The exit code does not reflect the checks: a block that lost a message shows only as a 0 in
    // its bool figure.
    return 0;
}
