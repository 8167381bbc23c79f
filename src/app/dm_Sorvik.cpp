#include "app/dm_Sorvik.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include <QThread>
#include <QTimer>

#include "client/HttpServer.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "client/VelmoraWSPush.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/LogTerm.h"
#include "connect/PostToObject.h"
#include "connect/Sync.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/MessageLines.h"
#include "settings/StoreSettings.h"

namespace sorvik {

namespace {

constexpr std::uint8_t chInfo = 1;
constexpr std::uint8_t chOpenError = 3;
constexpr int Timer1Interval = 1000;
constexpr int Timer2Interval = 200;
constexpr double MsPerDay = 24.0 * 60 * 60 * 1000;

// The moment as days since the clock's epoch, the form the connection
// time is kept in.
double NowDays()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(since).count() / MsPerDay;
}

// "hh:nn" in local time of a moment kept as NowDays gives it.
std::string ClockText(double aDays)
{
    // Undoes NowDays: 0.5 days becomes 43,200,000 ms, which is noon UTC of the epoch day before
    // the shift to local time.
    const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(aDays * MsPerDay));
    return FormatDateTime("hh:nn", std::chrono::system_clock::time_point(
                                       std::chrono::duration_cast<std::chrono::system_clock::duration>(ms)));
}

// The value of the first "key=value" line named aKey, ignoring case, as
// the client reads its parameters.
std::string ParamOf(const std::vector<std::string>& aLines, const std::string& aKey)
{
    // Splits at the first '=' only, so the value may hold more of them: "KEY=a=b" gives "a=b".
    // Blanks around the key are not trimmed. A missing key and an empty value both give an empty
    // text.
    for (const std::string& line : aLines) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && UpperCaseAscii(line.substr(0, eq)) == UpperCaseAscii(aKey))
            return line.substr(eq + 1);
    }
    return {};
}

bool IsBlank(const std::string& aText)
{
    // An empty text counts as blank. The unsigned char matters: as a signed char, a UTF-8 byte of
    // 0x80 or more would be negative and pass for a blank.
    return std::all_of(aText.begin(), aText.end(), [](unsigned char c) { return c <= ' '; });
}

}  // namespace

std::string ReceiveModeName(int aMode)
{
    // A number outside the table is shown as it is, so -1 gives "-1" and never indexes the array.
    if (aMode >= 0 && aMode < static_cast<int>(ReceiveModeNames.size()))
        return ReceiveModeNames[static_cast<std::size_t>(aMode)];
    return std::to_string(aMode);
}

// Parts that are zero are left out, so a span under one second gives an empty text. 93,784 seconds
// (1.08546 days) split into one whole day and 7,384 seconds, shown as "1 d 2 h 3 min 4 s". The
// text keeps a trailing blank when the seconds are zero.
std::string FormatConnectedTime(double aElapsedDays)
{
    if (!(aElapsedDays >= 0))  // also NaN: a clock set back shows nothing
        return {};
    const double whole = std::floor(aElapsedDays);
    // The fraction to whole milliseconds; rounding may reach a full day,
    // which is still shown within the day.
    auto ms = static_cast<std::int64_t>(std::llround((aElapsedDays - whole) * MsPerDay));
    // A fraction that rounds to 86,400,000 ms is held at 86,399,999, so the result reads 23 h 59
    // min 59 s instead of 24 h.
    ms = std::min<std::int64_t>(ms, static_cast<std::int64_t>(MsPerDay) - 1);
    const std::int64_t seconds = ms / 1000 % 60;
    const std::int64_t minutes = ms / 60000 % 60;
    const std::int64_t hours = ms / 3600000;

    std::string text;
    if (aElapsedDays >= 1.0)
        text += FormatText("%d d ", {static_cast<std::int64_t>(whole)});
    if (hours != 0)
        text += FormatText("%d h ", {hours});
    if (minutes != 0)
        text += FormatText("%d min ", {minutes});
    if (seconds != 0)
        text += FormatText("%d s", {seconds});
    return text;
}

