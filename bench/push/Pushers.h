// Eight pushers against the push listener on loopback, each on a kept-alive
// connection with documents of its own; shared by the push figures.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "GatewayPush.h"
#include "client/HttpTransport.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::bench {

inline constexpr int kPushers = 8;

inline std::string PushDocument(int aPusher, int aIndex, int aRound = 0)
{
    sim::TQueuedItem item;
    item.MsgID = "B" + std::to_string(aRound) + "-" + std::to_string(aPusher) + "-" + std::to_string(aIndex);
    item.FromNumber = "4917000";
    item.ToNumber = "1234";
    item.Text = "push benchmark message " + std::to_string(aIndex);
    return sim::PushRequestOf("BENCH", item);
}

inline std::string PushUrl(std::uint16_t aPort)
{
    return "http://127.0.0.1:" + std::to_string(aPort) + "/soap/PushPPGw";
}

// Eight pushers, each with a transport that keeps its connection between
// blocks, each sending its own documents in order.
class TPushers {
public:
    TPushers(int aPerBlock) : FPerBlock(aPerBlock)
    {
        for (int p = 0; p < kPushers; ++p) {
            FTransports.push_back(std::make_unique<THttpTransport>("HTTP_BENCH_" + std::to_string(p)));
            FTransports.back()->SetReadTimeout(30000);
        }
        Renumber(0);
    }
    // New message ids for the next block: a store takes a message it has
    // seen for a redelivery and does not hand it on again.
    void Renumber(int aRound)
    {
        FDocuments.assign(kPushers, {});
        for (int p = 0; p < kPushers; ++p)
            for (int i = 0; i < FPerBlock; ++i)
                FDocuments[static_cast<std::size_t>(p)].push_back(PushDocument(p, i, aRound));
    }
    void Point(std::uint16_t aPort)
    {
        for (auto& t : FTransports)
            t->SetURL(PushUrl(aPort));
    }
    // One block: every pusher sends its documents; the answers that said SUCCESS.
    int Block()
    {
        std::atomic<int> success{0};
        std::vector<std::thread> threads;
        const std::string action = PushPPGwInfo().ActionFor("send");
        for (int p = 0; p < kPushers; ++p)
            threads.emplace_back([&, p] {
                for (const std::string& document : FDocuments[static_cast<std::size_t>(p)])
                    for (int attempt = 0;; ++attempt) {
                        // A fault asks for the push again, as the gateway
                        // would: the listener had no room for it.
                        try {
                            if (FTransports[static_cast<std::size_t>(p)]->Post(action, document).find("SUCCESS") !=
                                std::string::npos)
                                ++success;
                            break;
                        } catch (const ETransportError& E) {
                            ++FRetries;
                            if (attempt == 1000)
                                throw;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    }
            });
        for (auto& t : threads)
            t.join();
        return success.load();
    }
    int Total() const { return kPushers * FPerBlock; }
    int Retries() const { return FRetries.load(); }

private:
    std::atomic<int> FRetries{0};
    int FPerBlock;
    std::vector<std::unique_ptr<THttpTransport>> FTransports;
    std::vector<std::vector<std::string>> FDocuments;
};

inline void WaitFor(const std::function<bool()>& aDone, double aSeconds)
{
    const auto start = TClock::now();
    while (!aDone() && SecondsSince(start) < aSeconds)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace sorvik::bench
