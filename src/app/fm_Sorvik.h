// The main window: composes a text or binary message and submits it once or
// many times, pings, receives by hand, sets up the auto-reply, connects and
// disconnects, and shows the general log and the HTTP log. It keeps no state
// of the link: everything goes through the data module and its client.
//
// Every control's Qt object name is its name in the window's design, and
// every control has an accessible name, so that tests and screen readers
// find it. Network calls run on the window's worker, one at a time, so the
// window never waits for the gateway; their log lines are those a call on
// the main thread would write, in the same order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QMainWindow>
#include <QPointer>

#include "app/FormWorker.h"
#include "app/LineBreakSink.h"
#include "app/SubmissionRun.h"
#include "app/dm_Sorvik.h"
#include "store/Outbox.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QStackedWidget;
class QTabBar;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace sorvik {

class TTerminal;
class THistoryPage;

// Texts of the window.
inline constexpr const char* SFormCaption = "Velmora Sorvik client 1.00";
// The caption, then the program's version, so that one version shows everywhere.
inline constexpr const char* SFormTitle = "%s (%s)";
inline constexpr const char* SPhoneNumberEmpty = "Phone number is empty";
inline constexpr const char* SSubmit = "Submit (%dx): \"%s\" \"%s\"";
inline constexpr const char* SPingConnected = "Ping: Connected";
inline constexpr const char* SPingDisconnected = "Ping: Disconnected";
inline constexpr const char* SProgress = "%d of %d";
inline constexpr const char* SPushNotice = "Push: %s";
inline constexpr const char* SMoreNotices = "Push: %d more like this, the last: %s";
inline constexpr const char* SNothingToReceive = "Nothing to receive";
inline constexpr const char* SBusySeconds = "%s\u2026 %d s";
inline constexpr const char* SCancelling = "Cancelling after the copy in flight";
inline constexpr const char* SDisconnectingAfterCopy = "Disconnecting after the copy in flight";
inline constexpr const char* SClosingAfterCopy = "Closing after the copy in flight";
inline constexpr const char* SSaved = "Saved to \"%s\"";
inline constexpr const char* SExported = "Exported %d rows to \"%s\"";
inline constexpr const char* SFirstStart = "No settings yet: they will be kept in \"%s\"";
inline constexpr const char* SSimpleOneSms =
    "the text needs %d SMS; Simple trans. sends one (Transmit sends a long text)";
inline constexpr const char* SBadHexDigit = "\"%s\" at position %d is not a hexadecimal digit";
inline constexpr const char* SOddHexDigits = "The hexadecimal text has an odd number of digits (%d)";
inline constexpr const char* SNotSent = "Not sent: %s";

class TSorvikForm : public QMainWindow, public ISorvikView {
public:
    // Builds the window and runs FormCreate. aDM outlives the window.
    explicit TSorvikForm(TSorvikDM& aDM, QWidget* aParent = nullptr);
    // Cancels a submission still running and waits for it, then detaches
    // the log views and itself from the data module.
    ~TSorvikForm() override;

    // ---- offered to the data module ----
    void SetStatusPanel(int aPanel, const std::string& aText) override;
    void UpdateConnectionControls() override;
    TAutoReplySettings AutoReplySnapshot() const override;
    void ShowNotice(const std::string& aNotice) override;

    // Shows an error the way the window shows every error a handler does
    // not catch. Tests replace it to see the texts instead of a modal box.
    std::function<void(const std::string& aText)> OnErrorBox;
    // Runs the settings dialog; tests replace it to see that it opens.
    std::function<void()> OnRunSetup;

    // Whether this start found no settings file (main thread); the window
    // then says where the settings will live and opens Setup once shown.
    bool FirstStart() const { return FFirstStart; }
    // Whether a connect is under way (the open and its ping run off the
    // window's thread).
    bool Connecting() const { return FConnecting; }

    // Whether a network job (submission, ping, receive) is running.
    bool JobRunning() const { return FWorker.Busy(); }
    // Waits for the running job and hands its end back now (tests, closing).
    void WaitForJob();

    // ---- handlers ----
    void FormCreate();
    void ConnectButtonClick();
    void DisconnectButtonClick();
    void SetupButtonClick();
    void Button1Click();
    void Button3Click(QPushButton* aSender);
    void Button4Click();
    void Button2Click();
    void StatusBarClick();
    void TabSet1Click();
    void BinaryClick();
    void MsgEditChange();
    void MsgHexEditChange();
    void AutoReplyClick();
    void CancelJobClick();
    // Shows the whole body of a history row (double-click on the table).
    void HistoryRowActivated(int aRow);
    // Reads the history page again from the message store.
    void HistoryRefreshClick();
    // Asks for a file and exports the rows the history page shows.
    void HistoryExportClick();

