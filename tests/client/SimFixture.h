// A gateway simulator on a loopback port chosen by the system, and a client
// pointed at it, for the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "connect/Connect.h"

namespace sorvik::testing {

// Waits for a condition with a generous limit instead of a fixed sleep.
inline bool WaitUntil(const std::function<bool()>& aCondition,
                      std::chrono::milliseconds aLimit = std::chrono::seconds(20))
{
    // The steady clock is used because a change of the system time must not shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // one that turns true during the last sleep still counts.
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The message of what aCall raises, or "(no error)".
inline std::string ErrorOf(const std::function<void()>& aCall)
{
    // Only exceptions derived from std::exception become text; anything else passes through to the
    // test.
    try {
        aCall();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "(no error)";
}

// Keeps every Log call in memory, in order.
class TMemoryLogger : public TLogger {
public:
    struct TEntry {
        std::string Name;
        std::uint8_t Channel;
        std::string Text;
    };
    // Closing belongs in this destructor and not in the base's: by the time a base destructor
    // runs, virtual calls no longer reach the overrides of this class.
    TMemoryLogger() { Open(); }
    ~TMemoryLogger() override { CloseForDestroy(); }
    std::vector<TEntry> Entries()
    {
        // Returns a copy taken under the lock, so a test can walk it while client threads go on
        // logging.
        std::lock_guard<std::mutex> lock(LogLock);
        return FEntries;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(LogLock);
        FEntries.clear();
    }
    std::vector<TEntry> OnChannel(std::uint8_t aChannel)
    {
        // The lock is taken inside Entries(). Holding LogLock here as well would deadlock, since a
        // std::mutex cannot be locked twice by one thread.
        std::vector<TEntry> result;
        for (auto& e : Entries())
            if (e.Channel == aChannel)
                result.push_back(e);
        return result;
    }

protected:
    void DoOpen() override {}
    void DoClose() override {}
    void WriteLog(const std::string&) override {}
    void FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText, std::string&) override
    {
        FEntries.push_back({aLogName, aChannel, std::move(aText)});  // under LogLock
    }

private:
    std::vector<TEntry> FEntries;  // guarded by LogLock
};

class SimFixture : public ::testing::Test {
protected:
    static constexpr const char* kAccount = "AB";

    void SetUp() override
    {
        // The short hold lets a receive on an empty queue end quickly. The long redelivery time
        // keeps an unconfirmed message from coming back during a test, unless the test lowers it.
        sim::TGatewaySim::TOptions options;
        options.Config.ReceiveHold = std::chrono::milliseconds(50);
        options.Config.RedeliverAfter = std::chrono::milliseconds(60000);
        Sim = std::make_unique<sim::TGatewaySim>(options);
        Sim->Start();
        Client = std::make_unique<TVelmoraWSClient>();
        Client->SetLogger(&Log);
    }
    void TearDown() override
    {
        // The client goes first, while the simulator it talks to still exists.
        Client.reset();
        Sim.reset();
    }

    std::vector<std::string> BaseParams() const
    {
        return {"BA_ID=" + std::string(kAccount), "GATEWAY_URL=" + Sim->BaseURL(), "PULL_REQUEST_TIMEOUT=10",
                "PULL_RECEIVE_TIMEOUT=10"};
    }
    void OpenWith(std::vector<std::string> aExtra = {})
    {
        auto params = BaseParams();
        params.insert(params.end(), aExtra.begin(), aExtra.end());
        Client->SetParams(params);
        Client->Open();
    }
    std::string EnqueueText(const std::string& aText, const std::string& aAccount = kAccount)
    {
        sim::TQueuedItem item;
        item.FromNumber = "4917000";
        item.ToNumber = "1234";
        item.Text = aText;
        return Sim->State().Enqueue(aAccount, item);
    }

    // Declared before Client, which is given its address, so it is destroyed after it and can
    // still take what the client logs while going down.
    TMemoryLogger Log;
    std::unique_ptr<sim::TGatewaySim> Sim;
    std::unique_ptr<TVelmoraWSClient> Client;
};

}  // namespace sorvik::testing
