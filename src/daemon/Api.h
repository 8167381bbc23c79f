// The service's HTTP interface (ApiListen, off by default), on the
// project's HTTP server:
//   POST /messages      form or JSON: to, text or hex, udh, from, validity,
//                       priority, report, pid, immediate; 202 and the row's
//                       outbox id; 400 naming the field that breaks the
//                       rule of service/SmsInput.h, or a field given twice
//   GET  /messages/ID   the row's state and history
//   GET  /health        200 while the service runs; needs no token
//   GET  /metrics       counters and queue lengths in the text format that
//                       monitoring systems scrape
// Everything but /health needs "Authorization: Bearer TOKEN". Without a
// token the interface serves loopback only: another address is refused at
// the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client/HttpServer.h"
#include "daemon/CallbackAllow.h"
#include "daemon/DaemonSettings.h"
#include "store/Outbox.h"

namespace sorvik {
class TMessageStore;
}  // namespace sorvik

namespace sorvik::daemon {

struct TMetrics;

// Limits of a request: the whole of it, header and body.
inline constexpr std::size_t ApiMaxBody = 16 * 1024;
inline constexpr unsigned ApiHeaderTimeoutSec = 10;
inline constexpr unsigned ApiRequestTimeoutSec = 20;
inline constexpr unsigned ApiConnections = 64;
inline constexpr unsigned ApiConnectionsPerAddress = 16;

// Compares a token in a time that does not depend on where they differ.
bool SameToken(const std::string& aGiven, const std::string& aExpected);

// Whether a numeric address is a loopback address.
bool IsLoopback(const std::string& aAddress);

class TDaemonApi {
public:
    // aQueued: rows were queued (wakes the sender). aUnhandled: received
    // items not yet handled, for the metrics.
    TDaemonApi(TMessageStore& aStore, const TDaemonSettings& aSettings, TMetrics& aMetrics,
               std::function<void()> aQueued, std::function<std::size_t()> aUnhandled);
    ~TDaemonApi();

    // Raises EDaemonSettingsError for a non-loopback address without a
    // token, EListenError when the port cannot be had.
    void Start();
    void Stop();
    std::uint16_t Port() const { return FServer.Port(); }

    // Any request: a failure on this side is logged (OnFailure) and
    // answered 500 with a text that names no file, path or server.
    THttpResponse Handle(const THttpRequest& aRequest);

    // Where the detail of a failure goes (the service's log); standard
    // error when not set. Set before Start.
    std::function<void(const std::string& aText)> OnFailure;

private:
    THttpResponse Route(const THttpRequest& aRequest);
    void Failed(const std::string& aDetail) const;
    THttpResponse Submit(const THttpRequest& aRequest);
    THttpResponse Show(const std::string& aId);
    THttpResponse Metrics();

    TMessageStore& FStore;
    const TDaemonSettings FSettings;
    TMetrics& FMetrics;
    std::function<void()> FQueued;
    std::function<std::size_t()> FUnhandled;
    const TCallbackAllow FAllow;  // where a submission's callback may go
    THttpServer FServer;          // last: its threads call the members above
};

}  // namespace sorvik::daemon