// The order counts: DataModuleCreate comes last because it hands the client FHTTPLogger and sets
// handlers on both loggers, which in turn post to FTimer1. FTimer1 is only set up here and starts
// once a connection is open; FTimer2 runs at once, but its ticks do nothing until SetView has
// given a view.
TSorvikDM::TSorvikDM(TComponent* aOwner) : TComponent(aOwner)
{
    FTimer1 = std::make_unique<QTimer>();
    FTimer1->setInterval(Timer1Interval);
    QObject::connect(FTimer1.get(), &QTimer::timeout, [this] { Timer1Timer(); });

    FHTTPLogger = CreateOwned<TFileTermLogger>();
    FHTTPLogger->SetName("HTTPLogger");
    FHTTPLogger->SetAutoOpen(true);
    FHTTPLogger->SetLogFlags(HttpLogFlags);
    FHTTPLogger->SetMaxLineLength(0);
    FHTTPLogger->SetLogFile(NullDeviceName);
    FHTTPLogger->SetTermChar(true);

    FTimer2 = std::make_unique<QTimer>();
    FTimer2->setInterval(Timer2Interval);
    QObject::connect(FTimer2.get(), &QTimer::timeout, [this] { Timer2Timer(); });
    FTimer2->start();

    FLogger = CreateOwned<TFileTermLogger>();
    FLogger->SetName("Logger");
    FLogger->SetAutoOpen(true);
    FLogger->SetLogFlags(MainLogFlags);
    FLogger->SetMaxLineLength(0);
    FLogger->SetLogFile(NullDeviceName);
    FLogger->SetTermChar(false);

    DataModuleCreate();
}

TSorvikDM::~TSorvikDM()
{
    // The timers stop first so that no tick starts an open during the close. Closing can still run
    // SorvikClientAfterClose, which uses FTimer1 and FLogger, so both must outlive the client.
    SetDestroying();
    FTimer1->stop();
    FTimer2->stop();
    try {
        DataModuleDestroy();
    } catch (const std::exception&) {
        // Closing a client only fails in a handler of ours, which the
        // program's end leaves nobody to tell about.
    }
    // The client writes into HTTPLogger until it is gone.
    DestroyComponent(FSorvikClient);
    FSorvikClient = nullptr;
}

void TSorvikDM::DataModuleCreate()
{
    OpenProjectIni(DefaultProjectIniName(), false);
    FSorvikClient = CreateOwned<TVelmoraWSClient>();
    FSorvikClient->SetName("SorvikClient");
    FSorvikClient->SetLogger(FHTTPLogger);
    FSorvikClient->OnProcessWSRequest = [this](TVelmoraWSClient* aSender, std::unique_ptr<Message>& aMsg) {
        SorvikClientProcessWSRequest(aSender, aMsg);
    };
    FSorvikClient->AfterClose = [this](TConnection* aSender) { SorvikClientAfterClose(aSender); };
    FSorvikClient->AfterOpen = [this](TConnection* aSender) { SorvikClientAfterOpen(aSender); };
    FSorvikClient->BeforeOpen = [this](TConnection* aSender) { SorvikClientBeforeOpen(aSender); };
    FSorvikClient->OnPushNotice = [this](TVelmoraWSClient*, const std::string& aNotice) {
        std::lock_guard<std::mutex> lock(FViewLock);
        if (FView)
            FView->ShowNotice(aNotice);
    };
    FSorvikClient->OnGatewayHealth = [this](TVelmoraWSClient*, bool aReachable, const std::string& aReason) {
        GatewayHealth(aReachable, aReason);
    };
    // A log file that cannot be written is said once on the status bar: a
    // line into the failing logger would fail again.
    for (TFileTermLogger* logger : {FLogger, FHTTPLogger}) {
        logger->OnException = [this, logger](TLogger*, const std::exception& E) {
            const std::string text = FormatText(SCannotWriteLog, {logger->LogFile(), E.what()});
            {
                std::lock_guard<std::mutex> lock(FLogErrorLock);
                if (FLogErrorShown == text)
                    return;
                FLogErrorShown = text;
            }
            // The text is captured by value because E is gone when the posted work runs. Posting
            // also keeps FViewLock out of the logging call, whose caller may hold locks of its
            // own.
            PostToObject(FTimer1.get(), [this, text] {
                std::lock_guard<std::mutex> lock(FViewLock);
                if (FView)
                    FView->SetStatusPanel(2, text);
            });
        };
    }
}

void TSorvikDM::DataModuleDestroy()
{
    if (FSorvikClient)
        FSorvikClient->Close();
}

void TSorvikDM::SetView(ISorvikView* aView)
{
    // Callers hold FViewLock for as long as they use FView, so this waits for a running view call
    // to end. After SetView(nullptr) returns, nothing here calls the old view. For the same reason
    // a view method called from here must not call SetView.
    std::lock_guard<std::mutex> lock(FViewLock);
    FView = aView;
}

