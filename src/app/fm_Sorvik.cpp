// The main window's behaviour: the handlers of its controls, the data
// module's view (status panels, notices, the auto-reply snapshot), errors,
// connect and disconnect. Its construction is in fm_SorvikControls.cpp, its
// network jobs in fm_SorvikJobs.cpp.
#include "app/fm_Sorvik.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

#include "app/HistoryPage.h"
#include "app/QtText.h"
#include "app/WindowPlacement.h"
#include "app/dg_SorvikSettings.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/PostToObject.h"
#include "connect/Terminal.h"
#include "connect/TextHelpers.h"
#include "service/SmsInput.h"
#include "service/SmsParts.h"
#include "service/SoapErrors.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"
#include "settings/StoreSettings.h"

namespace sorvik {

namespace {

constexpr const char* SHistoryExportTitle = "Export the history";
constexpr const char* SHistoryExportTypes = "CSV files (*.csv);;All files (*)";
constexpr const char* SHistoryExportName = "history.csv";

constexpr int BinaryMaxLength = 140;
// The counter beside the message: the coding, the SMS it takes, and the
// units it uses of the room those SMS hold.
constexpr const char* SCounter = "%1 \u00b7 %2 SMS \u00b7 %3 / %4";
constexpr const char* SGsmCoding = "GSM";
constexpr const char* SUcs2Coding = "UCS-2";
constexpr const char* SBinaryCoding = "Binary";
constexpr const char* SPanel0Name = "Account";
constexpr const char* SPanel1Name = "Link";
constexpr const char* SPanel2Name = "Status";
constexpr const char* SLengthName = "Message length";
constexpr const char* SCodingName = "Limit and coding";
constexpr const char* SConnectingWhat = "Connecting";

// The bytes of a hexadecimal text, or an error naming the first character
// that is not a digit and where it stands (counted from 1).
std::string HexData(const QString& aHex)
{
    // Checked before the conversion so that the error can name the character and its place: "0G1"
    // is refused for "G" at position 2. QChar::isDigit also accepts the digits of other scripts,
    // hence the extra bound of 128.
    for (qsizetype i = 0; i < aHex.size(); ++i) {
        const QChar c = aHex[i];
        if (!(c.isDigit() && c.unicode() < 128) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            throw EConvertError(FormatText(SBadHexDigit, {S(QString(c)), static_cast<std::int64_t>(i + 1)}));
    }
    // Two digits make one byte, so "ABC" is refused with its count of 3. The digits are checked
    // first, so a wrong character is reported in preference to an odd length.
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
    // The accessible name joins the panel's purpose and its text, as in "Link: 1 min 5 s", because
    // the text alone does not say what it describes. An empty panel is announced by its purpose.
    const char* name = aPanel == StatusPanel0 ? SPanel0Name : aPanel == StatusPanel1 ? SPanel1Name : SPanel2Name;
    aPanel->setText(aText);
    aPanel->setAccessibleName(aText.isEmpty() ? QString::fromUtf8(name)
                                              : QString::fromUtf8(name) + QStringLiteral(": ") + aText);
}

// ---------------------------------------------------------------- the data module's view

void TSorvikForm::SetStatusPanel(int aPanel, const std::string& aText)
{
    // A panel number outside 0 to 2 is ignored.
    QLabel* panels[] = {StatusPanel0, StatusPanel1, StatusPanel2};
    if (aPanel >= 0 && aPanel < 3)
        ShowPanel(panels[aPanel], Q(aText));
    // JobDone clears panel 2 when this flag is set. With the flag off, a message written here
    // after the last busy text stays when the job ends.
    if (aPanel == 2)
        FPanel2Busy = false;  // another message replaced the busy text
}

// Sets the buttons from two facts, whether the client is active and whether a connect job runs, so
// it must be called after either changes. The action buttons are hidden as a whole while
// disconnected.
void TSorvikForm::UpdateConnectionControls()
{
    const bool active = FDM.SorvikClient()->Active();
    Notebook1->setVisible(active);
    // While a connect runs neither Connect nor Setup can start another.
    ConnectButton->setEnabled(!active && !FConnecting);
    SetupButton->setEnabled(ConnectButton->isEnabled());
    DisconnectButton->setEnabled(active);
    // Each connection loads the settings file, and the open runs on the worker, so saving is held
    // back until it is done.
    Button1->setEnabled(!FConnecting);
    UpdateActionButtons();
}

TAutoReplySettings TSorvikForm::AutoReplySnapshot() const
{
    std::lock_guard<std::mutex> lock(FAutoReplyLock);
    // The copy is made before the lock is released, so the caller gets a switch, keyword and reply
    // that belong together.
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
        // Notices are counted on the main thread, since ShowNotice posts them here, so the
        // counters need no lock. For five notices 200 ms apart, the first is logged at once and
        // the other four give one line, with the count 4 and the last text, a second after the
        // fifth.
        ++FNoticesHeld;
        FLastNotice = aNotice;
    } else {
        FDM.LogMessage(FormatText(SPushNotice, {aNotice}));
    }
    // Started anew by held notices as well. Notices that keep coming less than a second apart are
    // therefore held until they pause.
    FNoticeTimer->start();
}

void TSorvikForm::FlushNotices()
{
    // A lone notice was already logged when it arrived, so nothing is held and no second line
    // appears.
    if (FNoticesHeld > 0)
        FDM.LogMessage(FormatText(SMoreNotices, {FNoticesHeld, FLastNotice}));
    FNoticesHeld = 0;
    FLastNotice.clear();
}

void TSorvikForm::UpdateAutoReplySnapshot()
{
    // The controls are read here on the main thread before the lock is taken; a thread asking for
    // the copy waits just for the move.
    TAutoReplySettings now{AutoReply->isChecked(), S(KeyWord->text()), S(ReplyText->text())};
    std::lock_guard<std::mutex> lock(FAutoReplyLock);
    FAutoReply = std::move(now);
}

// ---------------------------------------------------------------- errors

void TSorvikForm::Guarded(const std::function<void()>& aHandler)
{
    // The last stop for errors of the handlers: a refused input, thrown as an exception by a
    // check, ends the handler and its text is shown to the user.
    try {
        aHandler();
    } catch (const std::exception& E) {
        ShowError(E.what());
    }
}

void TSorvikForm::ShowError(const std::string& aText)
{
    // When OnErrorBox is set it receives the text in place of the message box, which would
    // otherwise wait for the user. An empty text still opens the box.
    if (!aText.empty() && OnErrorBox) {
        OnErrorBox(aText);
        return;
    }
    QMessageBox::critical(this, windowTitle(), Q(aText));
}

// The worker calls this from the connect, submit and receive jobs, so it uses LogMessage, which
// any thread may call, and touches no control.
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
    // A click replaces a reopen that is still due, so that the two do not follow each other.
    FDM.CancelReconnect();
    StartConnect();
}

// Reached from the Connect button and, through StartOpen, from the reconnect check. It does
// nothing while a job runs or the client is already active, so the caller need not check first.
void TSorvikForm::StartConnect()
{
    if (FWorker.Busy() || FDM.SorvikClient()->Active())
        return;
    TVelmoraWSClient* client = FDM.SorvikClient();
    TSorvikDM* dm = &FDM;
    // Set before the controls are updated, so that Connect, Setup and Save are already off when
    // the job starts. JobDone clears it, whether the open worked or failed.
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
                // Decided here, while the exception still exists; the posted call runs later on
                // the main thread and carries just the answer.
                const bool passing = TSorvikDM::IsPassingOpenError(E);
                PostToObject(this, [this, passing] {
                    // ArmReconnect belongs to the main thread. The client is asked again because
                    // time passes between the failure and this call, and a client that has become
                    // active needs no reopen.
                    if (passing && !FDM.SorvikClient()->Active())
                        FDM.ArmReconnect();
                });
                return;
            }
            // A separate step, because a failed ping does not undo the open: the client stays
            // active and the failure is reported as the health of the link.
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
    // When OnRunSetup is set it takes the place of the built-in dialog.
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
    // Without a settings file the error is thrown, and the guard around the handler shows it.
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
    // Both forms are stored as hexadecimal: the binary field as typed, a text by its bytes, so
    // "Hi" is written as "4869". This keeps line breaks or other special characters out of the
    // file; LoadSaved uses the saved Binary flag to tell the forms apart.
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
    // Written out before the log line, so that the line reports a save that has been done.
    ini->Flush();
    FDM.LogMessage(FormatText(SSaved, {ini->FilePath()}));
}

