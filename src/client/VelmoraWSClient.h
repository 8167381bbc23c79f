// The web-service client: the one component through which the program talks
// to the gateway. It owns the transports of the synchronous calls, the pull
// receivers while open in pull mode, and for its whole life the inbox, whose
// queue thread hands received messages to the application.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/HttpTransport.h"
#include "client/VelmoraWSError.h"
#include "connect/Connect.h"
#include "service/VelmoraWSPort.h"
#include "store/MessageStore.h"

namespace sorvik {

class Message;
class Request;
class TMessageStore;
class Response;
class TVelmoraWSClientThread;
class TVelmoraWSReceiverPool;
class TVelmoraWSPushWebApplication;
class TVelmoraWSPushWebModule;
class TVelmoraWSInbox;

// Parameter keys of the client.
inline constexpr const char* PARAM_BA_ID = "BA_ID";
inline constexpr const char* PARAM_RECEIVE_MODE = "RECEIVE_MODE";
inline constexpr const char* PARAM_PULL_SESSION_MAX = "PULL_SESSION_MAX";
inline constexpr const char* PARAM_PULL_SESSION_TIMESLOT = "PULL_SESSION_TIMESLOT";
inline constexpr const char* PARAM_PULL_SESSION_START_LIMIT = "PULL_SESSION_START_LIMIT";
inline constexpr const char* PARAM_PULL_RECEIVE_TIMEOUT = "PULL_RECEIVE_TIMEOUT";
inline constexpr const char* PARAM_PULL_REQUEST_TIMEOUT = "PULL_REQUEST_TIMEOUT";
inline constexpr const char* PARAM_PULL_SSL_METHOD = "PULL_SSL_METHOD";
inline constexpr const char* PARAM_PULL_SSL_CRT = "PULL_SSL_CRT";
inline constexpr const char* PARAM_PULL_SSL_KEY = "PULL_SSL_KEY";
inline constexpr const char* PARAM_PULL_SSL_ROOT_CRT = "PULL_SSL_ROOT_CRT";
inline constexpr const char* PARAM_PULL_SSL_VERIFY_MODE = "PULL_SSL_VERIFY_MODE";
inline constexpr const char* PARAM_PULL_SSL_VERIFY_DEPTH = "PULL_SSL_VERIFY_DEPTH";
inline constexpr const char* PARAM_PUSH_PORT = "PUSH_PORT";
inline constexpr const char* PARAM_PUSH_TARGET_NAMESPACE = "PUSH_TARGET_NAMESPACE";
// The addresses and networks whose pushes are served; empty: every address.
inline constexpr const char* PARAM_PUSH_ALLOW = "PUSH_ALLOW";
// Replaces the operator's gateway address (scheme, host and port).
inline constexpr const char* PARAM_GATEWAY_URL = "GATEWAY_URL";

// Texts of the client.
inline constexpr const char* SPullSessionMaxRange = "PULL_SESSION_MAX parameter does not in range [1..Max])";
inline constexpr const char* SNoAnswer = "The gateway sent no answer object to %s";
inline constexpr const char* SDoHTTPActivePolling = "DoHTTPActivePolling[%d]:";
inline constexpr const char* SParamCut = "%s=%s is out of range [%d..%d]: %d is used";

// Bounds of parameters whose extremes would exhaust the machine or wrap.
inline constexpr int MaxPullSessions = 64;
inline constexpr int MaxTimeoutSeconds = 24 * 60 * 60;

// Log channels: 1 received, 2 sent, 8 HTTP traffic, 0x20 start line or headers; 3 errors.
inline constexpr std::uint8_t chRequestHeader = 0x2A;
inline constexpr std::uint8_t chRequestBody = 0x0A;
inline constexpr std::uint8_t chResponseHeader = 0x29;
inline constexpr std::uint8_t chResponseBody = 0x09;
inline constexpr std::uint8_t chError = 3;
inline constexpr std::uint8_t chStatistics = 4;

enum TReceiveMode { rmNone = 0, rmPull = 1, rmPush = 2 };

// The client's own transports, by the port type called through each; the
// gateway manager's is set up and never called.
enum class TClientTransport : std::uint8_t { PPGw = 0, GatewayManager = 1, SimpleSmsGw = 2 };

// States of a pull receiver.
enum TWSState : std::uint8_t { wsIdle = 0, wsWaiting = 1, wsTimedWait = 2, wsLeadPolling = 3, wsExtraPolling = 4 };

// Which part of a long message a submission is, as the history records it.
struct TSubmissionPart {
    std::string PartsOf;  // the message id of the first part
    int Index = 0;        // from 1
    int Count = 0;
};

class TVelmoraWSClient;
// First offer of a received message, on the receiver's thread. The handler
// may take the message (reset or release it) or put another in its place.
using TVelmoraWSOnReceivedWSRequest = std::function<void(TVelmoraWSClient* Sender, TVelmoraWSClientThread* aThread,
                                                         std::unique_ptr<Message>& aMsg, bool& Handled)>;
// Processing of a queued message, on the queue thread.
using TVelmoraWSOnProcessWSRequest = std::function<void(TVelmoraWSClient* Sender, std::unique_ptr<Message>& aMsg)>;
// A notice of the push listener for the user ("OnSendAction", "INVOKED
// send"), on one of the listener's connection threads, several at once.
using TVelmoraWSOnPushNotice = std::function<void(TVelmoraWSClient* Sender, const std::string& aNotice)>;

class TVelmoraWSClient : public TLogConnection {
public:
    explicit TVelmoraWSClient(TComponent* aOwner = nullptr);
    ~TVelmoraWSClient() override;