void TSorvikDM::LogMessage(const std::string& aText)
{
    // Shared, so several threads may log together; it waits while SorvikClientBeforeOpen switches
    // the log files. The caller must not hold FOpenLock itself.
    std::shared_lock<std::shared_mutex> lock(FOpenLock);
    FLogger->Log("", chInfo, aText);
}

void TSorvikDM::OnMainThread(std::function<void()> aWork)
{
    // FTimer1 belongs to the thread that built this object, which makes it the mark of the main
    // thread. There the work is done before this returns; from another thread it is queued and
    // runs later, so aWork must hold copies, not references to the caller's locals.
    if (QThread::currentThread() == FTimer1->thread())
        aWork();
    else
        PostToObject(FTimer1.get(), std::move(aWork));
}

void TSorvikDM::GatewayHealth(bool aReachable, const std::string& aReason)
{
    OnMainThread([this, aReachable, aReason] { ApplyGatewayHealth(aReachable, aReason); });
}

void TSorvikDM::ApplyGatewayHealth(bool aReachable, const std::string& aReason)
{
    // A word that comes after a close (a receiver's last poll) is stale.
    if (!FSorvikClient->Active())
        return;
    // Good news matters only after an outage; a success while the link is already up changes
    // neither log nor status bar.
    if (aReachable) {
        if (!FUnreachable)
            return;
        FUnreachable = false;
        LogMessage(SGatewayReachable);
    } else {
        // One line when the link fails; later failures only refresh the
        // reason the status bar gives.
        const bool wasUnreachable = FUnreachable;
        FUnreachableReason = aReason;
        if (!wasUnreachable) {
            FUnreachable = true;
            // Set only when the link goes down. If calls fail at 10:00 and 10:05, the status bar
            // says since 10:00 with the reason of 10:05.
            FUnreachableSince = NowDays();
            LogMessage(FormatText(SGatewayUnreachable, {aReason}));
        }
    }
    // Shows the change at once instead of at the next tick of FTimer1, up to a second later.
    ShowConnectedTime();
}

void TSorvikDM::SorvikClientBeforeOpen(TConnection*)
{
    TIniFile* ini = ProjectIni();
    if (!ini)
        throw EConnectError("No settings file is open");
    namespace key = ini::client;
    const std::string section = ini::SectionClient;
    // Read anew at every open, so a changed delay counts from the next attempt on.
    FReconnectTimeout = ini->ReadNumber(section, key::ReconnectTimeout, key::ReconnectTimeoutDefault);
    {
        // The log files are set before the checks below, so a refused open is logged in the file
        // the settings name now.
        std::unique_lock<std::shared_mutex> lock(FOpenLock);
        FLogger->SetLogFile(ini->ReadText(section, key::LogFile, key::NoLogFile));
        FHTTPLogger->SetLogFile(ini->ReadText(section, key::HttpLogFile, key::NoLogFile));
        for (TFileTermLogger* logger : {FLogger, FHTTPLogger}) {
            // The logger's present value is the default, so an absent key leaves its limit alone.
            logger->SetMaxFileSize(ini->ReadNumber(section, key::LogFileMaxSize, logger->MaxFileSize()));
            logger->SetRotateCount(static_cast<std::uint16_t>(
                ini->ReadNumber(section, key::LogFileRotateCount, logger->RotateCount()) & 0xFFFF));
        }
    }
    // A negative or huge number of seconds would wrap into weeks of waiting.
    const std::int32_t receiverTimeout = std::clamp<std::int32_t>(
        ini->ReadNumber(section, key::ReceiverTimeout, key::ReceiverTimeoutDefault), 0, MaxTimeoutSeconds);
    // Seconds to milliseconds: 30 becomes 30,000. The clamp has already removed negative values,
    // which the unsigned cast would turn into huge ones.
    FSorvikClient->SetReceiverTimeout(static_cast<std::uint32_t>(receiverTimeout) * 1000u);
    std::vector<std::string> params;
    ini->ReadSectionLines(ini::SectionParams, params);
    // An account the gateway would refuse every call of: refused here,
    // before a store is made for it.
    if (IsBlank(ParamOf(params, PARAM_BA_ID)))
        throw EConnectError(SEmptyBaId);
    // Both calls can throw, on an unknown StoreSync or a folder that cannot be made. They stand
    // before SetParams so that the client then keeps its earlier parameters and store settings.
    const TStoreSettings store = ReadStoreSettings(*ini);
    PrepareStoreFolder(store);
    {
        std::unique_lock<std::shared_mutex> lock(FOpenLock);
        FSorvikClient->SetParams(params);
        FSorvikClient->SetStoreSettings(store);
    }
    // Outside the block above, since LogMessage takes FOpenLock shared and would wait forever on
    // this thread's own exclusive lock.
    LogMessage(FormatText(SConnectingAs, {FSorvikClient->ParamValue(PARAM_BA_ID)}));
}

