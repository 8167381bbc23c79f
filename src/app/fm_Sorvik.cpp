#include "app/fm_Sorvik.h"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "SorvikVersion.h"
#include "app/AccessibleList.h"
#include "app/ControlMakers.h"
#include "app/HistoryPage.h"
#include "app/QtText.h"
#include "app/SubmissionRun.h"
#include "app/WindowPlacement.h"
#include "app/dg_SorvikSettings.h"
#include "client/Submission.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/LogTerm.h"
#include "connect/PostToObject.h"
#include "connect/Terminal.h"
#include "connect/TextHelpers.h"
#include "service/SmsInput.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"
#include "settings/IniFileIO.h"
#include "settings/MessageLines.h"
#include "settings/StoreSettings.h"

namespace sorvik {

namespace {

constexpr const char* SHistoryExportTitle = "Export the history";
constexpr const char* SHistoryExportTypes = "CSV files (*.csv);;All files (*)";
constexpr const char* SHistoryExportName = "history.csv";
constexpr int HistoryPage = 2;

constexpr int TextMaxLength = 160;
constexpr int BinaryMaxLength = 140;
constexpr int Ucs2MaxLength = 70;
constexpr const char* SPanel0Name = "Account";
constexpr const char* SPanel1Name = "Link";
constexpr const char* SPanel2Name = "Status";
constexpr const char* SLengthName = "Message length";
constexpr const char* SCodingName = "Limit and coding";
constexpr const char* SConnectingWhat = "Connecting";
constexpr const char* SPingingWhat = "Pinging";
constexpr const char* SReceivingWhat = "Receiving";
constexpr const char* SSubmittingWhat = "Submitting";

// The GSM 7-bit default alphabet and its extension table: a text of only
// these characters goes as GSM text, any other needs UCS-2.
const QString& GsmCharacters()
{
    static const QString chars = QString::fromUtf8(
        "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5\u0394_\u03a6\u0393\u039b\u03a9"
        "\u03a0\u03a8\u03a3\u0398\u039e\u00c6\u00e6\u00df\u00c9 !\"#\u00a4%&'()*+,-./0123456789:;<=>?\u00a1"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7\u00bfabcdefghijklmnopqrstuvwxyz"
        "\u00e4\u00f6\u00f1\u00fc\u00e0\f^{}\\[~]|\u20ac");
    return chars;
}

bool NeedsUcs2(const QString& aText)
{
    const QString& gsm = GsmCharacters();
    return std::any_of(aText.begin(), aText.end(), [&](QChar c) { return !gsm.contains(c); });
}

// The bytes of a hexadecimal text, or an error naming the first character
// that is not a digit and where it stands (counted from 1).
std::string HexData(const QString& aHex)
{
    for (qsizetype i = 0; i < aHex.size(); ++i) {
        const QChar c = aHex[i];
        if (!(c.isDigit() && c.unicode() < 128) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            throw EConvertError(FormatText(SBadHexDigit, {S(QString(c)), static_cast<std::int64_t>(i + 1)}));
    }
    if (aHex.size() % 2 != 0)
        throw EConvertError(FormatText(SOddHexDigits, {static_cast<std::int64_t>(aHex.size())}));
    return HexToStr(S(aHex));
}

}  // namespace

// ---------------------------------------------------------------- creation

void TSorvikForm::showEvent(QShowEvent* aEvent)
{
    QMainWindow::showEvent(aEvent);
    if (!aEvent->spontaneous())
        TWindowPlacement::FitOnScreen(*this);  // the frame is known now
    if (!FFirstStart || aEvent->spontaneous())
        return;
    // Once, after the window is on screen: a new operator is asked for the
    // gateway and the account before anything else.
    QTimer::singleShot(0, this, [this] {
        if (!FFirstStart)
            return;
        FFirstStart = false;
        Guarded([this] { SetupButtonClick(); });
    });
}

void TSorvikForm::ShowPanel(QLabel* aPanel, const QString& aText)
{
    const char* name = aPanel == StatusPanel0 ? SPanel0Name : aPanel == StatusPanel1 ? SPanel1Name : SPanel2Name;
    aPanel->setText(aText);
    aPanel->setAccessibleName(aText.isEmpty() ? QString::fromUtf8(name)
                                              : QString::fromUtf8(name) + QStringLiteral(": ") + aText);
}

// ---------------------------------------------------------------- the data module's view

void TSorvikForm::SetStatusPanel(int aPanel, const std::string& aText)
{
    QLabel* panels[] = {StatusPanel0, StatusPanel1, StatusPanel2};
    if (aPanel >= 0 && aPanel < 3)
        ShowPanel(panels[aPanel], Q(aText));
    if (aPanel == 2)
        FPanel2Busy = false;  // another message replaced the busy text
}

void TSorvikForm::UpdateConnectionControls()
{
    const bool active = FDM.SorvikClient()->Active();
    Notebook1->setVisible(active);
    // While a connect runs neither Connect nor Setup can start another.
    ConnectButton->setEnabled(!active && !FConnecting);
    SetupButton->setEnabled(ConnectButton->isEnabled());
    DisconnectButton->setEnabled(active);
    Button1->setEnabled(!FConnecting);
    UpdateActionButtons();
}

TAutoReplySettings TSorvikForm::AutoReplySnapshot() const
{
    std::lock_guard<std::mutex> lock(FAutoReplyLock);
    return FAutoReply;
}

void TSorvikForm::ShowNotice(const std::string& aNotice)
{
    // Called on a connection thread of the push listener, which answers its
    // request only after this returns: hand over and go.
    PostToObject(this, [this, aNotice] { NoticeArrived(aNotice); });
}

void TSorvikForm::NoticeArrived(const std::string& aNotice)
{
    // The first notice of a burst is logged at once; the rest of it, as
    // one line when the burst has been quiet for a second.
    if (FNoticeTimer->isActive()) {
        ++FNoticesHeld;
        FLastNotice = aNotice;
    } else {
        FDM.LogMessage(FormatText(SPushNotice, {aNotice}));
    }
    FNoticeTimer->start();
}

void TSorvikForm::FlushNotices()
{
    if (FNoticesHeld > 0)
        FDM.LogMessage(FormatText(SMoreNotices, {FNoticesHeld, FLastNotice}));
    FNoticesHeld = 0;
    FLastNotice.clear();
}

void TSorvikForm::UpdateAutoReplySnapshot()
{
    TAutoReplySettings now{AutoReply->isChecked(), S(KeyWord->text()), S(ReplyText->text())};
    std::lock_guard<std::mutex> lock(FAutoReplyLock);
    FAutoReply = std::move(now);
}

// ---------------------------------------------------------------- errors

void TSorvikForm::Guarded(const std::function<void()>& aHandler)
{
    try {
        aHandler();
    } catch (const std::exception& E) {
        ShowError(E.what());
    }
}

void TSorvikForm::ShowError(const std::string& aText)
{
    if (!aText.empty() && OnErrorBox) {
        OnErrorBox(aText);
        return;
    }
    QMessageBox::critical(this, windowTitle(), Q(aText));
}

void TSorvikForm::LogFailure(const std::exception& E)
{
    // Every failure says why, the network's own errors too: the general
    // log is where the operator looks.
    FDM.LogMessage(E.what());
    FDM.LogMessage(SFailed);
}

// ---------------------------------------------------------------- connection

void TSorvikForm::ConnectButtonClick()
{
    FDM.CancelReconnect();
    StartConnect();
}

void TSorvikForm::StartConnect()
{
    if (FWorker.Busy() || FDM.SorvikClient()->Active())
        return;
    TVelmoraWSClient* client = FDM.SorvikClient();
    TSorvikDM* dm = &FDM;
    FConnecting = true;
    UpdateConnectionControls();
    // The open (the store, the transports, the receivers) and a first ping
    // run on the worker: the window never waits for the store or the
    // network. A gateway that does not answer is said at once.
    StartJob(
        [this, client, dm](const std::atomic<bool>&) {
            try {
                client->Open();
            } catch (const std::exception& E) {
                LogFailure(E);
                const bool passing = TSorvikDM::IsPassingOpenError(E);
                PostToObject(this, [this, passing] {
                    if (passing && !FDM.SorvikClient()->Active())
                        FDM.ArmReconnect();
                });
                return;
            }
            try {
                client->Ping();
                dm->GatewayHealth(true, {});
            } catch (const ETransportCancelled&) {
                // Disconnected meanwhile.
            } catch (const std::exception& E) {
                dm->GatewayHealth(false, E.what());
            }
        },
        0, SConnectingWhat);
}

void TSorvikForm::DisconnectButtonClick()
{
    FDM.CancelReconnect();
    if (AwaitCopyInFlight(false))
        return;
    FWorker.Cancel();
    FDM.SorvikClient()->Close();
}

void TSorvikForm::SetupButtonClick()
{
    if (OnRunSetup)
        OnRunSetup();
    else
        RunSetupDialog(this);
}

void TSorvikForm::closeEvent(QCloseEvent* aEvent)
{
    // FormClose: the run in flight stops after its call, which the close
    // breaks; the close waits for that call before releasing anything.
    FDM.CancelReconnect();
    if (AwaitCopyInFlight(true))
        return aEvent->ignore();
    FWorker.Cancel();
    FDM.SorvikClient()->BreakCalls();
    FWorker.Wait();
    Guarded([this] { FDM.SorvikClient()->Close(); });
    Guarded([this] { TWindowPlacement::Save(*this, *Splitter1); });
    aEvent->accept();
}

// ---------------------------------------------------------------- fields

void TSorvikForm::Button1Click()
{
    TIniFile* ini = ProjectIni();
    if (!ini)
        throw EConnectError("No settings file is open");
    namespace key = ini::save;
    const std::string section = ini::SectionSave;
    ini->WriteText(section, key::MSISDN, S(MSISDN->text()));
    ini->WriteText(section, key::Suffix, S(Suffix->text()));
    ini->WriteFlag(section, key::Binary, Binary->isChecked());
    ini->WriteFlag(section, key::UDHI, UDHI->isChecked());
    ini->WriteFlag(section, key::DisplayImmediately, DisplayImmediately->isChecked());
    ini->WriteText(section, key::Message, Binary->isChecked() ? S(MsgHexEdit->text()) : StrToHex(S(MsgEdit->text())));
    ini->WriteNumber(section, key::ReportRequest, ReportRequest->currentIndex());
    ini->WriteNumber(section, key::VPHours, VP->currentIndex());
    ini->WriteNumber(section, key::Priority, Priority->currentIndex());
    ini->WriteText(section, key::Billing, S(Billing->text()));
    ini->WriteNumber(section, key::PID, PID->value());
    ini->WriteFlag(section, key::AutoReplyEnebled, AutoReply->isChecked());
    ini->WriteText(section, key::AutoReplyKeyWord, S(KeyWord->text()));
    ini->WriteText(section, key::AutoReplyReplyText, S(ReplyText->text()));
    ini->WriteNumber(section, key::Mass, MassNumber->value());
    ini->Flush();
    FDM.LogMessage(FormatText(SSaved, {ini->FilePath()}));
}

void TSorvikForm::StatusBarClick()
{
    const std::string hint = StatusHint();
    SetStatusPanel(2, hint.substr(0, hint.find('|')));
}

bool TSorvikForm::eventFilter(QObject* aWatched, QEvent* aEvent)
{  // An Alt letter that no control took never types into a field.
    if (aEvent->type() == QEvent::KeyPress && qobject_cast<QLineEdit*>(aWatched) &&
        static_cast<QKeyEvent*>(aEvent)->modifiers() == Qt::AltModifier)
        return true;
    if (aEvent->type() == QEvent::MouseButtonPress &&
        (aWatched == statusBar() || aWatched == StatusPanel0 || aWatched == StatusPanel1 || aWatched == StatusPanel2))
        StatusBarClick();
    return QMainWindow::eventFilter(aWatched, aEvent);
}

void TSorvikForm::TabSet1Click()
{
    const int page = std::max(0, TabSet1->currentIndex());
    Notebook2->setCurrentIndex(page);
    Notebook1->setCurrentIndex(page);
    if (page == HistoryPage)
        HistoryRefreshClick();
}

void TSorvikForm::HistoryRefreshClick()
{
    // The page reads on a thread of its own, with a store of its own.
    TIniFile* ini = ProjectIni();
    History->Refresh(ini ? ReadStoreSettings(*ini).FileName : std::string());
}

void TSorvikForm::HistoryRowActivated(int aRow)
{
    History->ShowRow(aRow);
}

void TSorvikForm::HistoryExportClick()
{
    const QString file =
        QFileDialog::getSaveFileName(this, QString::fromUtf8(SHistoryExportTitle),
                                     QString::fromUtf8(SHistoryExportName), QString::fromUtf8(SHistoryExportTypes));
    if (!file.isEmpty()) {
        const int rows = History->ExportCsv(file);
        FDM.LogMessage(FormatText(SExported, {rows, S(file)}));
    }
}

void TSorvikForm::BinaryClick()
{
    const bool binary = Binary->isChecked();
    const QPalette normal = QLineEdit().palette();
    QPalette surroundings = normal;
    surroundings.setColor(QPalette::Base, palette().color(QPalette::Window));
    MsgEdit->setReadOnly(binary);
    MsgEdit->setPalette(binary ? surroundings : normal);
    MsgHexEdit->setReadOnly(!binary);
    MsgHexEdit->setPalette(binary ? normal : surroundings);
    // Binary data is cut to what can be sent when the box is ticked. A
    // text is not: one that is too long is refused with its count at the
    // submission, and its hexadecimal mirror holds every byte of it.
    if (binary) {
        MsgEdit->setMaxLength(BinaryMaxLength);  // cuts the text from its end
        MsgHexEdit->setMaxLength(2 * BinaryMaxLength);
    } else {
        MsgEdit->setMaxLength(TextInputLimit);
        MsgHexEdit->setMaxLength(32767);
    }
    DisplayImmediately->setEnabled(!binary);
    UDHI->setEnabled(binary);
    ShowMessageCount();
}

void TSorvikForm::MsgEditChange()
{
    if (!Binary->isChecked())
        MsgHexEdit->setText(Q(StrToHex(S(MsgEdit->text()))));
    ShowMessageCount();
}

void TSorvikForm::ShowMessageCount()
{
    const int count = static_cast<int>(MsgEdit->text().size());
    MessageLength->setText(QString::number(count));
    const bool binary = Binary->isChecked();
    // One SMS holds 70 characters of UCS-2.
    const bool ucs2 = !binary && NeedsUcs2(MsgEdit->text());
    const int limit = binary ? BinaryMaxLength : ucs2 ? Ucs2MaxLength : TextMaxLength;
    QString coding = QStringLiteral("/ %1").arg(limit) + (ucs2 ? QStringLiteral(" UCS-2") : QString());
    MessageCoding->setText(coding);
    MessageCoding->setStyleSheet(count > limit ? QStringLiteral("color: #b00020; font-weight: bold;") : QString());
    MessageLength->setAccessibleName(QString::fromUtf8(SLengthName) + QStringLiteral(": ") + QString::number(count) +
                                     QLatin1Char(' ') + coding);
    MessageCoding->setAccessibleName(QString::fromUtf8(SCodingName) + QStringLiteral(": ") + coding);
}

void TSorvikForm::MsgHexEditChange()
{
    if (!Binary->isChecked())
        return;
    try {
        // One character per byte, so that the length counts the bytes.
        // Control bytes as their pictures: a NUL would end the text that
        // a screen reader is given.
        QString mirror = QString::fromLatin1(HexToStr(S(MsgHexEdit->text())));
        for (QChar& c : mirror)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                c = QChar(c.unicode() == 0x7F ? 0x2421 : 0x2400 + c.unicode());
        MsgEdit->setText(mirror);
    } catch (const EConvertError&) {
        // Half typed: the mirror waits for a whole hexadecimal text.
    }
}

void TSorvikForm::AutoReplyClick()
{
    ReplyText->setEnabled(AutoReply->isChecked());
    KeyWord->setEnabled(ReplyText->isEnabled());
    UpdateAutoReplySnapshot();
}

std::string TSorvikForm::GetMessageData() const
{
    if (Binary->isChecked())
        return HexData(MsgHexEdit->text());
    return S(MsgEdit->text());
}

TOutboxMessage TSorvikForm::SubmissionFields(const std::string& aData) const
{
    TOutboxMessage fields;
    fields.To = S(MSISDN->text());
    fields.From = S(Suffix->text());
    fields.Binary = Binary->isChecked();
    fields.Body = fields.Binary ? StrToHex(aData) : aData;
    fields.WithUDH = fields.Binary && UDHI->isChecked();
    fields.Validity = std::max(0, VP->currentIndex());
    fields.Priority = std::max(0, Priority->currentIndex());
    fields.Report = std::max(0, ReportRequest->currentIndex());
    fields.PID = PID->value();
    fields.Immediate = DisplayImmediately->isChecked();
    return fields;
}

void TSorvikForm::CheckPhoneNumber() const
{
    if (MSISDN->text().trimmed().isEmpty())
        throw EConvertError(SPhoneNumberEmpty);
}

// The rule every entry shares (the command line, the service's interface,
// its outbox): what one refuses, the others refuse too, and nothing goes
// out that could not be written to the gateway.
void TSorvikForm::CheckSubmission(const std::string& aData) const
{
    const auto refuse = [](const std::string& aFault) { throw EConvertError(FormatText(SNotSent, {aFault})); };
    if (const std::string fault = SmsNumberFault(S(MSISDN->text())); !fault.empty())
        refuse(fault);
    if (const std::string fault = SmsSuffixFault(S(Suffix->text())); !fault.empty())
        refuse(fault);
    if (!Binary->isChecked())
        if (const std::string fault = SmsTextFault(aData); !fault.empty())
            refuse("the text: " + fault);
}

// ---------------------------------------------------------------- network jobs

void TSorvikForm::Button3Click(QPushButton* aSender)
{
    if (FWorker.Busy())
        return;
    CheckPhoneNumber();
    if (!Binary->isChecked() && MsgEdit->text().size() > TextMaxLength)
        throw EConvertError(
            FormatText(STextTooLong, {static_cast<std::int64_t>(MsgEdit->text().size()), TextMaxLength}));
    const bool simple = aSender->property(TagProperty).toInt() > 0;
    const int count = MassNumber->value();
    const std::string data = GetMessageData();
    CheckSubmission(data);
    const TOutboxMessage fields = SubmissionFields(data);
    std::shared_ptr<Sms> msg = MakeSubmission(fields);
    const std::string shown = fields.Binary ? fields.Body : data;
    const std::string& to = fields.To;
    const std::string& suffix = fields.From;
    const double validity = ValidityPeriods.at(static_cast<std::size_t>(fields.Validity)).Value;
    const auto priority = static_cast<std::uint8_t>(fields.Priority);
    const bool intruder = fields.Immediate;

    FDM.LogMessage(FormatText(SSubmit, {count, to, shown}));
    TSubmissionRun::TWhat what{msg, simple, data, to, suffix, validity, priority, intruder, count};
    StartJob(TSubmissionRun(FDM, std::move(what),
                            [this](int aDone, int aTotal) {
                                PostToObject(this, [this, aDone, aTotal] { ShowProgress(aDone, aTotal); });
                            }),
             count, SSubmittingWhat);
}

void TSorvikForm::Button4Click()
{
    if (FWorker.Busy())
        return;
    TVelmoraWSClient* client = FDM.SorvikClient();
    TSorvikDM* dm = &FDM;
    StartJob(
        [client, dm](const std::atomic<bool>&) {
            try {
                client->Ping();
            } catch (const std::exception& E) {
                dm->LogMessage(E.what());
                dm->LogMessage(SPingDisconnected);
                if (dynamic_cast<const ETransportError*>(&E) && !dynamic_cast<const ETransportCancelled*>(&E))
                    dm->GatewayHealth(false, E.what());
                return;
            }
            dm->LogMessage(SPingConnected);
            dm->GatewayHealth(true, {});
        },
        0, SPingingWhat);
}

void TSorvikForm::Button2Click()
{
    TVelmoraWSClient* client = FDM.SorvikClient();
    switch (client->ReceiveMode()) {
    case rmNone:
        if (FWorker.Busy())
            return;
        StartJob(
            [this, client](const std::atomic<bool>&) {
                std::unique_ptr<Message> msg;
                try {
                    msg = client->Receive();
                } catch (const ETransportCancelled& E) {
                    LogFailure(E);
                    return;
                } catch (const ETransportError& E) {
                    LogFailure(E);
                    FDM.GatewayHealth(false, E.what());
                    return;
                } catch (const std::exception& E) {
                    LogFailure(E);
                    return;
                }
                FDM.GatewayHealth(true, {});
                if (msg)
                    ShowDelivered(*msg);
                else
                    FDM.LogMessage(SNothingToReceive);
            },
            0, SReceivingWhat);
        break;
    case rmPull: client->WakeReceiver(false); break;
    default: break;
    }
}

void TSorvikForm::ShowDelivered(const Message& aMsg)
{
    // A delivery report is shown as one that a receiver fetched, a message
    // answered by the auto-reply as one that a receiver fetched.
    if (dynamic_cast<const Response*>(&aMsg))
        return FDM.LogMessage(DescribeReceived(aMsg));
    const std::string line = DeliveredLine(aMsg);
    if (!line.empty())
        FDM.LogMessage(line);
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg))
        FDM.AutoReplyTo(*sms);
}