    // ---- properties ----
    const std::vector<std::string>& Params() const { return FParams; }
    void SetParams(const std::vector<std::string>& aLines);
    ITrafficIntercept* ClientIntercepts() const { return FClientIntercepts; }
    void SetClientIntercepts(ITrafficIntercept* aIntercept);
    std::uint32_t ReceiverTimeout() const { return FReceiverTimeout.load(); }
    void SetReceiverTimeout(std::uint32_t aValue);
    // The message store the open work opens; no file name: no store, and
    // received items live only in memory between confirmation and processing.
    const TStoreSettings& StoreSettings() const { return FStoreSettings; }
    void SetStoreSettings(const TStoreSettings& aSettings);

    TVelmoraWSOnReceivedWSRequest OnReceivedWSRequest;
    TVelmoraWSOnProcessWSRequest OnProcessWSRequest;
    // Assigned while closed. Runs on a connection thread of the push
    // listener, concurrently with itself, and must not block: the request
    // is answered only after it returns, and closing the client waits for
    // the connection threads. A handler that shows the notice hands it to
    // its own thread. Whatever it raises is ignored.
    TVelmoraWSOnPushNotice OnPushNotice;
    // The link's health as the pull receivers see it, on a receiver's
    // thread: unreachable when a poll's transport fails while the link was
    // up or not yet known; reachable at the first poll that succeeds after
    // the start or after a failure.
    std::function<void(TVelmoraWSClient* Sender, bool aReachable, const std::string& aReason)> OnGatewayHealth;
    // What OnGatewayHealth last said since the receivers started: -1 nothing, 0 unreachable, 1 reachable.
    std::atomic<int> GatewayHealthShown{-1};