void TSorvikForm::StatusBarClick()
{
    const std::string hint = StatusHint();
    // Goes through SetStatusPanel so that panel 2 no longer counts as showing the busy text.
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
    // Qt gives -1 when no tab is current; page 0 is then shown.
    const int page = std::max(0, TabSet1->currentIndex());
    Notebook2->setCurrentIndex(page);
    Notebook1->setCurrentIndex(page);
    // The history is read again each time its tab is opened, so it does not show an old state.
    if (page == HistoryPage)
        HistoryRefreshClick();
}

void TSorvikForm::HistoryRefreshClick()
{
    // The page reads on a thread of its own, with a store of its own.
    TIniFile* ini = ProjectIni();
    // The store's name is taken from the settings at each refresh, so a change made in Setup takes
    // effect without a restart. With no settings file the page gets an empty name.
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
    // An empty name means that the dialog was cancelled; then nothing is written or logged.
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
        MsgHexEdit->setMaxLength(HexMirrorLimit);
    }
    DisplayImmediately->setEnabled(!binary);
    UDHI->setEnabled(binary);
    ShowMessageCount();
}

void TSorvikForm::MsgEditChange()
{
    // In binary mode this field is itself the mirror. Writing back from here would make the two
    // change handlers call each other.
    if (!Binary->isChecked())
        MsgHexEdit->setText(Q(StrToHex(S(MsgEdit->text()))));
    ShowMessageCount();
}

