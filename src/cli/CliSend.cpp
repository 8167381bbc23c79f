#include "CliSend.h"

#include <memory>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliFailure.h"
#include "CliOutput.h"
#include "CliRecipients.h"
#include "CliRun.h"
#include "client/PartsSender.h"
#include "client/Submission.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SmsParts.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::cli {

namespace {

constexpr const char* SInterrupted = "interrupted";
// After a failed part: the parts the gateway took before it.
constexpr const char* SPartsBefore = " (sent before it: %s)";
constexpr const char* SNotRecorded = "sent, but %d submission(s) not recorded in the message store (see the log)";

// The parts' message ids as send prints them: Id:"a" Id:"b"..., or the
// ids alone when quiet.
std::string PartIds(const std::vector<std::unique_ptr<Sms>>& aParts, std::size_t aCount, bool aQuiet)
{
    std::string ids;
    for (std::size_t i = 0; i < aCount; ++i)
        ids += (i > 0 ? " " : "") + (aQuiet ? aParts[i]->msgID : "Id:\"" + aParts[i]->msgID + "\"");
    return ids;
}

// One submission to aTo and its line: the message ids alone when quiet.
// aNameNumber adds the number to the line, when there are several. A long
// message goes as its parts under one reference of aReferences; a part
// that fails stops the message, and its error says which part it was and
// which parts went before.
void SubmitOne(const TCliArgs& aArgs, TVelmoraWSClient& aClient, TCliOutput& aOutput, const std::string& aTo,
               bool aNameNumber, const TConcatReferenceSource& aReferences, const std::atomic<bool>* aInterrupted)
{
    const std::string to = aNameNumber ? " to \"" + aTo + "\"" : std::string();
    if (aArgs.Command == TCommand::SimpleSend) {
        aClient.SimpleSend(aArgs.Text, aTo, aArgs.From, ValidityPeriods[static_cast<std::size_t>(aArgs.Validity)].Value,
                           static_cast<std::uint8_t>(aArgs.Priority), aArgs.Immediate);
        // The simple port gives no message id.
        aOutput.Say("Sent: simple submission to \"" + aTo + "\"");
        return;
    }
    const TOutboxMessage fields = SubmissionFields(aArgs, aTo);
    const std::uint8_t reference =
        SubmissionParts(fields) > 1 ? aReferences(aClient.ParamValue(PARAM_BA_ID), aTo) : std::uint8_t{0};
    const std::vector<std::unique_ptr<Sms>> parts = MakeSubmissions(fields, reference);
    std::size_t sent = 0;
    try {
        SendParts(aClient, parts, sent);
    } catch (...) {
        if (parts.size() == 1)
            throw;
        TCliFailure failure = DescribeFailure(std::current_exception(), aInterrupted);
        failure.Text = FormatText(
            SPartFailed, {static_cast<long long>(sent + 1), static_cast<long long>(parts.size()), failure.Text});
        if (sent > 0)
            failure.Text += FormatText(SPartsBefore, {PartIds(parts, sent, false)});
        throw ECliDescribed(std::move(failure));
    }
    if (aOutput.Quiet())
        aOutput.Result(PartIds(parts, parts.size(), true));
    else
        aOutput.Say("Sent: " + PartIds(parts, parts.size(), false) + to);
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

// MaxParts refuses a long message before any of it is sent, naming the
// option it came from, as a bad argument.
void CheckParts(const TCliArgs& aArgs, int aMaxParts)
{
    if (aArgs.Command != TCommand::Send && aArgs.Command != TCommand::Queue)
        return;
    const char* option = aArgs.Binary ? "--hex: " : "--text: ";
    std::size_t parts = 0;
    try {
        parts = SubmissionParts(SubmissionFields(aArgs, {}));
    } catch (const ESmsPartsError& E) {
        throw ECliUsage(option + std::string(E.what()));
    }
    if (const std::string fault = TooManyPartsFault(parts, aMaxParts); !fault.empty())
        throw ECliUsage(option + fault);
}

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
            const std::atomic<bool>* aInterrupted, const TSendOptions& aOptions)
{
    CheckParts(aArgs, aOptions.MaxParts);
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
                SubmitOne(aArgs, aClient, aOutput, to, several, aOptions.References, aInterrupted);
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