void TSorvikDM::SorvikClientAfterOpen(TConnection*)
{
    LogMessage(FormatText(SConnected, {ReceiveModeName(FSorvikClient->ReceiveMode())}));
    // Who may push is the operator's to know, not only the HTTP log's.
    if (const TVelmoraWSPushWebApplication* push = FSorvikClient->PushApplication())
        LogMessage(push->ExposureText());
    // The open may run on the window's worker, so that a large store or a
    // slow network never freezes the window; the window's part is its own.
    const double connectedAt = NowDays();
    // connectedAt was taken before the hand-over, so a wait in the queue does not shorten the time
    // shown.
    OnMainThread([this, connectedAt] {
        {
            // The lock ends with this inner block because ShowReconnectState takes FViewLock
            // again.
            std::lock_guard<std::mutex> lock(FViewLock);
            if (FView)
                FView->UpdateConnectionControls();
        }
        FReconnectPending = false;
        ShowReconnectState();
        FConnectedAt = connectedAt;
        // The connection may have closed before this queued work runs; FTimer1 would then be
        // started with nothing left to stop it.
        if (FSorvikClient->Active())
            FTimer1->start();
    });
}

void TSorvikDM::SorvikClientAfterClose(TConnection*)
{
    FTimer1->stop();
    // ShowConnectedTime looks at this flag before it asks whether the client is active, so an
    // outage left set would show up in the next connection.
    FUnreachable = false;
    // Logged before FViewLock is taken, so that the view is not kept locked while a log file is
    // written.
    LogMessage(SDisconnected);
    std::lock_guard<std::mutex> lock(FViewLock);
    if (FView) {
        // The time connected ends with the connection.
        FView->SetStatusPanel(1, "");
        FView->UpdateConnectionControls();
    }
}

void TSorvikDM::Timer1Timer()
{
    ShowConnectedTime();
}

void TSorvikDM::ShowConnectedTime()
{
    std::lock_guard<std::mutex> lock(FViewLock);
    if (!FView)
        return;
    // An outage takes the place of the connected time. With neither an outage nor an open client,
    // panel 1 is left as it is and only the account in panel 0 is refreshed.
    if (FUnreachable)
        FView->SetStatusPanel(1, FormatText(SUnreachableSince, {ClockText(FUnreachableSince), FUnreachableReason}));
    else if (FSorvikClient->Active())
        FView->SetStatusPanel(1, FormatConnectedTime(NowDays() - FConnectedAt));
    FView->SetStatusPanel(0, FSorvikClient->ParamValue(PARAM_BA_ID));
}

// Decides whether Timer2Timer tries again: true arms another delay, false ends the attempts.
bool TSorvikDM::IsPassingOpenError(const std::exception& E)
{
    if (dynamic_cast<const ETransportError*>(&E) != nullptr)
        return true;
    // The push port held by another program, or an address the network
    // does not have yet.
    const auto* listen = dynamic_cast<const EListenError*>(&E);
    return listen && (listen->Error() == EADDRINUSE || listen->Error() == EADDRNOTAVAIL);
}

void TSorvikDM::ArmReconnect()
{
    // Each call restarts the full delay from now, also when one was already running.
    FReconnectPending = true;
    FReconnectTick = GetTickCount32();
    ShowReconnectState();
}

void TSorvikDM::CancelReconnect()
{
    // Both are cleared because either alone makes Timer2Timer open again.
    FReconnectPending = false;
    FReconnectCount = 0;
    ShowReconnectState();
}

void TSorvikDM::ShowReconnectState()
{
    std::lock_guard<std::mutex> lock(FViewLock);
    if (!FView)
        return;
    if (!FReconnectPending) {
        // Only its own text: another message there stays.
        if (FReconnectShown)
            FView->SetStatusPanel(2, "");
        FReconnectShown = false;
        return;
    }
    FReconnectShown = true;
    const auto waited = static_cast<std::int64_t>(static_cast<std::int32_t>(GetTickCount32() - FReconnectTick));
    // Rounds up to whole seconds and stops at 0. With a delay of 30 s and 12,400 ms waited,
    // (30,000 - 12,400 + 999) / 1000 gives 18. The 64-bit arithmetic keeps a long delay from
    // overflowing.
    const std::int64_t left = std::max<std::int64_t>(0, (std::int64_t{FReconnectTimeout} * 1000 - waited + 999) / 1000);
    FView->SetStatusPanel(2, FormatText(SReconnectIn, {left}));
}

