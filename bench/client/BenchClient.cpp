// Figures of the client's submissions against the gateway simulator on
// loopback, each beside a raw libcurl loop posting the same documents to the
// same simulator in the same run.
//
// Every figure is the median of blocks of calls, the client's blocks and the
// floor's taken in turn, with the range beside it: on a shared machine a
// burst of load or a stalled connect lands in one block and moves the range,
// not the median. The figures take their blocks in rounds, one after the
// other, so that all of them span the whole run.
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "connect/FileLogger.h"
#include "service/HttpBinding.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

// Documents the floor cycles through.
constexpr int kDocuments = 1000;
// Calls per block: a block of the cheapest loop lasts some tens of
// milliseconds, long enough to hold many scheduler slices, short enough that
// a burst of load spoils few blocks.
constexpr int kKeepAliveCalls = 400;
constexpr int kNewConnectionCalls = 150;
constexpr int kHttpsNewConnectionCalls = 25;
const std::string kText(160, 'x');

// Keeps the trace in memory, as a logger of the program would keep it in a view.
class TMemoryLogger : public TLogger {
public:
    TMemoryLogger() { Open(); }
    ~TMemoryLogger() override { CloseForDestroy(); }
    std::size_t Bytes = 0;

protected:
    void DoOpen() override {}
    void DoClose() override {}
    void WriteLog(const std::string& aText) override
    {
        FLast = aText;
        Bytes += aText.size();
    }
    void FormatLog(const std::string&, std::uint8_t, std::string aText, std::string& aResult) override
    {
        aResult = std::move(aText);
    }

private:
    std::string FLast;
};

std::unique_ptr<TextSms> NewText()
{
    auto sms = std::make_unique<TextSms>();
    sms->SetPayload(kText);
    sms->dataCodingScheme = 242;
    sms->toNumber = "491701234567";
    sms->fromNumber = "77";
    SetSmsPriority(*sms, 2);
    SetSmsReportLevel(*sms, 0);
    return sms;
}

// The documents the client writes for as many submissions.
std::vector<std::string> SendDocuments(const std::string& aAccount)
{
    std::vector<std::string> docs;
    for (int i = 0; i < kDocuments; ++i) {
        auto sms = NewText();
        sms->baID = aAccount;
        sms->msgID = TVelmoraWSClient::NewMessageID();
        sms->fromNumber = aAccount + sms->fromNumber;
        MessageContainer mc;
        mc.selector = "TextSms";
        mc.textSms = std::move(sms);
        const TSoapArg arg{static_cast<const TRemotable*>(&mc)};
        docs.push_back(WriteRequest(PPGwInfo(), "send", std::span<const TSoapArg>(&arg, 1)));
    }
    return docs;
}

size_t Collect(char* aData, size_t aSize, size_t aCount, void* aTarget)
{
    static_cast<std::string*>(aTarget)->append(aData, aSize * aCount);
    return aSize * aCount;
}

