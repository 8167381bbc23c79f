#include "client/VelmoraWSClient.h"

#include <algorithm>

#include "client/VelmoraWSClientThread.h"
#include "client/VelmoraWSInbox.h"
#include "client/VelmoraWSPush.h"
#include "client/VelmoraWSReceiverPool.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SoapCodec.h"
#include "service/SoapTexts.h"
#include "service/SoapXml.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {
// Names of the three transports, in TClientTransport order.
constexpr const char* kTransportNames[3] = {"HTTP_PPGw", "HTTP_GatewayManager", "HTTP_SimpleSmsGtw"};
}  // namespace

TVelmoraWSClient::TVelmoraWSClient(TComponent* aOwner) : TLogConnection(aOwner)
{
    InitXmlParser();  // before any thread of ours can touch the codec
    FReceivers = std::make_unique<TVelmoraWSReceiverPool>(*this);
    FInbox = std::make_unique<TVelmoraWSInbox>(*this);
}

TVelmoraWSClient::~TVelmoraWSClient()
{
    // Close first, while the lists and locks exist: what is queued is
    // settled there (stored, or handed on while the link works).
    CloseForDestroy();
    FInbox.reset();
}

void TVelmoraWSClient::SetParams(const std::vector<std::string>& aLines)
{
    CheckInactive();
    FParams = aLines;
}

void TVelmoraWSClient::SetClientIntercepts(ITrafficIntercept* aIntercept)
{
    CheckInactive();
    FClientIntercepts = aIntercept;
}

void TVelmoraWSClient::SetStoreSettings(const TStoreSettings& aSettings)
{
    CheckInactive();
    FStoreSettings = aSettings;
}

void TVelmoraWSClient::SetReceiverTimeout(std::uint32_t aValue)
{
    FReceiverTimeout.store(aValue == 0 ? INFINITE : aValue);
}

std::string TVelmoraWSClient::ParamValue(const std::string& aKey) const
{
    for (const std::string& line : FParams) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (SameText(std::string_view(line).substr(0, eq), aKey))
            return line.substr(eq + 1);
    }
    return {};
}

int TVelmoraWSClient::ParamInt(const std::string& aKey, int aDefault) const
{
    return StrToIntDef(ParamValue(aKey), aDefault);
}

int TVelmoraWSClient::ThreadParam(int aIndex, const std::string& aKey, int aDefault) const
{
    int value = ParamInt(aKey, aDefault);
    for (int i = 1; i <= aIndex; ++i)
        value = ParamInt(aKey + "_" + std::to_string(i), value);
    return value;
}

int TVelmoraWSClient::ReceiveMode() const
{
    return ParamInt(PARAM_RECEIVE_MODE, rmNone);
}

int TVelmoraWSClient::PullSessionMax() const
{
    return std::min(ParamInt(PARAM_PULL_SESSION_MAX, 0), MaxPullSessions);
}

int TVelmoraWSClient::TimeoutSeconds(const std::string& aKey, int aDefault) const
{
    return std::clamp(ParamInt(aKey, aDefault), 0, MaxTimeoutSeconds);
}

void TVelmoraWSClient::ApplyCallTimeout(THttpTransport& aTransport, bool aReceive) const
{
    const char* key = aReceive ? PARAM_PULL_RECEIVE_TIMEOUT : PARAM_PULL_REQUEST_TIMEOUT;
    const int seconds = TimeoutSeconds(key, static_cast<int>(aTransport.ReadTimeout() / 1000));
    aTransport.SetReadTimeout(static_cast<std::uint32_t>(seconds) * 1000u);
}

void TVelmoraWSClient::LogCutParam(const char* aKey, int aLow, int aHigh, int aUsed)
{
    Log(chError, FormatText(SParamCut, {aKey, ParamValue(aKey), aLow, aHigh, aUsed}));
}

std::string TVelmoraWSClient::PortAddress(TGatewayPort aPort) const
{
    return DefaultEndpoint(aPort, ParamValue(PARAM_GATEWAY_URL));
}

