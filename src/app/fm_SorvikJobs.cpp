// The main window's network jobs: Transmit and Simple trans., Ping and
// Receive run on the window's worker, one at a time, with the action
// buttons off, the progress and the busy time shown, and Cancel, Disconnect
// and closing waiting for the copy in flight.
#include "app/fm_Sorvik.h"

#include <chrono>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTimer>

#include "app/QtText.h"
#include "client/PartsSender.h"
#include "client/Submission.h"
#include "client/VelmoraWSClient.h"
#include "connect/Exceptions.h"
#include "connect/PostToObject.h"
#include "connect/TextHelpers.h"
#include "service/SmsParts.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/MessageLines.h"

namespace sorvik {

namespace {

// StartJob keeps these pointers in FBusyWhat without copying the text, so a label passed to it
// must outlive the job; string constants do.
constexpr const char* SPingingWhat = "Pinging";
constexpr const char* SReceivingWhat = "Receiving";
constexpr const char* SSubmittingWhat = "Submitting";

}  // namespace

// Reads and checks the controls on the window's thread, then hands plain copies to the run. A
// refused number, body or part count throws before StartJob, so no job has begun and the buttons
// stay as they were.
void TSorvikForm::Button3Click(QPushButton* aSender)
{
    if (FWorker.Busy())
        return;
    CheckPhoneNumber();
    const bool simple = aSender->property(TagProperty).toInt() > 0;
    const int count = MassNumber->value();
    const std::string data = GetMessageData();
    CheckSubmission(data);
    const TOutboxMessage fields = SubmissionFields(data);
    CheckParts(fields, simple);
    const std::string shown = fields.Binary ? fields.Body : data;
    const std::string& to = fields.To;
    const std::string& suffix = fields.From;
    const double validity = ValidityPeriods.at(static_cast<std::size_t>(fields.Validity)).Value;
    const auto priority = static_cast<std::uint8_t>(fields.Priority);
    const bool intruder = fields.Immediate;

    FDM.LogMessage(FormatText(SSubmit, {count, to, shown}));
    TVelmoraWSClient* client = FDM.SorvikClient();
    const auto references = [client](const std::string& aAccount, const std::string& aTo) {
        return client->NextConcatReference(aAccount, aTo);
    };
    TSubmissionRun::TWhat what{fields, references, simple, data, to, suffix, validity, priority, intruder, count};
    // The run reports its progress from the worker, while widgets may be touched only on the
    // window's thread. The two numbers are therefore copied into a call posted to this window.
    StartJob(TSubmissionRun(FDM, std::move(what),
                            [this](int aDone, int aTotal) {
                                PostToObject(this, [this, aDone, aTotal] { ShowProgress(aDone, aTotal); });
                            }),
             count, SSubmittingWhat);
}

// Refuses a message that would need too many SMS before a job is started. Each fault found here
// leaves as an EConvertError in the SNotSent wording.
void TSorvikForm::CheckParts(const TOutboxMessage& aFields, bool aSimple) const
{
    const auto refuse = [](const std::string& aFault) { throw EConvertError(FormatText(SNotSent, {aFault})); };
    if (aSimple) {
        // The simple port takes no header to tie parts together.
        const std::size_t parts = CountSmsText(aFields.Body).Parts;
        // A binary body passes this branch whatever its text count; a text counted as 3 parts is
        // refused with that number.
        if (!aFields.Binary && parts > 1)
            refuse(FormatText(SSimpleOneSms, {static_cast<long long>(parts)}));
        return;
    }
    std::size_t parts = 0;
    // The handler ends in refuse, which throws, so the limit check below runs only with a count
    // that SubmissionParts returned.
    try {
        parts = SubmissionParts(aFields);
    } catch (const ESmsPartsError& E) {
        refuse(E.what());
    }
    TIniFile* ini = ProjectIni();
    const int maxParts = ini ? ReadMaxParts(*ini) : ini::client::MaxPartsDefault;
    if (const std::string fault = TooManyPartsFault(parts, maxParts); !fault.empty())
        refuse(fault);
}

// The job catches the ping's failures itself and logs them, so JobDone gets no exception for them.
// Its total of 0 means no progress bar and no Cancel, and AwaitCopyInFlight does not wait for it.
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
                // Only a transport failure that was not a cancellation marks the gateway as down;
                // other errors leave its recorded health alone.
                if (dynamic_cast<const ETransportError*>(&E) && !dynamic_cast<const ETransportCancelled*>(&E))
                    dm->GatewayHealth(false, E.what());
                return;
            }
            dm->LogMessage(SPingConnected);
            dm->GatewayHealth(true, {});
        },
        0, SPingingWhat);
}