// The floor: plain libcurl posts of ready documents on one easy handle,
// either over one connection kept alive or on a new connection for each.
class TRawPoster {
public:
    TRawPoster(const std::string& aURL, const std::vector<std::string>& aDocs, const std::string& aCaFile,
               bool aNewConnections)
        : FDocs(aDocs)
    {
        FCurl = curl_easy_init();
        for (const THttpHeader& h : SoapRequestHeaders(PPGwInfo().ActionFor("send")))
            FHeaders = curl_slist_append(FHeaders, (h.Name + ": " + h.Value).c_str());
        FHeaders = curl_slist_append(FHeaders, "Expect:");
        curl_easy_setopt(FCurl, CURLOPT_URL, aURL.c_str());
        curl_easy_setopt(FCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, FHeaders);
        curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &FBody);
        curl_easy_setopt(FCurl, CURLOPT_FORBID_REUSE, aNewConnections ? 1L : 0L);
        if (!aCaFile.empty()) {
            curl_easy_setopt(FCurl, CURLOPT_CAINFO, aCaFile.c_str());
            curl_easy_setopt(FCurl, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(FCurl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        }
    }
    ~TRawPoster()
    {
        curl_slist_free_all(FHeaders);
        curl_easy_cleanup(FCurl);
    }
    TRawPoster(const TRawPoster&) = delete;
    TRawPoster& operator=(const TRawPoster&) = delete;

    long Connections = 0;  // made so far

    double Seconds(int aCalls)
    {
        const auto start = TClock::now();
        for (int i = 0; i < aCalls; ++i) {
            const std::string& doc = FDocs[FNext];
            FNext = (FNext + 1) % FDocs.size();
            FBody.clear();
            curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, doc.data());
            curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(doc.size()));
            if (curl_easy_perform(FCurl) != CURLE_OK || FBody.find("ISUC_SEND") == std::string::npos) {
                std::fprintf(stderr, "raw libcurl post failed\n");
                std::exit(1);
            }
            long connects = 0;
            curl_easy_getinfo(FCurl, CURLINFO_NUM_CONNECTS, &connects);
            Connections += connects;
        }
        return SecondsSince(start);
    }

private:
    const std::vector<std::string>& FDocs;
    std::size_t FNext = 0;
    CURL* FCurl = nullptr;
    curl_slist* FHeaders = nullptr;
    std::string FBody;
};

double ClientSeconds(TVelmoraWSClient& aClient, int aCalls)
{
    const auto start = TClock::now();
    for (int i = 0; i < aCalls; ++i) {
        auto sms = NewText();
        aClient.Send(*sms);
    }
    return SecondsSince(start);
}

std::vector<std::string> Params(const sim::TGatewaySim& aSim, const std::string& aCaFile)
{
    std::vector<std::string> params{"BA_ID=BENCH", "GATEWAY_URL=" + aSim.BaseURL(), "PULL_REQUEST_TIMEOUT=30"};
    if (!aCaFile.empty()) {
        params.push_back("PULL_SSL_METHOD=2");
        params.push_back("PULL_SSL_ROOT_CRT=" + aCaFile);
    }
    return params;
}

// aConnections (when given) counts the connections the client's
// submissions make.
std::unique_ptr<TVelmoraWSClient> OpenClient(const sim::TGatewaySim& aSim, const std::string& aCaFile, TLogger* aLogger,
                                             long* aConnections = nullptr)
{
    auto client = std::make_unique<TVelmoraWSClient>();
    client->SetParams(Params(aSim, aCaFile));
    client->SetLogger(aLogger);
    client->Open();
    if (aConnections) {
        THttpTransport* transport = client->Transport(1);
        transport->OnConnected = [aConnections, next = transport->OnConnected](THttpTransport& aSender) {
            ++*aConnections;
            if (next)
                next(aSender);
        };
    }
    return client;
}

using TLoop = std::function<double(int aCalls)>;

// Blocks of each loop per round; every figure takes part in every round, so
// all of them see the same spells of load from the rest of the machine.
constexpr int kBlocksPerRound = 4;

// One figure: the client (or the client set up one way) against its floor,
// in alternating blocks of Calls calls. The wall clock is what a submission
// takes; the process's CPU time (the simulator's threads included, whose
// share is the same for both loops) is the work it takes, which waiting for
// a processor that other programs hold does not change.
class TComparison {
public:
    TComparison(std::string aName, int aCalls) : FName(std::move(aName)), FCalls(aCalls) {}