void TSorvikForm::CancelJobClick()
{
    FWorker.Cancel();
    JobCancel->setEnabled(false);
    // The copy in flight is not broken: the gateway may have taken it.
    JobProgress->setFormat(QString::fromUtf8(SCancelling));
    ShowPanel(StatusPanel2, QString::fromUtf8(SCancelling));
    FPanel2Busy = true;
}

void TSorvikForm::StartJob(TFormWorker::TJob aJob, int aTotal, const char* aWhat)
{
    FJobTotal = aTotal;
    FWorker.Start(std::move(aJob), this, [this](std::exception_ptr aError) { JobDone(aError); });
    FBusyWhat = aWhat;
    FBusySince = std::chrono::steady_clock::now();
    ShowBusy();
    FBusyTimer->start();
    if (aTotal > 0) {
        ShowProgress(0, aTotal);
        JobProgress->show();
        JobCancel->setEnabled(true);
        JobCancel->show();
    }
    UpdateActionButtons();
}

void TSorvikForm::ShowBusy()
{
    if (!FBusyWhat)
        return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - FBusySince).count();
    if (!JobCancel->isVisible() || JobCancel->isEnabled()) {
        ShowPanel(StatusPanel2, Q(FormatText(SBusySeconds, {FBusyWhat, static_cast<std::int64_t>(seconds)})));
        FPanel2Busy = true;
    }
}