// What the button does depends on the receive mode. With rmNone a job fetches one message; with
// rmPull the receiver is merely woken, so the worker may be busy meanwhile; other modes do
// nothing.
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
                // The cancelled case is caught ahead of the general transport one, so that a call
                // broken on purpose does not count against the gateway's health.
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
                // Set before looking at msg: an empty answer also shows that the gateway was
                // reached.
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
    // An empty line means there is nothing to log, yet an Sms still goes on to the auto-reply
    // below.
    const std::string line = DeliveredLine(aMsg);
    if (!line.empty())
        FDM.LogMessage(line);
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg))
        FDM.AutoReplyTo(*sms);
}

// Only asks the worker to stop; the controls are put back later, by JobDone, when the job has
// really ended.
void TSorvikForm::CancelJobClick()
{
    FWorker.Cancel();
    // Being disabled while still visible also tells ShowBusy to leave the cancelling text in the
    // panel.
    JobCancel->setEnabled(false);
    // The copy in flight is not broken: the gateway may have taken it.
    JobProgress->setFormat(QString::fromUtf8(SCancelling));
    ShowPanel(StatusPanel2, QString::fromUtf8(SCancelling));
    FPanel2Busy = true;
}

// The caller must have seen the worker idle. JobDone is queued to this window, so it cannot run
// before the lines after Start have set the busy state that it clears. aTotal is the number of
// copies, or 0 for a job that has none to count.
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
    // The steady clock keeps the count right when the system time is changed; 3.9 seconds are
    // shown as 3.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - FBusySince).count();
    if (!JobCancel->isVisible() || JobCancel->isEnabled()) {
        ShowPanel(StatusPanel2, Q(FormatText(SBusySeconds, {FBusyWhat, static_cast<std::int64_t>(seconds)})));
        FPanel2Busy = true;
    }
}

// Returns true when the caller must hold back because JobDone will close or disconnect later, and
// false when it may go on at once. The first request stops further copies and starts the time
// limit; a repeated one breaks the call in flight.
bool TSorvikForm::AwaitCopyInFlight(bool aClose)
{
    if (!FWorker.Busy() || FJobTotal == 0)
        return false;
    const bool waiting = FAfterJob != TAfterJob::atNone;
    // Closing outranks disconnecting: Disconnect followed by Close becomes atClose, while Close
    // followed by Disconnect stays atClose.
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
    // In milliseconds: a timeout of 30 gives 32000, two seconds of grace after the call's own end,
    // and 0 gives 60000.
    return (seconds > 0 && seconds < 120 ? seconds + 2 : 60) * 1000;
}

// Runs on the window's thread after the job, failed or not. The pending action is taken and reset
// first, because AwaitCopyInFlight reads anything but atNone as a repeated request.
void TSorvikForm::JobDone(std::exception_ptr aError)
{
    const TAfterJob after = std::exchange(FAfterJob, TAfterJob::atNone);
    FFlightTimer->stop();
    FBusyTimer->stop();
    // With no label ShowBusy returns at once, so a late tick cannot write to the panel again.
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
    // Rethrown on the window's thread, after the controls are back in their idle state.
    if (aError)
        Guarded([aError] { std::rethrow_exception(aError); });
    // Kept last, since close() may end the window and nothing here should use it afterwards.
    if (after == TAfterJob::atDisconnect)
        Guarded([this] { FDM.SorvikClient()->Close(); });
    else if (after == TAfterJob::atClose)
        close();
}

// Without the second step JobDone would stay in the event queue after the worker had finished, and
// the caller would go on with the busy state still set.
void TSorvikForm::WaitForJob()
{
    // The hand-back is queued to this window: run it now.
    FWorker.Wait();
    QCoreApplication::sendPostedEvents(this);
}

void TSorvikForm::ShowProgress(int aDone, int aTotal)
{
    // Qt draws a range of 0 to 0 as an endless busy bar; StartJob avoids that by calling this only
    // for a total above 0.
    JobProgress->setRange(0, aTotal);
    JobProgress->setValue(aDone);
    JobProgress->setFormat(Q(FormatText(SProgress, {aDone, aTotal})));
}

// Asks the worker instead of keeping a flag, so it has to be called after each change of that
// state, as StartJob and JobDone do.
void TSorvikForm::UpdateActionButtons()
{
    const bool idle = !FWorker.Busy();
    for (QPushButton* button : {Button3, Button5, Button4, Button2})
        button->setEnabled(idle);
}

}  // namespace sorvik
