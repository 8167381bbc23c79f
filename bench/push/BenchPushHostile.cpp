// Figures of the push listener under attack from loopback:
// - push.rate_8 while 64 connections from four addresses (16 each, the
//   per-address limit) drip their bodies a byte every two seconds, against
//   push.rate_8 alone, in alternating blocks of the same run (the floor is
//   the listener unattacked; the ratio must stay at 0.5 or more);
// - the peak resident size of the process while 64 bodies of the worst
//   shape (as many empty elements as fit) arrive at once, at the body cap
//   and at the old 4 MiB cap (ceiling 300 MB).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "GatewayPush.h"
#include "client/HttpTransport.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSPush.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::bench {

namespace {

constexpr int kGatewayThreads = 8;
constexpr int kAttackAddresses = 4;

// A socket to the listener from a chosen loopback address; -1 when refused.
int ConnectFrom(const std::string& aSource, std::uint16_t aPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, aSource.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 64 connections from 127.0.0.2 to 127.0.0.5, each announcing a 4000-byte
// body and sending it a byte every two seconds; one the listener cuts is
// opened again at once, as an attacker would. Stops when destroyed, and
// after ten minutes whatever happens.
class TSlowBodies {
public:
    explicit TSlowBodies(std::uint16_t aPort) : FPort(aPort)
    {
        for (int a = 0; a < kAttackAddresses; ++a)
            for (unsigned i = 0; i < PushPerAddressLimit; ++i)
                FSlots.push_back({"127.0.0." + std::to_string(2 + a), -1});
        FThread = std::thread([this] { Run(); });
    }
    ~TSlowBodies()
    {
        FStop = true;
        FThread.join();
        for (TSlot& slot : FSlots)
            if (slot.Fd >= 0)
                ::close(slot.Fd);
    }
    TSlowBodies(const TSlowBodies&) = delete;
    TSlowBodies& operator=(const TSlowBodies&) = delete;

    int Open() const { return FOpen.load(); }
    long Reopened() const { return FReopened.load(); }

private:
    struct TSlot {
        std::string Source;
        int Fd;
    };

    void Run()
    {
        const std::string header = "POST /soap/PushPPGw HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n";
        const auto end = TClock::now() + std::chrono::minutes(10);
        auto nextDrip = TClock::now();
        while (!FStop && TClock::now() < end) {
            const bool drip = TClock::now() >= nextDrip;
            if (drip)
                nextDrip = TClock::now() + std::chrono::seconds(2);
            int open = 0;
            for (TSlot& slot : FSlots) {
                if (slot.Fd >= 0) {
                    char byte;
                    const ssize_t n = ::recv(slot.Fd, &byte, 1, MSG_DONTWAIT);
                    const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    if (closed || (drip && ::send(slot.Fd, "<", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)) {
                        ::close(slot.Fd);
                        slot.Fd = -1;
                        ++FReopened;
                    }
                }
                if (slot.Fd < 0) {
                    slot.Fd = ConnectFrom(slot.Source, FPort);
                    if (slot.Fd >= 0)
                        ::send(slot.Fd, header.data(), header.size(), MSG_NOSIGNAL);
                }
                open += slot.Fd >= 0 ? 1 : 0;
            }
            FOpen = open;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const std::uint16_t FPort;
    std::vector<TSlot> FSlots;  // the thread's only
    std::atomic<bool> FStop{false};
    std::atomic<int> FOpen{0};
    std::atomic<long> FReopened{0};
    std::thread FThread;  // last: started once everything it uses exists
};

// The gateway: eight pushers from 127.0.0.1, each on a kept-alive
// connection, each sending its own texts in order.
class TGateway {
public:
    TGateway(std::uint16_t aPort, int aPerBlock) : FPerBlock(aPerBlock)
    {
        for (int p = 0; p < kGatewayThreads; ++p) {
            FTransports.push_back(std::make_unique<THttpTransport>("HTTP_GW_" + std::to_string(p)));
            FTransports.back()->SetURL("http://127.0.0.1:" + std::to_string(aPort) + "/soap/PushPPGw");
            FTransports.back()->SetReadTimeout(30000);
            std::vector<std::string> documents;
            for (int i = 0; i < aPerBlock; ++i) {
                sim::TQueuedItem item;
                item.MsgID = "H" + std::to_string(p) + "-" + std::to_string(i);
                item.FromNumber = "4917000";
                item.ToNumber = "1234";
                item.Text = "hostile benchmark " + std::to_string(i);
                documents.push_back(sim::PushRequestOf("BENCH", item));
            }
            FDocuments.push_back(std::move(documents));
        }
    }
    // One block; the pushes answered SUCCESS. A push that fails (its
    // connection cut between two blocks) is sent again once.
    int Block()
    {
        std::atomic<int> success{0};
        std::vector<std::thread> threads;
        const std::string action = PushPPGwInfo().ActionFor("send");
        for (int p = 0; p < kGatewayThreads; ++p)
            threads.emplace_back([&, p] {
                THttpTransport& transport = *FTransports[static_cast<std::size_t>(p)];
                for (const std::string& document : FDocuments[static_cast<std::size_t>(p)]) {
                    for (int attempt = 0; attempt < 2; ++attempt) {
                        try {
                            if (transport.Post(action, document).find("SUCCESS") != std::string::npos)
                                ++success;
                            break;
                        } catch (const ETransportError&) {
                        }
                    }
                }
            });
        for (auto& t : threads)
            t.join();
        return success.load();
    }
    int Total() const { return kGatewayThreads * FPerBlock; }

private:
    int FPerBlock;
    std::vector<std::unique_ptr<THttpTransport>> FTransports;
    std::vector<std::vector<std::string>> FDocuments;
};

void RateUnderAttack()
{
    constexpr int kPerBlock = 250;
    constexpr int kBlocks = 7;
    std::atomic<int> processed{0};
    TVelmoraWSClient client;
    client.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++processed; };
    // Loopback without an allow list: every local address may push, so the
    // attackers' connections are taken in, the hard case.
    client.SetParams({"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0"});
    client.Open();
    TGateway gateway(client.PushPort(), kPerBlock);
    gateway.Block();  // warm-up, not counted

    bool allAnswered = true;
    std::vector<int> held;
    long reopened = 0;
    const auto block = [&](bool aAttacked) {
        std::unique_ptr<TSlowBodies> attack;
        if (aAttacked) {
            attack = std::make_unique<TSlowBodies>(client.PushPort());
            // Until they hold what they can.
            const auto start = TClock::now();
            while (attack->Open() < 64 && SecondsSince(start) < 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const int before = processed.load();
        const auto start = TClock::now();
        const int success = gateway.Block();
        while (processed.load() - before < gateway.Total() && SecondsSince(start) < 120)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = SecondsSince(start);
        allAnswered = allAnswered && success == gateway.Total();
        if (attack) {
            held.push_back(attack->Open());
            reopened += attack->Reopened();
        }
        return seconds;
    };
    const TAlternation run = Alternate(
        kBlocks, [&] { return block(true); }, [&] { return block(false); });
    client.Close();

    std::vector<double> attacked, alone, ratios;
    for (double s : run.A)
        attacked.push_back(gateway.Total() / s);
    for (double s : run.B)
        alone.push_back(gateway.Total() / s);
    for (double r : run.Ratios)
        ratios.push_back(1.0 / r);
    std::vector<double> heldSamples(held.begin(), held.end());
    FigureSpread("push.rate_8_under_slow_bodies", SpreadOf(attacked), "msg/s");
    FigureSpread("push.rate_8_alone", SpreadOf(alone), "msg/s");
    FigureSpread("push.rate_8_under_slow_bodies_ratio", SpreadOf(ratios), "x");
    FigureSpread("push.slow_bodies_open", SpreadOf(heldSamples), "connections");
    Figure("push.slow_bodies_reopened", static_cast<double>(reopened), "connections");
    Figure("push.rate_8_under_slow_bodies_all_answered", allAnswered ? 1 : 0, "bool");
}

// The peak resident size since the last reset, in KiB.
long PeakSinceResetKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return PeakResidentKiB();
}

// A push whose container is nothing but empty elements, aSize bytes in all.
std::string WorstBody(std::size_t aSize)
{
    const std::string prefix =
        "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><p:send xmlns:p=\"" +
        std::string(ServiceNamespace) + "/PushPPGw\"><mc>";
    const std::string suffix = "</mc></p:send></E:Body></E:Envelope>";
    std::string body = prefix;
    body.reserve(aSize);
    while (body.size() + 4 + suffix.size() <= aSize)
        body += "<a/>";
    return body + suffix;
}

void WorstBodiesPeak()
{
    TVelmoraWSClient client;
    client.OnProcessWSRequest = [](TVelmoraWSClient*, std::unique_ptr<Message>&) {};
    client.SetParams({"BA_ID=BENCH", "RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0"});
    client.Open();
    const std::string action = "SOAPAction: \"" + PushPPGwInfo().ActionFor("send") + "\"\r\n";
    std::vector<double> peaks;
    int answered = 0;
    for (std::size_t size : {PushMaxBodySize, std::size_t{4} * 1024 * 1024}) {
        const std::string body = WorstBody(size);
        const std::string request = "POST /soap/PushPPGw HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + action +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const long base = [] {
            std::ofstream("/proc/self/clear_refs") << "5";
            return PeakSinceResetKiB();
        }();
        std::atomic<int> done{0};
        std::vector<std::thread> senders;
        for (int a = 0; a < kAttackAddresses; ++a)
            for (unsigned i = 0; i < PushPerAddressLimit; ++i)
                senders.emplace_back([&, a] {
                    const int fd = ConnectFrom("127.0.0." + std::to_string(2 + a), client.PushPort());
                    if (fd < 0)
                        return;
                    timeval timeout{60, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    char answer[64];
                    if (::recv(fd, answer, sizeof answer, 0) > 0)
                        ++done;
                    ::close(fd);
                });
        for (auto& t : senders)
            t.join();
        answered += done.load();
        peaks.push_back(static_cast<double>(PeakSinceResetKiB()) / 1024);
        Figure("push.worst_bodies_" + std::to_string(size / 1024) + "k_base_rss", static_cast<double>(base) / 1024,
               "MB");
        Figure("push.worst_bodies_" + std::to_string(size / 1024) + "k_peak_rss", peaks.back(), "MB");
    }
    client.Close();
    Figure("push.worst_bodies_peak_rss", *std::max_element(peaks.begin(), peaks.end()), "MB");
    Figure("push.worst_bodies_peak_rss_ceiling", 300, "MB");
    Figure("push.worst_bodies_answered", answered, "of 128");
}

}  // namespace

void HostileFigures()
{
    RateUnderAttack();
    WorstBodiesPeak();
}

}  // namespace sorvik::bench
