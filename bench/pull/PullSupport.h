// The drain of a backlog from the gateway simulator, shared by the pull
// and the PostgreSQL store's benchmarks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::bench {

inline constexpr const char* kAccount = "PULL";

// Counts how often each message id was processed.
struct TTally {
    std::mutex Lock;
    std::map<std::string, int> Seen;  // guarded by Lock
    std::atomic<int> Processed{0};
    void Add(const Message& aMsg)
    {
        {
            std::lock_guard<std::mutex> lock(Lock);
            ++Seen[aMsg.msgID];
        }
        ++Processed;
    }
    int Twice()
    {
        std::lock_guard<std::mutex> lock(Lock);
        int n = 0;
        for (const auto& [id, count] : Seen)
            n += count > 1 ? 1 : 0;
        return n;
    }
    std::size_t Distinct()
    {
        std::lock_guard<std::mutex> lock(Lock);
        return Seen.size();
    }
};

inline void Fill(sim::TGatewaySim& aSim, int aCount)
{
    for (int i = 0; i < aCount; ++i) {
        sim::TQueuedItem item;
        item.FromNumber = "4917";
        item.ToNumber = "PULL1";
        item.Text = "message " + std::to_string(i);
        aSim.State().Enqueue(kAccount, item);
    }
}

inline std::vector<std::string> Params(const sim::TGatewaySim& aSim, int aReceivers, int aStartLimit)
{
    return {"BA_ID=" + std::string(kAccount),
            "GATEWAY_URL=" + aSim.BaseURL(),
            "RECEIVE_MODE=1",
            "PULL_SESSION_MAX=" + std::to_string(aReceivers),
            "PULL_SESSION_START_LIMIT=" + std::to_string(aStartLimit),
            "PULL_RECEIVE_TIMEOUT=10",
            "PULL_REQUEST_TIMEOUT=10"};
}

inline bool WaitFor(const std::function<bool()>& aDone, double aSeconds)
{
    const auto start = TClock::now();
    while (!aDone()) {
        if (SecondsSince(start) > aSeconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Messages per second for aReceivers draining aMessages with aLatencyMs of
// gateway latency, with the message store that aStore describes (none
// without a file name), in aInstances clients at once. aMostUnhandled,
// when given, gets the most items confirmed and not yet handled at once
// in the first.
inline double DrainRate(int aReceivers, bool& aExact, const TStoreSettings& aStore = {}, int aLatencyMs = 5,
                        int aMessages = 1000, std::size_t* aMostUnhandled = nullptr, int aInstances = 1)
{
    const int kMessages = aMessages;
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(0);
    options.Config.RedeliverAfter = std::chrono::milliseconds(600000);
    sim::TGatewaySim simulator(options);
    sim::TAccountSettings latency;
    latency.LatencyMs = static_cast<std::uint32_t>(aLatencyMs);
    simulator.State().SetAccountSettings("*", latency);
    simulator.Start();
    Fill(simulator, kMessages);

    TTally tally;
    // Instances of one store (several only with a shared one), each with
    // its own receivers, draining the one gateway together.
    std::vector<std::unique_ptr<TVelmoraWSClient>> clients;
    for (int i = 0; i < aInstances; ++i) {
        auto client = std::make_unique<TVelmoraWSClient>();
        client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { tally.Add(*aMsg); };
        client->SetReceiverTimeout(50);
        TStoreSettings store = aStore;
        store.Instance = aStore.Instance + std::to_string(i);
        client->SetStoreSettings(store);
        // A negative start limit: every receiver keeps polling while messages
        // come and wakes another after each one, the regime for a backlog.
        client->SetParams(Params(simulator, aReceivers, -1));
        clients.push_back(std::move(client));
    }
    const auto start = TClock::now();
    for (auto& client : clients) {
        client->Open();
        client->WakeReceiver(false);
    }
    const bool drained = WaitFor([&] { return tally.Processed.load() >= kMessages; }, 120);
    const double seconds = SecondsSince(start);
    if (aMostUnhandled)
        *aMostUnhandled = clients.front()->Inbox().MostUnhandled();
    for (auto& client : clients)
        client->Close();
    WaitFor([&] { return simulator.State().Pending(kAccount) == 0; }, 5);
    aExact = aExact && drained && tally.Distinct() == static_cast<std::size_t>(kMessages) && tally.Twice() == 0 &&
             simulator.State().Pending(kAccount) == 0;
    return kMessages / seconds;
}

}  // namespace sorvik::bench
