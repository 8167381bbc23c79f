// libFuzzer target: one request to the service's HTTP interface, through
// the handler the server calls, over a real store. The input is the request
// much as it travels: a method line, a path line (a query after "?" is split
// into its arguments as they stand), header lines "Name: value" up to an
// empty line, then the body. Without an Authorization header the request
// goes to an interface without a token (loopback only), otherwise to one
// whose token is "t0ken". That one keeps its outbox in a journal, as the
// service does; the one without a token commits each submission (in the
// transactions it shares among submissions under way).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "OutboxRowCheck.h"
#include "daemon/Api.h"
#include "daemon/DaemonSettings.h"
#include "daemon/Metrics.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::fuzz {
namespace {

using daemon::TDaemonApi;

// Rows queued before the stores are made afresh, so that a long run keeps
// the time of one input flat.
constexpr int kRowsPerStore = 2000;

class TInterface {
public:
    TInterface(const std::string& aName, const std::string& aToken, bool aJournal) : FFolder(FuzzDir() / aName)
    {
        std::filesystem::remove_all(FFolder);
        std::filesystem::create_directory(FFolder);
        FStore.Open(FFolder + "/store.db");
        if (aJournal && !FStore.OpenOutboxJournal())
            Finding("the outbox journal of a new store cannot be opened");
        daemon::TDaemonSettings settings;
        settings.ApiAddress = "127.0.0.1";
        settings.ApiToken = aToken;
        FApi = std::make_unique<TDaemonApi>(
            FStore, settings, FMetrics, [] {}, [] { return std::size_t{3}; });
    }
    ~TInterface()
    {
        FApi.reset();
        FStore.Close();
        std::error_code ec;
        std::filesystem::remove_all(FFolder, ec);
    }
    TDaemonApi& Api() { return *FApi; }
    TSqliteMessageStore& Store() { return FStore; }

private:
    std::string FFolder;  // the store and its journal
    TSqliteMessageStore FStore;
    daemon::TMetrics FMetrics;
    std::unique_ptr<TDaemonApi> FApi;
};

THttpRequest RequestOf(std::string_view aInput)
{
    std::string_view rest = aInput;
    THttpRequest request;
    request.Method = std::string(TakeUntil(rest, '\n'));
    std::string_view target = TakeUntil(rest, '\n');
    if (const std::size_t query = target.find('?'); query != std::string_view::npos) {
        std::string_view arguments = target.substr(query + 1);
        target = target.substr(0, query);
        while (!arguments.empty()) {
            std::string_view value = TakeUntil(arguments, '&');
            const std::string_view name = TakeUntil(value, '=');
            request.Query.emplace(std::string(name), std::string(value));
        }
    }
    request.Path = std::string(target);
    request.PeerAddress = "127.0.0.1";
    while (!rest.empty()) {
        std::string_view line = TakeUntil(rest, '\n');
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        std::string_view value = line;
        const std::string_view name = TakeUntil(value, ':');
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        request.Headers.emplace(std::string(name), std::string(value));
    }
    request.Body = std::string(rest);
    return request;
}

void Handle(std::string_view aInput)
{
    static std::unique_ptr<TInterface> open, guarded;
    static int rows = 0;
    if (!open || rows >= kRowsPerStore) {
        open.reset();
        guarded.reset();
        open = std::make_unique<TInterface>("open.db", "", false);
        guarded = std::make_unique<TInterface>("guarded.db", "t0ken", true);
        rows = 0;
    }
    const THttpRequest request = RequestOf(aInput);
    // The server answers a larger one 413 before the handler sees it.
    if (request.Body.size() > daemon::ApiMaxBody)
        return;
    TInterface& to = request.Headers.count("Authorization") ? *guarded : *open;

    THttpResponse answer;
    try {
        answer = to.Api().Handle(request);
    } catch (const std::exception& E) {
        Finding(std::string("the interface's handler raised: ") + E.what());
    }
    switch (answer.Status) {
    case 200:
    case 202:
    case 400:
    case 401:
    case 404:
    case 405:
    case 413:
    case 415: break;
    default: Finding("the interface answered " + std::to_string(answer.Status) + ": " + answer.Body);
    }
    if (request.Path == "/metrics" && answer.Status == 200)
        return;
    const nlohmann::json body = nlohmann::json::parse(answer.Body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        Finding("the interface's answer is not a JSON object: " + answer.Body);
    if (answer.Status != 202)
        return;
    ++rows;
    if (!body.contains("id") || !body["id"].is_number_integer())
        Finding("a submission was taken without its id: " + answer.Body);
    const auto row = to.Store().FindOutbox(body["id"].get<std::int64_t>());
    if (!row)
        Finding("a submission was taken and its row is not in the outbox: " + answer.Body);
    // One rule where a submission enters and where the outbox sends it.
    if (const std::string fault = CheckOutboxRow(*row); !fault.empty())
        Finding("the interface took a submission the outbox refuses: " + fault);
}

}  // namespace
}  // namespace sorvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    sorvik::fuzz::Handle(std::string_view(reinterpret_cast<const char*>(aData), aSize));
    return 0;
}