void TSorvikForm::ShowMessageCount()
{
    const int count = static_cast<int>(MsgEdit->text().size());
    MessageLength->setText(QString::number(count));
    // Binary data is one SMS of octets (the field holds no more); a text is
    // counted as it goes, in septets of the GSM alphabet (an extension
    // character takes two) or in UCS-2 units, in as many SMS as it takes.
    // The room is that of those SMS, less what a character at a part's end
    // that moves whole to the next part leaves empty.
    QString coding;
    std::size_t parts = 1;
    if (Binary->isChecked()) {
        coding =
            QString::fromUtf8(SCounter).arg(QString::fromUtf8(SBinaryCoding)).arg(1).arg(count).arg(BinaryMaxLength);
    } else {
        const TSmsCount sms = CountSmsText(S(MsgEdit->text()));
        parts = sms.Parts;
        coding = QString::fromUtf8(SCounter)
                     .arg(QString::fromUtf8(sms.Alphabet == TSmsAlphabet::Ucs2 ? SUcs2Coding : SGsmCoding))
                     .arg(sms.Parts)
                     .arg(sms.Units)
                     .arg(sms.Units + sms.Left);
    }
    MessageCoding->setText(coding);
    // On one line where the window has room for it; where it has not (a
    // narrow screen, a long text), the label wraps it instead of cutting it.
    MessageCoding->setMinimumWidth(MessageCoding->fontMetrics().horizontalAdvance(coding) + 1);
    // More parts than MaxParts are more than Transmit sends.
    TIniFile* ini = ProjectIni();
    const std::size_t maxParts = static_cast<std::size_t>(ini ? ReadMaxParts(*ini) : ini::client::MaxPartsDefault);
    MessageCoding->setStyleSheet(parts > maxParts ? QStringLiteral("color: #b00020; font-weight: bold;") : QString());
    MessageLength->setAccessibleName(QString::fromUtf8(SLengthName) + QStringLiteral(": ") + QString::number(count) +
                                     QStringLiteral(", ") + coding);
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
    // The disabled fields keep their text, and the new state of the box is copied for the threads
    // that read the snapshot.
    ReplyText->setEnabled(AutoReply->isChecked());
    KeyWord->setEnabled(ReplyText->isEnabled());
    UpdateAutoReplySnapshot();
}

std::string TSorvikForm::GetMessageData() const
{
    // The strict conversion: digits that the mirror ignored while they were half typed raise an
    // error here, which stops the submission before anything is sent.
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
    // A number of blanks counts as empty. This must run before ConfirmNumber, which accepts an
    // empty text without a question.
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

}  // namespace sorvik