void TSorvikDM::Timer2Timer()
{
    {
        // The lock covers this test only. An open started below runs handlers that take FViewLock
        // themselves.
        std::lock_guard<std::mutex> lock(FViewLock);
        if (!FView)
            return;
    }
    if (FTimer2Busy)
        return;
    // Together with the stopped timer this keeps attempts from nesting, should events be handled
    // while an open is still running. Each way out below has to reset the flag and start the timer
    // again, or reconnecting would stop for good.
    FTimer2Busy = true;
    FTimer2->stop();
    try {
        const auto waited = static_cast<std::int32_t>(GetTickCount32() - FReconnectTick);
        // Strictly more than the delay: with 30 s, 30,000 ms is not yet due and 30,001 ms is. The
        // wait is widened to 64 bits before abs, which has no 32-bit result for the lowest 32-bit
        // value.
        const bool due = FReconnectPending && std::abs(static_cast<std::int64_t>(waited)) >
                                                  static_cast<std::int64_t>(FReconnectTimeout) * 1000;
        // A positive FReconnectCount starts an attempt without waiting for the delay, and each
        // attempt uses up one.
        if (FReconnectCount > 0 || due) {
            if (FReconnectCount > 0)
                --FReconnectCount;
            try {
                if (StartOpen) {
                    // The window's worker opens; its end re-arms or not.
                    FReconnectPending = false;
                    StartOpen();
                } else {
                    FSorvikClient->Open();
                }
            } catch (const std::exception& E) {
                {
                    std::shared_lock<std::shared_mutex> lock(FOpenLock);
                    FLogger->Log("", chOpenError, E.what());
                }
                // Counting from the failure again keeps one attempt per
                // delay instead of one at every tick; an error that will not
                // pass by itself ends the attempts.
                if (IsPassingOpenError(E))
                    ArmReconnect();
                else
                    CancelReconnect();
            }
        } else if (FReconnectPending) {
            ShowReconnectState();
        }
    } catch (...) {
        FTimer2Busy = false;
        FTimer2->start();
        throw;
    }
    FTimer2Busy = false;
    FTimer2->start();
}

void TSorvikDM::SorvikClientProcessWSRequest(TVelmoraWSClient*, std::unique_ptr<Message>& aMsg)
{
    if (!aMsg)
        return;
    // A failed report too, as the command line prints it: a message that did
    // not arrive must not pass unseen.
    if (dynamic_cast<const Response*>(aMsg.get())) {
        LogMessage(DescribeReceived(*aMsg));
        return;
    }
    const auto* sms = dynamic_cast<const Sms*>(aMsg.get());
    if (!sms)
        return;
    LogMessage(ReceivedLine(*sms, std::chrono::system_clock::now()));
    AutoReplyTo(*sms);
}

void TSorvikDM::AutoReplyTo(const Sms& aSms)
{
    const Sms* sms = &aSms;
    TAutoReplySettings reply;
    {
        std::lock_guard<std::mutex> lock(FViewLock);
        if (!FView)
            return;
        reply = FView->AutoReplySnapshot();
    }
    if (!reply.Enabled || UpperCaseAscii(sms->GetPayload()) != UpperCaseAscii(reply.KeyWord))
        return;
    LogMessage(FormatText(SAutoReply, {reply.ReplyText}));
    std::size_t prefix = 0;
    {
        std::shared_lock<std::shared_mutex> lock(FOpenLock);
        prefix = FSorvikClient->ParamValue(PARAM_BA_ID).size();
    }
    const std::string suffix = sms->toNumber.size() > prefix ? sms->toNumber.substr(prefix) : std::string();
    try {
        FSorvikClient->SimpleSend(reply.ReplyText, sms->fromNumber, suffix, ValidityPeriods[0].Value, 2, true);
    } catch (const std::exception& E) {
        if (dynamic_cast<const ETransportError*>(&E) == nullptr)
            LogMessage(E.what());
        LogMessage(SFailed);
    }
}

void TSorvikDM::SorvikClientFormatLog(std::uint8_t aChannel, std::string& aText) const
{
    if ((aChannel & 3) != 3)
        return;
    const std::string stamp = FormatDateTime(ShortDateFormat() + " hh:nn:ss.zzz", std::chrono::system_clock::now());
    aText = FormatText("ERROR @ %s:\r\n", {stamp}) + aText;
}

}  // namespace sorvik