    // ---- parameters ----
    // The value of the first line whose name equals aKey, ignoring case; empty when missing.
    std::string ParamValue(const std::string& aKey) const;
    int ParamInt(const std::string& aKey, int aDefault) const;
    int ThreadParam(int aIndex, const std::string& aKey, int aDefault) const;
    int ReceiveMode() const;
    // The number of pull receivers, cut to [1..MaxPullSessions] above; 0 or
    // less (missing, malformed) stays as it is and fails the open.
    int PullSessionMax() const;
    // A timeout parameter in seconds, cut to [0..MaxTimeoutSeconds].
    int TimeoutSeconds(const std::string& aKey, int aDefault) const;
    // Gives a transport the read timeout of the call about to be made on it:
    // PULL_RECEIVE_TIMEOUT for a receive, PULL_REQUEST_TIMEOUT otherwise.
    // Connections are reused across kinds of call, so this is done at every
    // call and not only when a connection is made.
    void ApplyCallTimeout(THttpTransport& aTransport, bool aReceive) const;

    // ---- synchronous calls (each under CallLock) ----
    void Ping();
    // aMsg is a TextSms, BinarySms or Mms; the caller keeps it. Its baID and
    // msgID are set; fromNumber is as before when the call returns or raises.
    void Send(Request& aMsg);
    // The same with the message id the caller made and kept before (an
    // outbox row's, the same on every retry, so that the gateway can tell
    // a repeat).
    void SendAs(Request& aMsg, const std::string& aMsgID);
    // Send of one part of a long message, recorded as part aPart.Index of
    // aPart.Count of the message whose first part has the id aPart.PartsOf
    // (empty for the first part itself: its own id).
    void Send(Request& aMsg, const TSubmissionPart& aPart);
    // The reference that ties the parts of the next long message from
    // aAccount to aTo together: the store's counter per destination, in
    // memory without a store.
    std::uint8_t NextConcatReference(const std::string& aAccount, const std::string& aTo);
    // SendAs on a transport of the caller's own (one of the outbox's
    // sessions, set up by SetupTransport), outside CallLock: several such
    // calls run at once, each on its own connection, beside the synchronous
    // calls. BreakCalls does not reach it; the caller cancels its transport.
    // With aHistory, the submission is recorded there (a connection of the
    // caller's own to the same store) rather than in the client's; with
    // aPart, as that part of a long message.
    void SendOn(THttpTransport& aTransport, Request& aMsg, const std::string& aMsgID, TMessageStore* aHistory = nullptr,
                const TSubmissionPart* aPart = nullptr);
    // The gateway's acceptance ("ISUC_..."), which is the message's id there.
    std::string SimpleSend(const std::string& aText, const std::string& aToNumber, const std::string& aFromSuffix,
                           double aValidity, std::uint8_t aPriority, bool aIntruder);
    // Fetches one item. With aConfirm (the manual receive), it is stored
    // and marked handled (its caller shows it), then confirmed, so the
    // gateway does not hand it out again; without (a peek), nothing is
    // stored or confirmed and the gateway keeps it.
    std::unique_ptr<Message> Receive(bool aConfirm = true);
    // Thread-safe, for an interrupt that ends the session: breaks the
    // synchronous call in flight at once (it fails with ETransportCancelled)
    // and makes every later synchronous call fail the same way until the
    // client is closed. The receivers are left alone; closing stops them.
    void BreakCalls();
    // How many times calls were broken; a handler that saw the count change
    // did not end its work.
    std::uint64_t BreakCount() const { return FBreakCount.load(); }

    // ---- used by the receivers ----
    std::unique_ptr<Message> ReceiveMessage(THttpTransport& aTransport);
    void ConfirmMessage(THttpTransport& aTransport, const std::string& aRefBaID, const std::string& aRefMsgID);
    static std::pair<std::string, std::string> ConfirmIds(const Message* aMsg);
    // Wakes at most one sleeping pull receiver (see TVelmoraWSReceiverPool).
    bool WakeReceiver(bool aForce);
    // Gives the answer to an EVelmoraWSError unless its type is exactly ResponseTypeSuccess.
    void CheckResponse(const std::string& aOperation, std::unique_ptr<Response>& aAnswer);
    void SetupTransport(THttpTransport& aTransport);
    // Accepts a certificate of the gateway's chain inside its validity window, both ends included.
    static bool VerifyPeer(const TPeerCertificate& aCertificate);

