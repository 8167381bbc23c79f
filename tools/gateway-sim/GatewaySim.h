// The gateway simulator: serves the gateway's PPGw and SimpleSmsGw ports over
// HTTP or HTTPS on loopback, with per-account queues, latency and faults, and
// a JSON control interface on a second loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "GatewayPush.h"
#include "GatewayState.h"
#include "client/HttpServer.h"

namespace sorvik::sim {

// The container of one queued item, as the gateway hands it out (by a
// receive or a push).
std::unique_ptr<MessageContainer> ContainerOf(const std::string& aAccount, const TQueuedItem& aItem);

class TGatewaySim {
public:
    struct TOptions {
        std::string BindAddress = "127.0.0.1";
        std::uint16_t Port = 0;         // 0: chosen by the system
        std::uint16_t ControlPort = 0;  // 0: chosen by the system
        std::string CertFile, KeyFile;  // both set: HTTPS
        std::string ClientCaFile;       // set: a client certificate from this CA is demanded
        bool CloseConnections = false;  // answer every call with "Connection: close"
        TGatewayState::TConfig Config;
    };

    explicit TGatewaySim(TOptions aOptions);
    ~TGatewaySim();
    TGatewaySim(const TGatewaySim&) = delete;
    TGatewaySim& operator=(const TGatewaySim&) = delete;

    void Start();
    void Stop();

    std::uint16_t Port() const { return FGateway.Port(); }
    std::uint16_t ControlPort() const { return FControl.Port(); }
    // "http://127.0.0.1:PORT" or "https://...": the value of the client's GATEWAY_URL.
    std::string BaseURL() const;
    TGatewayState& State() { return FState; }

    // Refused connections: the gateway's listener stops accepting until told otherwise.
    void SetRefusing(bool aRefusing);

    // Switches an account to push delivery to aUrl (the client's push
    // listener, e.g. "http://127.0.0.1:8090/soap/PushPPGw"), or back to
    // pull only with an empty aUrl. A failed push is made again after
    // aRetryDelay.
    void SetPushTarget(const std::string& aAccount, const std::string& aUrl,
                       std::chrono::milliseconds aRetryDelay = std::chrono::milliseconds(1000));

    // The two request handlers, public for tests that skip HTTP.
    THttpResponse HandleGateway(const THttpRequest& aRequest);
    THttpResponse HandleControl(const THttpRequest& aRequest);

private:
    THttpResponse Answer(const std::string& aAccount, const std::string& aOperation, const std::string& aBody);
    THttpResponse ControlCommand(const std::string& aCommand, const std::string& aBody);

    TOptions FOptions;
    TGatewayState FState;
    THttpServer FGateway;
    THttpServer FControl;
    std::mutex FRefuseLock;                                           // orders SetRefusing calls
    bool FRefusing = false;                                           // guarded by FRefuseLock
    std::mutex FPushLock;                                             // orders SetPushTarget and Stop
    std::map<std::string, std::unique_ptr<TGatewayPusher>> FPushers;  // guarded by FPushLock
};

}  // namespace sorvik::sim
