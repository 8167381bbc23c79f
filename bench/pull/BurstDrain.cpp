// A long burst run of the pull receivers against the gateway simulator with
// its default timers: rounds of a burst queued at once, its drain, an idle
// pause, and again. Each round records the longest gap in its drain (from
// the burst's queueing to the first message, and between two messages), so
// a drain that stalls now and then shows in the figures.
//   bench_pull_burst [ROUNDS [BURST [IDLE_MS [HOLD_MS [CHUNKS]]]]]
// HOLD_MS is the simulator's hold of an empty receive (its default 1000);
// CHUNKS queues each burst in that many parts 10 ms apart, as a sender
// that posts them one by one does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "PullSupport.h"
#include "settings/AuxProjKeys.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

struct TRound {
    double FirstMs = 0;    // from the queueing to the first message
    double LongestMs = 0;  // the longest gap in the drain, the first included
    bool Drained = false;
};

class TGapClock {
public:
    void Begin()
    {
        std::lock_guard<std::mutex> lock(FLock);
        FLast = TClock::now();
        FCount = 0;
        FFirst = FLongest = 0;
    }
    void Add()
    {
        std::lock_guard<std::mutex> lock(FLock);
        const auto now = TClock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - FLast).count();
        if (FCount++ == 0)
            FFirst = gap;
        FLongest = std::max(FLongest, gap);
        FLast = now;
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FCount;
    }
    TRound Result()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return TRound{FFirst, FLongest, false};
    }

private:
    std::mutex FLock;
    TClock::time_point FLast;  // guarded by FLock
    int FCount = 0;
    double FFirst = 0;
    double FLongest = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int burst = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
    const int idleMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 300;
    const int holdMs = argc > 4 ? std::max(0, std::atoi(argv[4])) : 1000;
    const int chunks = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
    // The simulator's own timers, as the service meets them.
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(holdMs);
    sim::TGatewaySim simulator(options);
    simulator.Start();
    TGapClock gaps;
    TVelmoraWSClient client;
    client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { gaps.Add(); };
    client.SetReceiverTimeout(static_cast<std::uint32_t>(ini::client::ReceiverTimeoutDefault) * 1000u);
    client.SetParams(Params(simulator, 8, 0));
    client.Open();
    client.WakeReceiver(false);
    // A first burst, not counted: until messages came the pool polls only
    // every ReceiverTimeout, as it does after a long idle time.
    gaps.Begin();
    Fill(simulator, burst);
    WaitFor([&] { return gaps.Count() >= burst; }, 60);
    std::vector<double> longest, first;
    int stalled = 0;
    for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
        gaps.Begin();
        for (int c = 0; c < chunks; ++c) {
            if (c > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Fill(simulator, burst / chunks + (c == 0 ? burst % chunks : 0));
        }
        const bool drained = WaitFor([&] { return gaps.Count() >= burst; }, 60);
        TRound round = gaps.Result();
        round.Drained = drained;
        longest.push_back(round.LongestMs);
        first.push_back(round.FirstMs);
        stalled += round.LongestMs > 1000 || !drained ? 1 : 0;
        std::printf("round %d: first %.1f ms, longest gap %.1f ms%s\n", r + 1, round.FirstMs, round.LongestMs,
                    drained ? "" : ", not drained");
        std::fflush(stdout);
    }
    client.Close();
    FigureSpread("pull.burst_first_gap", SpreadOf(first), "ms");
    FigureSpread("pull.burst_longest_gap", SpreadOf(longest), "ms");
    Figure("pull.burst_stalled_rounds", stalled, "rounds");
    return 0;
}