    // A new message identifier: the log stamp, ":" and RandomSuffix(18).
    static std::string NewMessageID();
    static std::string RandomSuffix(int aLength);

    // Read-only views for tests and the application, on the thread that
    // opens and closes the client.
    std::size_t ReceiverCount() const;
    // The push listener while open in push mode, else null.
    TVelmoraWSPushWebApplication* PushApplication() const { return FPushApplication.get(); }
    // The port the push listener listens on (the one the system chose for
    // port 0); 0 when there is no listener.
    std::uint16_t PushPort() const;
    bool HasTransports() const { return FTransports[0] != nullptr; }
    // The received items' way and the sent history, for the client's life.
    TVelmoraWSInbox& Inbox() const { return *FInbox; }
    // Transports numbered 1 to 3 in TClientTransport order.
    THttpTransport* Transport(int aNumber) const { return FTransports.at(static_cast<std::size_t>(aNumber - 1)).get(); }

protected:
    void DoOpen() override;
    void DoAfterOpen() override;
    void DoClose() override;
    virtual void DoReceivedWSRequest(TVelmoraWSClientThread* aThread, std::unique_ptr<Message>& aMsg, bool& Handled);
    virtual void DoProcessWSRequest(std::unique_ptr<Message>& aMsg);
    virtual void DoPushNotice(const std::string& aNotice);

private:
    friend class TVelmoraWSInbox;
    friend class TVelmoraWSPushWebModule;

    // The endpoint of a port: on GATEWAY_URL when set, else the operator's.
    std::string PortAddress(TGatewayPort aPort) const;
    void TransportConnected(THttpTransport& aTransport);
    // SendAs, the submission recorded as aPart when it is one.
    void SendRecorded(Request& aMsg, const std::string& aMsgID, const TSubmissionPart* aPart);
    void TransportTrace(bool aIncoming, bool aHeader, std::istream& aStream);
    // Breaks a synchronous call in flight, waits for it to end, then
    // releases the transports.
    void ReleaseTransports();
    // The transport of a synchronous call; with CallLock held. A call that
    // passed CheckActive just before a close finds none and fails as a call
    // on a closed client does.
    THttpTransport& CallTransport(TClientTransport aTransport);
    // Logs, on the error channel, a stored value that was cut to its bounds.
    void LogCutParam(const char* aKey, int aLow, int aHigh, int aUsed);
    void LogStatistics(const TVelmoraWSClientThread& aThread);

    std::vector<std::string> FParams;                // written only while closed
    ITrafficIntercept* FClientIntercepts = nullptr;  // not owned; written only while closed
    std::atomic<std::uint32_t> FReceiverTimeout{0};
    TStoreSettings FStoreSettings;  // written only while closed

    std::atomic<std::uint64_t> FBreakCount{0};

    // Written by the open and close work holding both FCallLock and
    // FTransportLock; read by the synchronous calls under FCallLock, and by
    // BreakCalls and the close work under FTransportLock (to cancel).
    std::array<std::unique_ptr<THttpTransport>, 3> FTransports;
    bool FIsReceiveCall = false;  // guarded by CallLock

    std::mutex FCallLock;       // one synchronous call at a time, network time included
    std::mutex FTransportLock;  // innermost, after FCallLock; never held across I/O

    // The pull receivers, for the client's whole life; empty while closed
    // or open in another mode. Started and stopped by the open and close work.
    std::unique_ptr<TVelmoraWSReceiverPool> FReceivers;

    // The push listener while open in push mode; made by the open work and
    // released by the close work, both on the thread that opens and closes.
    std::unique_ptr<TVelmoraWSPushWebApplication> FPushApplication;

    // The received items' way, with its queue thread; for the client's
    // whole life. Its store is opened and closed with the client.
    std::unique_ptr<TVelmoraWSInbox> FInbox;
};

}  // namespace sorvik
