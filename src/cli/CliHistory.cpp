#include "CliHistory.h"

#include <filesystem>

#include "CliRun.h"
#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"
#include "settings/HistoryText.h"

namespace sorvik::cli {

namespace {

constexpr const char* SStoreOff = "the message store is off (StoreFile=NUL in the settings)";
constexpr const char* SNoStoreYet = "no message store yet: \"%s\" does not exist";
constexpr const char* SNoSubmission = "no submission with the id \"%s\" in \"%s\"";
constexpr const char* SPartOf = "Part %d of %d of a long message";
constexpr const char* SPartLine = "  Part %d: Id:\"%s\"  %s";

// The store to read, or null when its file does not exist yet: reading
// must not leave an empty store behind. Opened for reading only, so a
// reader needs no write access and never migrates a store another process
// may be writing.
std::unique_ptr<TMessageStore> OpenToRead(const TStoreSettings& aStore, TCliOutput& aOutput)
{
    if (aStore.FileName.empty())
        throw Exception(SStoreOff);
    std::error_code ignored;
    if (!IsPgLocation(aStore.FileName) && !std::filesystem::exists(aStore.FileName, ignored)) {
        aOutput.Say(FormatText(SNoStoreYet, {aStore.FileName}));
        return nullptr;
    }
    auto store = MakeMessageStore(aStore.FileName, aStore.Instance);
    store->OpenReadOnly(aStore.FileName);
    return store;
}

// One row on one line: time, direction, sender -> recipient, the text in
// quotes, the status and the id.
std::string PlainLine(const std::array<std::string, hcCount>& aCells)
{
    // The instance only from a store several instances share.
    return aCells[hcTime] + "  " + aCells[hcDirection] + "  " + OneLine(aCells[hcFrom]) + " -> " +
           OneLine(aCells[hcTo]) + "  \"" + OneLine(aCells[hcBody]) + "\"  " + OneLine(aCells[hcStatus]) + "  Id:\"" +
           OneLine(aCells[hcId]) + "\"" +
           (aCells[hcInstance].empty() ? "" : "  Instance:\"" + OneLine(aCells[hcInstance]) + "\"");
}

// The host (and port) of a callback URL: its path or query may hold a
// receiver's token, which a status line does not show.
std::string CallbackHost(const std::string& aUrl)
{
    const std::size_t scheme = aUrl.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::string authority = aUrl.substr(start, aUrl.find_first_of("/?#", start) - start);
    return authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
}

// A row's callback: where it goes, then each event with how its posts went.
void ShowCallback(TMessageStore& aStore, const TOutboxMessage& aRow, TCliOutput& aOutput)
{
    if (aRow.Callback.empty())
        return;
    aOutput.Result("Callback: " + OneLine(CallbackHost(aRow.Callback)));
    for (const TCallbackEvent& event : aStore.CallbackEvents(aRow.Id))
        aOutput.Result("  " + HistoryTime(event.At) + "  " + event.State + "  " + CallbackStatusName(event.Status) +
                       ", " + std::to_string(event.Attempts) + (event.Attempts == 1 ? " attempt" : " attempts") +
                       (event.LastError.empty() ? std::string() : ", last error: " + OneLine(event.LastError)));
}

}  // namespace

int RunHistory(const TCliArgs& aArgs, const TStoreSettings& aStore, TCliOutput& aOutput)
{
    const std::unique_ptr<TMessageStore> store = OpenToRead(aStore, aOutput);
    THistoryFilter filter;
    filter.Direction = aArgs.Sent       ? THistoryDirection::hdSent
                       : aArgs.Received ? THistoryDirection::hdReceived
                                        : THistoryDirection::hdBoth;
    if (!aArgs.Number.empty())
        filter.Number = aArgs.Number;
    if (!aArgs.Since.empty()) {
        TStoreTime since;
        ParseHistoryTime(aArgs.Since, since);  // checked by the parser
        filter.Since = since;
    }
    filter.Limit = aArgs.Limit;
    const std::vector<THistoryRow> rows = store ? store->History(filter) : std::vector<THistoryRow>();
    if (aArgs.Csv) {
        std::string csv = CsvHeader();
        for (const THistoryRow& row : rows)
            csv += CsvLine(HistoryCells(row));
        // Whole, as written: a line break inside a quoted cell is data.
        aOutput.Raw(csv);
        return ecSuccess;
    }
    for (const THistoryRow& row : rows)
        aOutput.Result(PlainLine(HistoryCells(row)));
    return ecSuccess;
}

int RunStatus(const TCliArgs& aArgs, const TStoreSettings& aStore, const std::string& aAccount, TCliOutput& aOutput)
{
    const std::unique_ptr<TMessageStore> store = OpenToRead(aStore, aOutput);
    // An outbox row, by its id (a number) or by the message id it was given.
    std::optional<TOutboxMessage> row;
    if (store) {
        const bool number = !aArgs.MsgID.empty() && aArgs.MsgID.size() < 19 &&
                            aArgs.MsgID.find_first_not_of("0123456789") == std::string::npos;
        row = number ? store->FindOutbox(std::stoll(aArgs.MsgID)) : store->FindOutboxByMsgID(aArgs.MsgID);
    }
    const std::string msgID = row ? row->MsgID : aArgs.MsgID;
    const std::string account = row && !row->Account.empty() ? row->Account : aAccount;
    const std::optional<TSubmission> found =
        store && !msgID.empty() ? store->FindSubmission(account, msgID) : std::nullopt;
    if (row) {
        aOutput.Result("Outbox: " + std::to_string(row->Id) + " " + OutboxStateName(row->State) +
                       (row->Detail.empty() ? std::string() : " (" + OneLine(row->Detail) + ")"));
        for (const TOutboxEvent& event : store->OutboxEvents(row->Id))
            aOutput.Result("  " + HistoryTime(event.At) + "  " + event.State +
                           (event.Detail.empty() ? std::string() : "  " + OneLine(event.Detail)));
        ShowCallback(*store, *row, aOutput);
        if (!found) {
            aOutput.Result("To: " + OneLine(row->To) + " Kind: " + (row->Binary ? "binary" : "text"));
            aOutput.Result("Body: \"" + OneLine(row->Body) + "\"");
            return ecSuccess;
        }
    }
    if (!found) {
        aOutput.Error(FormatText(SNoSubmission, {aArgs.MsgID, aStore.FileName}));
        return ecNotFound;
    }
    const TSubmission& s = *found;
    static constexpr const char* kinds[] = {"text", "binary", "simple"};
    aOutput.Result("Id: \"" + OneLine(s.MsgID) + "\"");
    aOutput.Result("From: " + OneLine(s.From) + " To: " + OneLine(s.To) + " Kind: " + kinds[static_cast<int>(s.Kind)]);
    aOutput.Result("Body: \"" + OneLine(s.Body) + "\"");
    aOutput.Result("Submitted: " + HistoryTime(s.SubmittedAt));
    TSubmission answer = s;
    answer.HasReport = false;
    aOutput.Result("Answer: " + OneLine(SubmissionStatus(answer)));
    if (s.HasReport)
        aOutput.Result("Report: " + OneLine(SubmissionStatus(s)) + " at " + HistoryTime(s.ReportAt));
    else
        aOutput.Result("Report: none yet");
    if (s.PartCount > 0) {
        // A part of a long message: the message as History shows it, then
        // each of its parts.
        THistoryRow message;
        message.Parts = store->SubmissionParts(s.Account, s.PartsOf.empty() ? s.MsgID : s.PartsOf);
        message.Submission = message.Parts.empty() ? s : message.Parts.front();
        aOutput.Result(FormatText(SPartOf, {s.PartIndex, s.PartCount}) + ": " + OneLine(SentRowStatus(message)));
        for (const TSubmission& part : message.Parts)
            aOutput.Result(
                FormatText(SPartLine, {part.PartIndex, OneLine(part.MsgID), OneLine(SubmissionStatus(part))}));
    }
    return ecSuccess;
}

}  // namespace sorvik::cli