// ---- open and close ----

void TVelmoraWSClient::DoOpen()
{
    if (IsDesigning())
        return;
    const int mode = ReceiveMode();
    const bool handler = static_cast<bool>(OnProcessWSRequest);
    // Before any receiver or listener starts: what a run left unhandled
    // comes first.
    FInbox->Open(FStoreSettings, mode == rmPull || mode == rmPush || handler, handler);
    for (std::size_t i = 0; i < FTransports.size(); ++i) {
        auto transport = std::make_unique<THttpTransport>(kTransportNames[i]);
        SetupTransport(*transport);
        transport->OnConnected = [this](THttpTransport& t) { TransportConnected(t); };
        // A call that began before a close may still wait for CallLock.
        std::scoped_lock lock(FCallLock, FTransportLock);
        FTransports[i] = std::move(transport);
    }
    for (const char* key : {PARAM_PULL_RECEIVE_TIMEOUT, PARAM_PULL_REQUEST_TIMEOUT}) {
        const int stored = ParamInt(key, 0);
        if (stored != TimeoutSeconds(key, 0))
            LogCutParam(key, 0, MaxTimeoutSeconds, TimeoutSeconds(key, 0));
    }
    if (mode == rmPull) {
        const int n = PullSessionMax();
        if (n <= 0)
            throw EVelmoraWSError(SPullSessionMaxRange);
        if (n != ParamInt(PARAM_PULL_SESSION_MAX, 0))
            LogCutParam(PARAM_PULL_SESSION_MAX, 1, MaxPullSessions, n);
        FReceivers->Start(n);
    } else if (mode == rmPush) {
        auto application = std::make_unique<TVelmoraWSPushWebApplication>(*this);
        application->Start();
        FPushApplication = std::move(application);
    }
}

void TVelmoraWSClient::DoAfterOpen()
{
    // Only a client whose open has completed hands items on: a handler's
    // reply needs the link.
    FInbox->Start();
    TLogConnection::DoAfterOpen();
}

void TVelmoraWSClient::DoClose()
{
    if (IsDesigning())
        return;
    FReceivers->Stop([this](const TVelmoraWSClientThread& aReceiver) { LogStatistics(aReceiver); });
    // Stops accepting and waits for the connection threads: a push being
    // handled is stored and answered before the listener is gone.
    FPushApplication.reset();
    // Nothing new arrives now; the item in hand ends while the link works.
    FInbox->Stop();
    ReleaseTransports();
    FInbox->Close();
}

void TVelmoraWSClient::DoReceivedWSRequest(TVelmoraWSClientThread* aThread, std::unique_ptr<Message>& aMsg,
                                           bool& Handled)
{
    if (OnReceivedWSRequest)
        OnReceivedWSRequest(this, aThread, aMsg, Handled);
}

void TVelmoraWSClient::DoProcessWSRequest(std::unique_ptr<Message>& aMsg)
{
    if (OnProcessWSRequest)
        OnProcessWSRequest(this, aMsg);
}

std::uint16_t TVelmoraWSClient::PushPort() const
{
    return FPushApplication ? FPushApplication->Port() : 0;
}

void TVelmoraWSClient::DoPushNotice(const std::string& aNotice)
{
    if (!OnPushNotice)
        return;
    try {
        OnPushNotice(this, aNotice);
    } catch (...) {
        // A notice is for the user; it never fails the request it came with.
    }
}

void TVelmoraWSClient::ReleaseTransports()
{
    // The queue thread's handler may be inside a call (an automatic reply):
    // break it, and let it end before its transport goes.
    BreakCalls();
    std::array<std::unique_ptr<THttpTransport>, 3> released;
    {
        std::scoped_lock lock(FCallLock, FTransportLock);
        released = std::move(FTransports);
        for (auto& transport : FTransports)
            transport.reset();
    }
}

THttpTransport& TVelmoraWSClient::CallTransport(TClientTransport aTransport)
{
    THttpTransport* transport = FTransports[static_cast<std::size_t>(aTransport)].get();
    if (!transport)
        RaiseConnectError(SConnectionInactive);
    return *transport;
}