bool TSorvikForm::AwaitCopyInFlight(bool aClose)
{
    if (!FWorker.Busy() || FJobTotal == 0)
        return false;
    const bool waiting = FAfterJob != TAfterJob::atNone;
    if (aClose || FAfterJob != TAfterJob::atClose)
        FAfterJob = aClose ? TAfterJob::atClose : TAfterJob::atDisconnect;
    if (waiting) {
        FDM.SorvikClient()->BreakCalls();  // the operator insists: the copy's outcome stays unknown
        return true;
    }
    FWorker.Cancel();
    JobCancel->setEnabled(false);
    JobProgress->setFormat(QString::fromUtf8(SCancelling));
    ShowPanel(StatusPanel2, QString::fromUtf8(aClose ? SClosingAfterCopy : SDisconnectingAfterCopy));
    FPanel2Busy = true;
    FFlightTimer->start(InFlightWaitMs());
    return true;
}

int TSorvikForm::InFlightWaitMs() const
{
    // The call's own timeout ends the wait; this bound only guards a
    // timeout of 0 (no limit) and a gateway that drips its answer.
    const int seconds = FDM.SorvikClient()->ParamInt(PARAM_PULL_REQUEST_TIMEOUT, 0);
    return (seconds > 0 && seconds < 120 ? seconds + 2 : 60) * 1000;
}