    // One block of each first, left out: it sets up connections, TLS
    // sessions and caches. Ratios pair only blocks of the same round.
    void Round(const TLoop& aSubject, const TLoop& aFloor)
    {
        aSubject(FCalls);
        aFloor(FCalls);
        std::vector<double> subjectCpu, floorCpu;
        auto block = [this](const TLoop& aLoop, std::vector<double>& aCpu) {
            const double cpu = ProcessCpuSeconds();
            const double wall = aLoop(FCalls);
            aCpu.push_back(ProcessCpuSeconds() - cpu);
            return wall;
        };
        const TAlternation run = Alternate(
            kBlocksPerRound, [&] { return block(aSubject, subjectCpu); }, [&] { return block(aFloor, floorCpu); });
        FSubject.insert(FSubject.end(), run.A.begin(), run.A.end());
        FFloor.insert(FFloor.end(), run.B.begin(), run.B.end());
        FRatios.insert(FRatios.end(), run.Ratios.begin(), run.Ratios.end());
        const auto cpuRatios = AdjacentRatios(subjectCpu, floorCpu);
        FCpuRatios.insert(FCpuRatios.end(), cpuRatios.begin(), cpuRatios.end());
    }

    void Report() const
    {
        const double perCall = 1e6 / FCalls;
        FigureSpread(FName, SpreadOf(FSubject), "us/call", perCall);
        FigureSpread(FName + "_floor", SpreadOf(FFloor), "us/call", perCall);
        FigureSpread(FName + "_ratio", SpreadOf(FRatios), "x");
        FigureSpread(FName + "_cpu_ratio", SpreadOf(FCpuRatios), "x");
    }

private:
    const std::string FName;
    const int FCalls;
    std::vector<double> FSubject, FFloor, FRatios, FCpuRatios;
};

sim::TGatewaySim::TOptions SimOptions(bool aCloseConnections, const sim::TGatewaySim::TOptions* aTls = nullptr)
{
    sim::TGatewaySim::TOptions options;
    options.CloseConnections = aCloseConnections;
    options.Config.QueueReports = false;
    // The simulator shares the process: its log of parsed requests must
    // count neither as the client's memory nor as its time.
    options.Config.LogLimit = 16;
    if (aTls) {
        options.CertFile = aTls->CertFile;
        options.KeyFile = aTls->KeyFile;
    }
    return options;
}

// A simulator with the client and the raw loop against it.
struct TBench {
    TBench(const sim::TGatewaySim::TOptions& aOptions, const std::string& aCaFile, TLogger* aLogger,
           const std::vector<std::string>& aDocs)
        : Simulator(aOptions)
    {
        Simulator.Start();
        Client = OpenClient(Simulator, aCaFile, aLogger, &ClientConnections);
        Floor = std::make_unique<TRawPoster>(DefaultEndpoint(TGatewayPort::PPGw, Simulator.BaseURL()), aDocs, aCaFile,
                                             aOptions.CloseConnections);
    }
    ~TBench() { Client->Close(); }
    TBench(const TBench&) = delete;
    TBench& operator=(const TBench&) = delete;

    void Round(TComparison& aFigure)
    {
        aFigure.Round([this](int aN) { return ClientSeconds(*Client, aN); },
                      [this](int aN) { return Floor->Seconds(aN); });
    }

    // A connection kept alive is made once: more would make the figure
    // one of new connections.
    void ReportConnections(const std::string& aName) const
    {
        Figure(aName + "_connections", static_cast<double>(ClientConnections), "connections");
        Figure(aName + "_floor_connections", static_cast<double>(Floor->Connections), "connections");
    }

    sim::TGatewaySim Simulator;
    long ClientConnections = 0;
    std::unique_ptr<TVelmoraWSClient> Client;
    std::unique_ptr<TRawPoster> Floor;
};

