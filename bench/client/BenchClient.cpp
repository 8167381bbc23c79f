// Figures of the client's submissions against the gateway simulator on
// loopback, each beside a raw libcurl loop posting the same documents to the
// same simulator in the same run.
#include <curl/curl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "service/HttpBinding.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

using namespace sorvik;
using namespace sorvik::bench;

namespace {

constexpr int kCalls = 999;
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

// The documents the client writes for kCalls submissions.
std::vector<std::string> SendDocuments(const std::string& aAccount)
{
    std::vector<std::string> docs;
    for (int i = 0; i < kCalls; ++i) {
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

// The floor: plain libcurl posts, a new connection for each.
double RawCurlSeconds(const std::string& aURL, const std::vector<std::string>& aDocs, const std::string& aCaFile)
{
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const THttpHeader& h : SoapRequestHeaders(PPGwInfo().ActionFor("send")))
        headers = curl_slist_append(headers, (h.Name + ": " + h.Value).c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (!aCaFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, aCaFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    }
    const auto start = TClock::now();
    for (const std::string& doc : aDocs) {
        body.clear();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, doc.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(doc.size()));
        if (curl_easy_perform(curl) != CURLE_OK || body.find("ISUC_SEND") == std::string::npos) {
            std::fprintf(stderr, "raw libcurl post failed\n");
            std::exit(1);
        }
    }
    const double seconds = SecondsSince(start);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return seconds;
}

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

struct TPair {
    double Client = 0, Floor = 0;
};

// Alternates the two loops a few times and keeps the best of each, so that a
// burst of load on the shared machine hits both alike.
TPair Measure(const sim::TGatewaySim& aSim, const std::string& aCaFile, TLogger* aLogger, int aRounds)
{
    TVelmoraWSClient client;
    client.SetParams(Params(aSim, aCaFile));
    client.SetLogger(aLogger);
    client.Open();
    const std::string url = DefaultEndpoint(TGatewayPort::PPGw, aSim.BaseURL());
    const auto docs = SendDocuments("BENCH");
    TPair best{1e9, 1e9};
    for (int r = 0; r < aRounds; ++r) {
        best.Client = std::min(best.Client, ClientSeconds(client, kCalls));
        best.Floor = std::min(best.Floor, RawCurlSeconds(url, docs, aCaFile));
    }
    client.Close();
    return best;
}

void Report(const std::string& aName, const TPair& aPair)
{
    Figure(aName, aPair.Client * 1e6 / kCalls, "us/call");
    Figure(aName + "_floor", aPair.Floor * 1e6 / kCalls, "us/call");
    Figure(aName + "_ratio", aPair.Client / aPair.Floor, "x");
}

}  // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    // Every call on a connection of its own, as the gateway's clients do.
    sim::TGatewaySim::TOptions options;
    options.CloseConnections = true;
    options.Config.QueueReports = false;
    {
        sim::TGatewaySim simulator(options);
        simulator.Start();
        Report("client.send_http", Measure(simulator, "", nullptr, rounds));
        TMemoryLogger logger;
        Report("client.send_http_traced", Measure(simulator, "", &logger, rounds));
    }

    const std::filesystem::path certs = std::filesystem::temp_directory_path() / "sorvik-bench-certs";
    const std::string make = std::string(SORVIK_SOURCE_DIR) + "/scripts/make-test-certs '" + certs.string() + "' >/dev/null";
    if (std::system(make.c_str()) == 0) {
        sim::TGatewaySim::TOptions tls = options;
        tls.CertFile = (certs / "server.crt").string();
        tls.KeyFile = (certs / "server.key").string();
        sim::TGatewaySim simulator(tls);
        simulator.Start();
        Report("client.send_https", Measure(simulator, (certs / "ca.crt").string(), nullptr, rounds));
    } else {
        std::fprintf(stderr, "client.send_https: no test certificates\n");
    }
    std::filesystem::remove_all(certs);

    // Memory of a long run of submissions: flat after the first thousand.
    {
        sim::TGatewaySim::TOptions keep = options;
        keep.CloseConnections = false;
        // The simulator shares the process: its log of parsed requests must
        // not count as the client's memory.
        keep.Config.LogLimit = 16;
        sim::TGatewaySim simulator(keep);
        simulator.Start();
        TVelmoraWSClient client;
        client.SetParams(Params(simulator, ""));
        client.Open();
        const int total = argc > 2 ? std::max(2000, std::atoi(argv[2])) : 100000;
        ClientSeconds(client, 1000);
        const long after1000 = ResidentKiB();
        ClientSeconds(client, total - 1000);
        const long afterAll = ResidentKiB();
        Figure("client.send_memory_after_1000", static_cast<double>(after1000), "KiB");
        Figure("client.send_memory_after_" + std::to_string(total), static_cast<double>(afterAll), "KiB");
        Figure("client.send_memory_growth", static_cast<double>(afterAll - after1000), "KiB");
        client.Close();
    }
    curl_global_cleanup();
    return 0;
}
