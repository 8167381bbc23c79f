#include "CliSend.h"

#include <memory>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliFailure.h"
#include "CliOutput.h"
#include "CliRecipients.h"
#include "CliRun.h"
#include "client/Submission.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::cli {

namespace {

constexpr const char* SInterrupted = "interrupted";
constexpr const char* SNotRecorded = "sent, but %d submission(s) not recorded in the message store (see the log)";

// One submission to aTo and its line: the message id alone when quiet.
// aNameNumber adds the number to the line, when there are several.
void SubmitOne(const TCliArgs& aArgs, TVelmoraWSClient& aClient, TCliOutput& aOutput, const std::string& aTo,
               bool aNameNumber)
{
    const std::string to = aNameNumber ? " to \"" + aTo + "\"" : std::string();
    if (aArgs.Command == TCommand::SimpleSend) {
        aClient.SimpleSend(aArgs.Text, aTo, aArgs.From, ValidityPeriods[static_cast<std::size_t>(aArgs.Validity)].Value,
                           static_cast<std::uint8_t>(aArgs.Priority), aArgs.Immediate);
        // The simple port gives no message id.
        aOutput.Say("Sent: simple submission to \"" + aTo + "\"");
        return;
    }
    std::unique_ptr<Request> msg = MakeSubmission(SubmissionFields(aArgs, aTo));
    aClient.Send(*msg);
    if (aOutput.Quiet())
        aOutput.Result(msg->msgID);
    else
        aOutput.Say("Sent: Id:\"" + msg->msgID + "\"" + to);
}

// Wipes the progress line however the run ends, so that the error lines
// that follow start at the left margin.
class TProgressScope {
public:
    explicit TProgressScope(TCliOutput& aOutput) : FOutput(aOutput) {}
    ~TProgressScope() { FOutput.EndProgress(); }
    TProgressScope(const TProgressScope&) = delete;
    TProgressScope& operator=(const TProgressScope&) = delete;

private:
    TCliOutput& FOutput;
};

struct TTally {
    int Total = 0;
    int Sent = 0;
    int Refused = 0;
    int Failed = 0;
    int Done() const { return Sent + Refused + Failed; }
    std::string Progress() const
    {
        const int failed = Refused + Failed;
        return "Sent " + std::to_string(Sent) + " of " + std::to_string(Total) +
               (failed > 0 ? " (" + std::to_string(failed) + " failed)" : std::string());
    }
    std::string Summary() const
    {
        const int notTried = Total - Done();
        return "Sent: " + std::to_string(Sent) + ", refused: " + std::to_string(Refused) +
               ", failed: " + std::to_string(Failed) +
               (notTried > 0 ? ", not tried: " + std::to_string(notTried) : std::string());
    }
};

void StopIfInterrupted(const std::atomic<bool>* aInterrupted)
{
    // The client breaks every call once interrupted; this spares the start
    // of one more.
    if (aInterrupted && aInterrupted->load())
        throw ETransportCancelled(SInterrupted);
}

}  // namespace

TOutboxMessage SubmissionFields(const TCliArgs& aArgs, const std::string& aTo)
{
    TOutboxMessage fields;
    fields.To = aTo;
    fields.From = aArgs.From;
    fields.Binary = aArgs.Binary.has_value();
    fields.Body = aArgs.Binary ? StrToHex(*aArgs.Binary) : aArgs.Text;
    fields.WithUDH = aArgs.WithUDH;
    fields.Validity = aArgs.Validity;
    fields.Priority = aArgs.Priority;
    fields.Report = aArgs.Report;
    fields.PID = aArgs.PID;
    fields.Immediate = aArgs.Immediate;
    return fields;
}

int RunSend(const TCliArgs& aArgs, TVelmoraWSClient& aClient, TCliOutput& aOutput,
            const std::atomic<bool>* aInterrupted)
{
    const std::vector<std::string> numbers = Recipients(aArgs);
    const bool several = numbers.size() > 1 || !aArgs.ToFiles.empty();
    const int copies = aArgs.Command == TCommand::Send ? aArgs.Count : 1;
    TTally tally;
    tally.Total = static_cast<int>(numbers.size()) * copies;

    aClient.Open();
    const std::uint64_t unrecordedBefore = aClient.Inbox().RecordFailures();
    TProgressScope progress(aOutput);
    int result = ecSuccess;
    for (const std::string& to : numbers) {
        for (int copy = 0; copy < copies; ++copy) {
            try {
                StopIfInterrupted(aInterrupted);
                SubmitOne(aArgs, aClient, aOutput, to, several);
                ++tally.Sent;
            } catch (...) {
                const TCliFailure failure = DescribeFailure(std::current_exception(), aInterrupted);
                // One number: its failure is the run's, told as before.
                // An interrupt ends every run after its summary.
                if (!several)
                    throw;
                if (aInterrupted && aInterrupted->load()) {
                    aOutput.EndProgress();
                    aOutput.Say(tally.Summary());
                    throw;
                }
                aOutput.Error("to \"" + to + "\": " + failure.Text);
                (failure.Code == ecRefused ? tally.Refused : tally.Failed) += 1;
                if (result == ecSuccess)
                    result = failure.Code;
                // The number's other copies would most likely fail alike.
                break;
            }
            if (tally.Total > 1)
                aOutput.Progress(tally.Progress());
        }
    }
    aOutput.EndProgress();
    if (several)
        aOutput.Say(tally.Summary());
    aClient.Close();
    // Sent all the same: the store is the program's record, the gateway's
    // acceptance is the user's. Scripts see it in the exit code.
    const std::uint64_t unrecorded = aClient.Inbox().RecordFailures() - unrecordedBefore;
    if (unrecorded > 0) {
        aOutput.Error(FormatText(SNotRecorded, {static_cast<long long>(unrecorded)}));
        if (result == ecSuccess)
            result = ecNotRecorded;
    }
    return result;
}

}  // namespace sorvik::cli