void TSorvikForm::JobDone(std::exception_ptr aError)
{
    const TAfterJob after = std::exchange(FAfterJob, TAfterJob::atNone);
    FFlightTimer->stop();
    FBusyTimer->stop();
    FBusyWhat = nullptr;
    if (FPanel2Busy)
        ShowPanel(StatusPanel2, QString());
    FPanel2Busy = false;
    JobProgress->hide();
    JobCancel->hide();
    if (FConnecting) {
        FConnecting = false;
        UpdateConnectionControls();
    }
    UpdateActionButtons();
    if (TabSet1->currentIndex() == HistoryPage)
        Guarded([this] { HistoryRefreshClick(); });
    if (aError)
        Guarded([aError] { std::rethrow_exception(aError); });
    if (after == TAfterJob::atDisconnect)
        Guarded([this] { FDM.SorvikClient()->Close(); });
    else if (after == TAfterJob::atClose)
        close();
}

void TSorvikForm::WaitForJob()
{
    // The hand-back is queued to this window: run it now.
    FWorker.Wait();
    QCoreApplication::sendPostedEvents(this);
}

void TSorvikForm::ShowProgress(int aDone, int aTotal)
{
    JobProgress->setRange(0, aTotal);
    JobProgress->setValue(aDone);
    JobProgress->setFormat(Q(FormatText(SProgress, {aDone, aTotal})));
}

void TSorvikForm::UpdateActionButtons()
{
    const bool idle = !FWorker.Busy();
    for (QPushButton* button : {Button3, Button5, Button4, Button2})
        button->setEnabled(idle);
}

}  // namespace sorvik
