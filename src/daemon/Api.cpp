#include "daemon/Api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "connect/TextHelpers.h"
#include "daemon/ApiAnswer.h"
#include "daemon/ApiSubmission.h"
#include "daemon/Metrics.h"
#include "store/MessageStore.h"

namespace sorvik::daemon {

namespace {

constexpr const char* SApiFailed = "the request failed on this side; the service's log has the reason";

}  // namespace

bool SameToken(const std::string& aGiven, const std::string& aExpected)
{
    // Every byte of the longer one is looked at, whatever differs where.
    const std::size_t n = std::max(aGiven.size(), aExpected.size());
    // A length difference has to count by itself: past its end the shorter one is read as zeros,
    // so a token with a zero byte added would otherwise compare equal.
    unsigned char diff = aGiven.size() == aExpected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < aGiven.size() ? static_cast<unsigned char>(aGiven[i]) : 0;
        const unsigned char b = i < aExpected.size() ? static_cast<unsigned char>(aExpected[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    // An empty expected token matches nothing, not even an empty given one.
    return diff == 0 && !aExpected.empty();
}

// The text must be a numeric address; a host name such as "localhost" parses as neither family and
// gives false.
bool IsLoopback(const std::string& aAddress)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, aAddress.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, aAddress.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

TDaemonApi::TDaemonApi(TMessageStore& aStore, const TDaemonSettings& aSettings, TMetrics& aMetrics,
                       std::function<void()> aQueued, std::function<std::size_t()> aUnhandled)
    : FStore(aStore),
      FSettings(aSettings),
      FMetrics(aMetrics),
      FQueued(std::move(aQueued)),
      FUnhandled(std::move(aUnhandled)),
      FAllow(TCallbackAllow::Parse(aSettings.CallbackAllow))
{
    FServer.OnRequest = [this](const THttpRequest& aRequest) { return Handle(aRequest); };
}

TDaemonApi::~TDaemonApi()
{
    Stop();
}

void TDaemonApi::Start()
{
    // Checked before the server is touched, so a refused setting never opens the port.
    if (FSettings.ApiToken.empty() && !IsLoopback(FSettings.ApiAddress))
        throw EDaemonSettingsError(std::string(keys::ApiListen) + "=" + FSettings.ApiAddress +
                                   ": without ApiToken or ApiTokenFile the interface serves loopback only");
    FServer.SetBindAddress(FSettings.ApiAddress);
    FServer.SetPort(static_cast<std::uint16_t>(FSettings.ApiPort));
    FServer.SetMaxBodySize(ApiMaxBody);
    FServer.SetHeaderTimeoutSec(ApiHeaderTimeoutSec);
    FServer.SetRequestTimeoutSec(ApiRequestTimeoutSec);
    FServer.SetConnectionLimit(ApiConnections);
    FServer.SetPerAddressLimit(ApiConnectionsPerAddress);
    FServer.SetEvictWaiting(true);
    FServer.Start();
}

void TDaemonApi::Stop()
{
    FServer.Stop();
}

THttpResponse TDaemonApi::Handle(const THttpRequest& aRequest)
{
    // A failure's text may name the store's files or its server: it goes
    // to the log, the client learns only that it failed.
    try {
        return Route(aRequest);
    } catch (const std::exception& E) {
        Failed(aRequest.Method + " " + aRequest.Path.substr(0, 64) + ": " + E.what());
    } catch (...) {
        Failed(aRequest.Method + " " + aRequest.Path.substr(0, 64) + ": an unknown failure");
    }
    ++FMetrics.ApiRejected;
    return TApiAnswer::Error(500, SApiFailed);
}

void TDaemonApi::Failed(const std::string& aDetail) const
{
    if (OnFailure)
        OnFailure("HTTP interface: " + aDetail);
    else
        std::cerr << "HTTP interface: " << aDetail << std::endl;
}

THttpResponse TDaemonApi::Route(const THttpRequest& aRequest)
{
    const std::string& path = aRequest.Path;
    if (path == "/health") {
        if (aRequest.Method != "GET" && aRequest.Method != "HEAD")
            return TApiAnswer::Error(405, "GET only");
        return TApiAnswer::Json(200, {{"status", "ok"}});
    }
    if (path != "/messages" && path.rfind("/messages/", 0) != 0 && path != "/metrics") {
        ++FMetrics.ApiRejected;
        return TApiAnswer::Error(404, "no such resource");
    }
    if (!FSettings.ApiToken.empty()) {
        const std::string auth = aRequest.Header("Authorization");
        const std::string scheme = "Bearer ";
        const bool bearer = auth.size() > scheme.size() && SameText(auth.substr(0, scheme.size()), scheme);
        if (!bearer || !SameToken(auth.substr(scheme.size()), FSettings.ApiToken)) {
            ++FMetrics.ApiRejected;
            THttpResponse r = TApiAnswer::Error(401, "a valid bearer token is needed");
            r.Headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
    }
    if (path == "/metrics")
        return aRequest.Method == "GET" ? Metrics() : TApiAnswer::Error(405, "GET only");
    if (path == "/messages") {
        if (aRequest.Method != "POST") {
            ++FMetrics.ApiRejected;
            return TApiAnswer::Error(405, "POST only");
        }
        return Submit(aRequest);
    }
    if (aRequest.Method != "GET")
        return TApiAnswer::Error(405, "GET only");
    return Show(path.substr(std::strlen("/messages/")));
}

THttpResponse TDaemonApi::Submit(const THttpRequest& aRequest)
{
    const std::string type = aRequest.Header("Content-Type");
    const std::string mediaType = type.substr(0, type.find(';'));
    if (!TApiSubmission::Readable(mediaType)) {
        ++FMetrics.ApiRejected;
        return TApiAnswer::Error(415, "application/json or application/x-www-form-urlencoded");
    }
    TOutboxMessage row;
    try {
        row = TApiSubmission::Read(mediaType, aRequest.Body, FSettings.MaxParts);
    } catch (const EBadSubmission& E) {
        ++FMetrics.ApiRejected;
        return TApiAnswer::Error(400, E.what());
    }
    if (!row.Callback.empty())
        if (const std::string refusal = FAllow.Refusal(row.Callback); !refusal.empty()) {
            ++FMetrics.ApiRejected;
            return TApiAnswer::Error(400, "\"callback\": " + refusal);
        }
    // Submissions under way on other connections share the transaction
    // (the store groups them), unless the store journals its outbox.
    const std::int64_t id = FStore.Enqueue({row}).at(0);
    ++FMetrics.ApiSubmissions;
    if (FQueued)
        FQueued();
    THttpResponse r = TApiAnswer::Json(202, {{"id", id}, {"state", "queued"}});
    r.Headers.emplace_back("Location", "/messages/" + std::to_string(id));
    return r;
}

THttpResponse TDaemonApi::Show(const std::string& aId)
{
    // Digits alone, no sign, no leading zero, within the ids' range: any
    // other spelling names no row rather than the row its digits start.
    if (aId.empty() || aId.size() > 18 || aId[0] == '0' || aId.find_first_not_of("0123456789") != std::string::npos)
        return TApiAnswer::Error(404, "no such message");
    const std::optional<TOutboxMessage> row = FStore.FindOutbox(std::stoll(aId));
    if (!row)
        return TApiAnswer::Error(404, "no such message");
    nlohmann::json body = TApiAnswer::Row(*row, FStore.OutboxEvents(row->Id));
    if (!row->MsgID.empty())
        if (const auto sub = FStore.FindSubmission(row->Account, row->MsgID); sub && sub->HasReport)
            body["report"] = nlohmann::json{{"type", sub->ReportType},
                                            {"code", sub->ReportCode},
                                            {"description", sub->ReportDescription},
                                            {"at", TApiAnswer::Time(sub->ReportAt)}};
    return TApiAnswer::Json(200, body);
}

THttpResponse TDaemonApi::Metrics()
{
    const TOutboxCounts n = FStore.CountOutbox();
    std::string text;
    auto metric = [&text](const char* aName, const char* aType, const char* aHelp) {
        text += std::string("# HELP ") + aName + " " + aHelp + "\n# TYPE " + aName + " " + aType + "\n";
    };
    auto value = [&text](const std::string& aSeries, std::uint64_t aValue) {
        text += aSeries + " " + std::to_string(aValue) + "\n";
    };
    metric("sorvik_outbox_rows", "gauge", "Rows of the outbox by state.");
    value("sorvik_outbox_rows{state=\"queued\"}", static_cast<std::uint64_t>(n.Queued));
    value("sorvik_outbox_rows{state=\"sending\"}", static_cast<std::uint64_t>(n.Sending));
    value("sorvik_outbox_rows{state=\"accepted\"}", static_cast<std::uint64_t>(n.Accepted));
    value("sorvik_outbox_rows{state=\"refused\"}", static_cast<std::uint64_t>(n.Refused));
    value("sorvik_outbox_rows{state=\"failed\"}", static_cast<std::uint64_t>(n.Failed));
    metric("sorvik_outbox_attempts_total", "counter", "Submission attempts from the outbox since the start.");
    value("sorvik_outbox_attempts_total{result=\"accepted\"}", FMetrics.Accepted);
    value("sorvik_outbox_attempts_total{result=\"refused\"}", FMetrics.Refused);
    value("sorvik_outbox_attempts_total{result=\"retried\"}", FMetrics.Retried);
    value("sorvik_outbox_attempts_total{result=\"failed\"}", FMetrics.Failed);
    metric("sorvik_api_submissions_total", "counter", "Messages queued through the HTTP interface.");
    value("sorvik_api_submissions_total", FMetrics.ApiSubmissions);
    metric("sorvik_api_rejected_total", "counter", "Requests of the HTTP interface answered with an error.");
    value("sorvik_api_rejected_total", FMetrics.ApiRejected);
    metric("sorvik_received_total", "counter", "Received items handed to the handler.");
    value("sorvik_received_total{kind=\"message\"}", FMetrics.ReceivedMessages);
    value("sorvik_received_total{kind=\"report\"}", FMetrics.ReceivedReports);
    metric("sorvik_handler_runs_total", "counter", "Programs started for received items.");
    value("sorvik_handler_runs_total", FMetrics.HandlerRuns);
    metric("sorvik_handler_failures_total", "counter", "Program runs that did not end with exit code 0.");
    value("sorvik_handler_failures_total", FMetrics.HandlerFailures);
    metric("sorvik_inbox_unhandled", "gauge", "Received items confirmed and not yet handled.");
    value("sorvik_inbox_unhandled", FUnhandled ? FUnhandled() : 0);
    text += PostMetricsText(FMetrics, static_cast<std::int64_t>(std::time(nullptr)));
    const auto oldest = FStore.OldestPendingCallback();
    text += CallbackMetricsText(
        FMetrics,
        oldest ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *oldest).count()
               : 0);
    THttpResponse r;
    r.Status = 200;
    r.Headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    r.Body = std::move(text);
    return r;
}

}  // namespace sorvik::daemon
