// The data module: the application's non-visual heart. It owns the
// web-service client and the two loggers that feed the window's log views
// and the log files, loads the settings file into them at every connection,
// shows what the client's receivers fetch, answers a received keyword
// automatically, and keeps the status bar's account and time connected.
//
// Created on the main thread before the main window and destroyed after it.
// The window reaches it directly; it reaches the window only through
// ISorvikView, which the window attaches while it exists.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "connect/Component.h"

class QTimer;

namespace sorvik {

class Message;
class Sms;
class TConnection;
class TFileTermLogger;
class TVelmoraWSClient;
class TMessageStore;

// Texts of the data module.
inline constexpr const char* SAppTitle = "Velmora Sorvik";
inline constexpr const char* SConnectingAs = "Connecting as BA-ID: \"%s\"";
inline constexpr const char* SConnected = "Connected: receive mode: \"%s\"";
inline constexpr const char* SDisconnected = "Disconnected";
inline constexpr const char* SAutoReply = "Auto-reply: \"%s\"";
inline constexpr const char* SFailed = "Failed";
inline constexpr const char* SReconnectIn = "Reconnect in %d s";
inline constexpr const char* SEmptyBaId = "BA-ID is empty: enter the account in Setup";
inline constexpr const char* SGatewayUnreachable = "Gateway unreachable: %s";
inline constexpr const char* SGatewayReachable = "Gateway reachable again";
inline constexpr const char* SUnreachableSince = "gateway unreachable since %s: %s";
inline constexpr const char* SCannotWriteLog = "Cannot write the log file \"%s\": %s";

// Names of the client's receive modes 0, 1 and 2.
inline constexpr std::array<const char*, 3> ReceiveModeNames = {"manual", "pull", "push"};
// The name shown for a receive mode; a mode outside the table is shown by
// its number, since the client then receives as in mode 0.
std::string ReceiveModeName(int aMode);

// The time connected as the status bar shows it: "1 d 1 h 1 min 1 s", each
// piece left out when its number is 0; empty below one second.
std::string FormatConnectedTime(double aElapsedDays);

// The window's three auto-reply values, copied together.
struct TAutoReplySettings {
    bool Enabled = false;
    std::string KeyWord;
    std::string ReplyText;
};

// What the data module uses of the main window.
class ISorvikView {
public:
    virtual ~ISorvikView() = default;
    // Main thread.
    virtual void SetStatusPanel(int aPanel, const std::string& aText) = 0;
    virtual void UpdateConnectionControls() = 0;
    // Any thread: a copy taken under the window's own lock.
    virtual TAutoReplySettings AutoReplySnapshot() const = 0;
    // Any thread, never waiting for the main thread: a notice for the user
    // from the push listener.
    virtual void ShowNotice(const std::string& aNotice) = 0;
};

class TSorvikDM : public TComponent {
public:
    // Creates the components, then runs DataModuleCreate.
    explicit TSorvikDM(TComponent* aOwner = nullptr);
    // Runs DataModuleDestroy, then destroys the client before the loggers it
    // writes to.
    ~TSorvikDM() override;

    TVelmoraWSClient* SorvikClient() const { return FSorvikClient; }
    TFileTermLogger* Logger() const { return FLogger; }
    TFileTermLogger* HTTPLogger() const { return FHTTPLogger; }
    QTimer* Timer1() const { return FTimer1.get(); }
    QTimer* Timer2() const { return FTimer2.get(); }

    // Attaches the window, or detaches it with nullptr (main thread). After
    // a detach returns, no thread uses the old window any more.
    void SetView(ISorvikView* aView);

    // One information line into the general log; any thread.
    void LogMessage(const std::string& aText);

    // The link's health as calls and receivers find it; any thread. The
    // first failure after the link was up or unknown logs its reason, the
    // first success after a failure logs the recovery; while unreachable the
    // status bar says since when and why instead of the time connected.
    void GatewayHealth(bool aReachable, const std::string& aReason);
    // Main thread: whether the last word on the link was a failure.
    bool GatewayUnreachable() const { return FUnreachable; }

    // ---- the reconnect check (main thread) ----
    // Whether an open that failed with this error may succeed later by
    // itself: the network, or the push port taken by another program (or
    // its address not there yet).
    static bool IsPassingOpenError(const std::exception& E);
    // A reopen becomes due ReconnectTimeout seconds from now.
    void ArmReconnect();
    // Forgets a due or owed reopen (Connect, Disconnect, closing the window).
    void CancelReconnect();
    bool ReconnectPending() const { return FReconnectPending; }
    std::int32_t ReconnectTimeout() const { return FReconnectTimeout; }

    // The connection time base, for the status bar and its tests.
    double ConnectedAt() const { return FConnectedAt; }
    void SetConnectedAt(double aDays) { FConnectedAt = aDays; }

    // ---- handlers ----
    void DataModuleCreate();
    void DataModuleDestroy();
    void Timer1Timer();
    void Timer2Timer();
    void SorvikClientBeforeOpen(TConnection* aSender);
    void SorvikClientAfterOpen(TConnection* aSender);
    void SorvikClientAfterClose(TConnection* aSender);
    void SorvikClientProcessWSRequest(TVelmoraWSClient* aSender, std::unique_ptr<Message>& aMsg);
    // Answers aSms with the auto-reply when it is on and the text is its
    // keyword (a received message, pulled, pushed or fetched by hand).
    void AutoReplyTo(const Sms& aSms);
    // Puts an error header in front of error texts; bound to no event.
    void SorvikClientFormatLog(std::uint8_t aChannel, std::string& aText) const;

private:
    void ShowReconnectState();
    // Main thread: the health as the status bar shows it.
    void ApplyGatewayHealth(bool aReachable, const std::string& aReason);
    void ShowConnectedTime();
    // Runs aWork on the main thread: at once when called there, else queued.
    void OnMainThread(std::function<void()> aWork);

    TVelmoraWSClient* FSorvikClient = nullptr;  // owned as a component
    TFileTermLogger* FHTTPLogger = nullptr;     // owned as a component
    TFileTermLogger* FLogger = nullptr;         // owned as a component
    std::unique_ptr<QTimer> FTimer1;
    std::unique_ptr<QTimer> FTimer2;

    // What each open applies while the queue thread may still be at work:
    // the general log's file settings and the client's parameters. Readers
    // on other threads hold it shared, the open exclusively.
    std::shared_mutex FOpenLock;

    mutable std::mutex FViewLock;
    ISorvikView* FView = nullptr;  // not owned; guarded by FViewLock, written on the main thread

    // Main thread only.
    double FConnectedAt = 0;
    std::int32_t FReconnectTimeout = 0;
    std::uint32_t FReconnectTick = 0;
    std::int32_t FReconnectCount = 0;
    bool FReconnectPending = false;
    bool FTimer2Busy = false;
    bool FReconnectShown = false;  // status panel 2 shows the countdown
    bool FUnreachable = false;
    double FUnreachableSince = 0;
    std::string FUnreachableReason;
    // Written by the loggers' threads: one status message per failing file.
    std::mutex FLogErrorLock;
    std::string FLogErrorShown;  // guarded by FLogErrorLock

public:
    // Set by the window: starts an open off the main thread (the reconnect
    // check uses it); the open's errors are then the window's to log.
    std::function<void()> StartOpen;
};

}  // namespace sorvik