    // The message as bytes: the hexadecimal field converted in binary mode,
    // the text field's UTF-8 otherwise.
    std::string GetMessageData() const;
    // Transmit's fields as the controls hold them, aData the message as
    // GetMessageData gives it; MakeSubmission (client/Submission.h) makes
    // the message, as it does for the command line and the service.
    TOutboxMessage SubmissionFields(const std::string& aData) const;
    void CheckPhoneNumber() const;
    // Refuses (EConvertError) a number, suffix or text that no entry of the
    // program would send.
    void CheckSubmission(const std::string& aData) const;
    // Refuses (EConvertError) a message of more parts than MaxParts, and
    // for Simple trans. (aSimple) one of more than one SMS, before any of
    // it is sent.
    void CheckParts(const TOutboxMessage& aFields, bool aSimple) const;
    // Logs a received message or report (manual receive); nothing for others.
    void ShowDelivered(const Message& aMsg);

    // The status bar's hint: a short part, "|", then a long part.
    static std::string StatusHint();

protected:
    void closeEvent(QCloseEvent* aEvent) override;
    void showEvent(QShowEvent* aEvent) override;
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

private:
    // What the text field takes while typing: more than the most MaxParts
    // sends (255 parts of 153 septets), so that a longer text is refused
    // with its count instead of being cut unseen.
    static constexpr int TextInputLimit = 40000;
    // Its hexadecimal mirror: two digits a byte, up to three bytes a UTF-16 unit.
    static constexpr int HexMirrorLimit = 6 * TextInputLimit;
    // The history page's index among the pages (and its tab's).
    static constexpr int HistoryPage = 2;
    // The property that tells Transmit (0) from Simple trans. (1).
    static constexpr const char* TagProperty = "tag";

    // The window is built from one small builder per page and group; each
    // makes its controls and lays them out (fm_SorvikControls.cpp); the network jobs are in
    // fm_SorvikJobs.cpp.
    void BuildControls();
    QSplitter* CreateLogViews(QWidget* aParent);
    QHBoxLayout* CreateNumberLine(QWidget* aParent);
    QStackedWidget* CreatePages(QWidget* aParent);  // Notebook2: compose, auto-reply, history
    QWidget* CreateComposePage(QWidget* aParent);
    void CreateSubmissionFields(QWidget* aPage, QGridLayout* aGrid);
    QWidget* CreateTestingPage(QWidget* aParent);
    QTabBar* CreatePageTabs(QWidget* aParent);
    void CreateConnectionButtons(QWidget* aParent, QVBoxLayout* aColumn);
    QStackedWidget* CreateActionPages(QWidget* aParent);  // Notebook1
    QWidget* CreateSmsActions(QWidget* aParent);
    QWidget* CreateHistoryActions(QWidget* aParent);
    void CreateJobProgress(QWidget* aParent, QVBoxLayout* aColumn);
    void CreateStatusBar();
    void CreateTimers();
    void BindHandlers();
    void FillLists();
    void LoadSaved();
    void UpdateAutoReplySnapshot();
    // The count beside the message: its characters, then the coding it
    // goes in, the SMS it takes and the units it uses of their room.
    void ShowMessageCount();
    // Sets a status panel's text and its spoken name with it.
    void ShowPanel(QLabel* aPanel, const QString& aText);
    // Connect's work off the window thread: the open, then a ping that
    // tells at once whether the gateway answers.
    void StartConnect();
    void ShowBusy();
    void FlushNotices();
    // Runs aHandler, showing whatever it raises in the error box.
    void Guarded(const std::function<void()>& aHandler);
    void ShowError(const std::string& aText);
    // Starts a network job with the action buttons disabled while it runs;
    // a submission of aTotal copies shows its progress.
    void StartJob(TFormWorker::TJob aJob, int aTotal, const char* aWhat);
    void JobDone(std::exception_ptr aError);
    void ShowProgress(int aDone, int aTotal);
    void UpdateActionButtons();
    // Logs a failed call: its message unless it is a transport error, then "Failed".
    void LogFailure(const std::exception& E);
    // Disconnect and close wait for a submission's copy in flight, so that
    // what the gateway took is recorded as taken; asked again, or once the
    // call's own timeout has passed, they break it. True while they wait.
    bool AwaitCopyInFlight(bool aClose);
    int InFlightWaitMs() const;

    // Main thread: shows a notice, or counts it while the box is open.
    void NoticeArrived(const std::string& aNotice);