void TimingFigures(int aRounds, const std::string& aCaFile, const sim::TGatewaySim::TOptions& aTls)
{
    const bool https = !aCaFile.empty();
    const auto docs = SendDocuments("BENCH");

    // A mass submission: every call on the one connection kept alive.
    TComparison keepAlive("client.send_http_keepalive", kKeepAliveCalls);
    TComparison keepAliveNullLog("client.send_http_keepalive_nulllog", kKeepAliveCalls);
    TComparison keepAliveHttps("client.send_https_keepalive", kKeepAliveCalls);
    // Every call on a connection of its own, as the gateway closes them.
    TComparison newConnection("client.send_http", kNewConnectionCalls);
    TComparison traced("client.send_http_traced", kNewConnectionCalls);
    TComparison newConnectionHttps("client.send_https", kHttpsNewConnectionCalls);

    TBench http(SimOptions(false), "", nullptr, docs);
    std::unique_ptr<TBench> httpsBench;
    if (https)
        httpsBench = std::make_unique<TBench>(SimOptions(false, &aTls), aCaFile, nullptr, docs);
    // The HTTP log as the program sets it up by default: a file logger on
    // the null device, no terminal view; against the client without a
    // logger, each on a connection of its own to the same simulator.
    TFileLogger nullLog;
    nullLog.SetLogFlags(HttpLogFlags);
    nullLog.SetMaxLineLength(0);
    nullLog.SetLogFile(NullDeviceName);
    nullLog.SetAutoOpen(true);
    const auto logged = OpenClient(http.Simulator, "", &nullLog);
    TMemoryLogger memoryLog;

    for (int r = 0; r < aRounds; ++r) {
        http.Round(keepAlive);
        keepAliveNullLog.Round([&](int aN) { return ClientSeconds(*logged, aN); },
                               [&](int aN) { return ClientSeconds(*http.Client, aN); });
        if (httpsBench)
            httpsBench->Round(keepAliveHttps);
        // New connections get a new simulator each round: a port of the
        // client reused while the simulator's end of its previous connection
        // on it is still in TIME_WAIT can cost a SYN retransmit of a second,
        // which measures the kernel rather than the client; one round stays
        // far below the number of ephemeral ports.
        TBench(SimOptions(true), "", nullptr, docs).Round(newConnection);
        TBench(SimOptions(true), "", &memoryLog, docs).Round(traced);
        if (https)
            TBench(SimOptions(true, &aTls), aCaFile, nullptr, docs).Round(newConnectionHttps);
    }
    logged->Close();

    keepAlive.Report();
    http.ReportConnections("client.send_http_keepalive");
    keepAliveNullLog.Report();
    if (https) {
        keepAliveHttps.Report();
        httpsBench->ReportConnections("client.send_https_keepalive");
    }
    newConnection.Report();
    traced.Report();
    if (https)
        newConnectionHttps.Report();
}

// Memory of a long run of submissions: flat after the first thousand.
void MemoryFigures(int aTotal)
{
    sim::TGatewaySim simulator(SimOptions(false));
    simulator.Start();
    const auto client = OpenClient(simulator, "", nullptr);
    ClientSeconds(*client, 1000);
    const long after1000 = ResidentKiB();
    ClientSeconds(*client, aTotal - 1000);
    const long afterAll = ResidentKiB();
    Figure("client.send_memory_after_1000", static_cast<double>(after1000), "KiB");
    Figure("client.send_memory_after_" + std::to_string(aTotal), static_cast<double>(afterAll), "KiB");
    Figure("client.send_memory_growth", static_cast<double>(afterAll - after1000), "KiB");
    client->Close();
}

}  // namespace

// bench_client [ROUNDS [MEMORY_CALLS]]: rounds of the timing figures
// (16 unless given, at least 4), submissions of the memory figure (100000
// unless given).
int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rounds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 16;
    const int memoryCalls = argc > 2 ? std::max(2000, std::atoi(argv[2])) : 100000;

    const std::filesystem::path certs = std::filesystem::temp_directory_path() / "sorvik-bench-certs";
    const std::string make =
        std::string(SORVIK_SOURCE_DIR) + "/scripts/make-test-certs '" + certs.string() + "' >/dev/null";
    std::string caFile;
    sim::TGatewaySim::TOptions tls;
    if (std::system(make.c_str()) == 0) {
        caFile = (certs / "ca.crt").string();
        tls.CertFile = (certs / "server.crt").string();
        tls.KeyFile = (certs / "server.key").string();
    } else {
        std::fprintf(stderr, "client.send_https: no test certificates\n");
    }

    TimingFigures(rounds, caFile, tls);
    std::filesystem::remove_all(certs);
    MemoryFigures(memoryCalls);
    curl_global_cleanup();
    return 0;
}