bool TVelmoraWSClient::WakeReceiver(bool aForce)
{
    CheckActive();
    return FReceivers->Wake(aForce);
}

std::size_t TVelmoraWSClient::ReceiverCount() const
{
    return FReceivers->Count();
}

void TVelmoraWSClient::LogStatistics(const TVelmoraWSClientThread& aThread)
{
    Log(chStatistics, aThread.StatisticsCounters());
    Log(chStatistics, aThread.StatisticsRatios());
}

// ---- transports ----

void TVelmoraWSClient::SetupTransport(THttpTransport& aTransport)
{
    TTlsOptions tls;
    tls.Method = ParamInt(PARAM_PULL_SSL_METHOD, 0);
    if (tls.Method != 0) {
        tls.CertFile = ParamValue(PARAM_PULL_SSL_CRT);
        tls.KeyFile = ParamValue(PARAM_PULL_SSL_KEY);
        tls.RootCertFile = ParamValue(PARAM_PULL_SSL_ROOT_CRT);
        tls.VerifyMode = ParamInt(PARAM_PULL_SSL_VERIFY_MODE, 0);
        tls.VerifyDepth = ParamInt(PARAM_PULL_SSL_VERIFY_DEPTH, 2);
    }
    aTransport.SetTls(tls);
    aTransport.OnVerifyPeer = [](const TPeerCertificate& aCertificate) { return VerifyPeer(aCertificate); };
    aTransport.SetIntercept(FClientIntercepts);
    aTransport.OnTrace = [this](bool aIncoming, bool aHeader, std::istream& aStream) {
        TransportTrace(aIncoming, aHeader, aStream);
    };
    // A trace that nobody would see is not built: whole documents are
    // copied for it, on every call.
    aTransport.OnTraceWanted = [this] { return !LogDiscarded(); };
}

bool TVelmoraWSClient::VerifyPeer(const TPeerCertificate& aCertificate)
{
    const TDateTime now = std::chrono::system_clock::now();
    return now >= aCertificate.NotBefore && now <= aCertificate.NotAfter;
}

void TVelmoraWSClient::TransportConnected(THttpTransport& aTransport)
{
    // Runs inside a synchronous call, so FIsReceiveCall belongs to it.
    ApplyCallTimeout(aTransport, FIsReceiveCall);
}

void TVelmoraWSClient::TransportTrace(bool aIncoming, bool aHeader, std::istream& aStream)
{
    const std::uint8_t channel = static_cast<std::uint8_t>((aIncoming ? 1 : 2) + (aHeader ? 0x20 : 0) + 8);
    std::string text;
    ReadStreamString(aStream, text);
    Log(channel, text);
}

void TVelmoraWSClient::CheckResponse(const std::string& aOperation, std::unique_ptr<Response>& aAnswer)
{
    // A SOAP answer without a return value must fail the call too.
    if (!aAnswer)
        throw EVelmoraWSError(aOperation, FormatText(SNoAnswer, {aOperation}));
    if (aAnswer->type_ == ResponseTypeSuccess)
        return;
    throw EVelmoraWSError(aOperation, std::move(aAnswer));
}

void TVelmoraWSClient::BreakCalls()
{
    ++FBreakCount;
    std::lock_guard<std::mutex> lock(FTransportLock);
    for (auto& transport : FTransports)
        if (transport)
            transport->Cancel();
}

// ---- ping ----

void TVelmoraWSClient::Ping()
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FCallLock);
    FIsReceiveCall = false;
    THttpTransport& transport = CallTransport(TClientTransport::PPGw);
    ApplyCallTimeout(transport, false);
    auto port = GetPPGw(PortAddress(TGatewayPort::PPGw), &transport);
    std::unique_ptr<Response> answer = port->ping(ParamValue(PARAM_BA_ID));
    CheckResponse("ping", answer);
}

}  // namespace sorvik