    TSorvikDM& FDM;
    TFormWorker FWorker;
    std::unique_ptr<TLineBreakSink> FHttpView;  // between HTTPLogger and Log2
    // Main thread only.
    bool FFirstStart = false;
    bool FConnecting = false;
    const char* FBusyWhat = nullptr;  // what the running job does, for the status bar
    bool FPanel2Busy = false;         // status panel 2 shows the busy text
    std::chrono::steady_clock::time_point FBusySince;
    QTimer* FBusyTimer = nullptr;    // owned by the window
    QTimer* FNoticeTimer = nullptr;  // owned by the window; coalesces push notices
    QTimer* FFlightTimer = nullptr;  // owned by the window; bounds AwaitCopyInFlight
    enum class TAfterJob { atNone, atDisconnect, atClose };
    TAfterJob FAfterJob = TAfterJob::atNone;  // what waits for the running job
    int FJobTotal = 0;                        // copies of the running submission; 0 for other jobs
    int FNoticesHeld = 0;
    std::string FLastNotice;

    mutable std::mutex FAutoReplyLock;
    TAutoReplySettings FAutoReply;  // guarded by FAutoReplyLock; written on the main thread

public:
    // The controls, named as in the window's design. Owned by Qt's parent chain.
    TTerminal* Log1 = nullptr;            // the general log
    QSplitter* Splitter1 = nullptr;       // between the general log and the HTTP log
    TTerminal* Log2 = nullptr;            // the HTTP log: the complete traffic
    QLabel* Label1 = nullptr;             // "&Number/suffix"
    QLineEdit* MSISDN = nullptr;          // the destination number
    QLineEdit* Suffix = nullptr;          // the sender suffix
    QPushButton* Button1 = nullptr;       // "Save": keeps the fields in the settings file
    QLabel* Label8 = nullptr;             // "Mass"
    QSpinBox* MassNumber = nullptr;       // how many copies a submission sends
    QTabBar* TabSet1 = nullptr;           // the page tabs: "&SMS", "Testing", "History"
    QStackedWidget* Notebook2 = nullptr;  // the pages the tabs choose: compose, auto-reply, history
    QLabel* Label3 = nullptr;             // "&Message"
    QLineEdit* MsgEdit = nullptr;         // the text to send
    QLineEdit* MsgHexEdit = nullptr;      // the binary message in hexadecimal
    QLabel* MessageLength = nullptr;      // "0": the number of characters of the message
    // Beside MessageLength: the coding, the SMS and the room ("GSM · 2 SMS · 201 / 306").
    QLabel* MessageCoding = nullptr;
    QCheckBox* Binary = nullptr;              // "B&inary (8 bit, max.140 chars)"
    QCheckBox* DisplayImmediately = nullptr;  // "Display immediately": shown at once on arrival
    QCheckBox* UDHI = nullptr;                // "UDHI": the binary message starts with a user data header
    QLabel* VPLabel = nullptr;                // "&VP (hours)"
    QComboBox* VP = nullptr;                  // the validity period
    QLabel* Label6 = nullptr;                 // "Billing"
    QLineEdit* Billing = nullptr;             // the billing text
    QLabel* Label2 = nullptr;                 // "Report re&q."
    QComboBox* ReportRequest = nullptr;       // the report level
    QLabel* Label4 = nullptr;                 // "PID"
    QSpinBox* PID = nullptr;                  // the protocol identifier
    QLabel* Label9 = nullptr;                 // "Priority"
    QComboBox* Priority = nullptr;            // the submission's priority
    QCheckBox* AutoReply = nullptr;           // "Enable auto-reply": switches the auto-reply on
    QLabel* Label5 = nullptr;                 // "If is received SM containing"
    QLineEdit* KeyWord = nullptr;             // the keyword that triggers the reply
    QLabel* Label7 = nullptr;                 // "Reply message"
    QLineEdit* ReplyText = nullptr;           // the text of the automatic reply
    QPushButton* ConnectButton = nullptr;     // "&Connect": opens the link
    QPushButton* SetupButton = nullptr;       // "Set&up...": the settings dialog
    QPushButton* DisconnectButton = nullptr;  // "&Disconnect": closes the link
    QStackedWidget* Notebook1 = nullptr;      // the action buttons of the chosen page
    THistoryPage* History = nullptr;          // the history page
    QPushButton* HistoryRefresh = nullptr;    // "Re&fresh": reads the history again
    QPushButton* HistoryExport = nullptr;     // "E&xport CSV..."
    QPushButton* Button3 = nullptr;           // "&Transmit": the full submission, MassNumber copies
    QPushButton* Button5 = nullptr;           // "Simple trans.": the simple submission
    QPushButton* Button4 = nullptr;           // "Ping": asks the gateway
    QPushButton* Button2 = nullptr;           // "&Receive": fetches a message, or wakes a receiver
    // The status bar's three panels: account, time connected, hint.
    QLabel* StatusPanel0 = nullptr;
    QLabel* StatusPanel1 = nullptr;
    QLabel* StatusPanel2 = nullptr;
    // Shown while a submission runs.
    QProgressBar* JobProgress = nullptr;
    QPushButton* JobCancel = nullptr;
};

}  // namespace sorvik
