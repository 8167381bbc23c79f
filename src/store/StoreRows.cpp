/*
 * Turns the rows a backend selected into the store's records, gathers the parts of long messages
 * and pairs reports with submissions. Columns are read by position, so the indexes here and the
 * column lists in the header must change together. For a history page, ReadHistoryRow builds the
 * rows, HasLongMessage tells whether parts need reading, and AttachParts hands them out by account
 * and StoredPartsOf. A report and its submission may be recorded in either order: ApplyNewReport
 * serves a report that comes second, ApplyStoredReport a submission that does.
 */
#include "store/StoreRows.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

namespace sorvik {

namespace {

// Values of the int columns a program may have written anything into are
// kept as they are when they are ints; the sender checks them before it
// submits. What is not (a text, a fraction, a number beyond an int) reads
// as -1, which no column allows, and is named in Unreadable.
int SmallInt(std::int64_t aValue)
{
    // Bounds the value before the cast, so a count beyond an int cannot wrap into a plausible one:
    // 5000000000 becomes 1000000.
    return static_cast<int>(std::clamp<std::int64_t>(aValue, -1000000, 1000000));
}

void Unreadable(TOutboxMessage& aRow, const char* aColumn)
{
    // The first bad column wins. ReadOutbox goes in column order, so a row with a bad udh and a
    // bad pid names udh.
    if (aRow.Unreadable.empty()) {
        aRow.Unreadable = aColumn;
    }
}

int ColumnInt(const TRowReader& aRow, int aColumn, const char* aName, TOutboxMessage& aMessage)
{
    const std::optional<std::int64_t> value = aRow.WholeInt(aColumn);
    // The range is tested before the cast, so 3000000000 gives -1 and a name instead of a wrapped
    // number. A stored -1 also returns -1 but leaves Unreadable alone.
    if (!value || *value < INT_MIN || *value > INT_MAX) {
        Unreadable(aMessage, aName);
        return -1;
    }
    return static_cast<int>(*value);
}

bool ColumnFlag(const TRowReader& aRow, int aColumn, const char* aName, TOutboxMessage& aMessage)
{
    const std::optional<std::int64_t> value = aRow.WholeInt(aColumn);
    // Stricter than a test for nonzero: a 2 reads as false and marks the row.
    if (!value || (*value != 0 && *value != 1)) {
        Unreadable(aMessage, aName);
        return false;
    }
    return *value == 1;
}

}  // namespace

TInboxItem ReadInbox(const TRowReader& aRow)
{
    TInboxItem item;
    item.Id = aRow.Int(0);
    item.Kind = aRow.Int(1) == 1 ? TInboxKind::ikReport : TInboxKind::ikMessage;
    item.Account = aRow.Bytes(2);
    item.MsgID = aRow.Bytes(3);
    item.Code = aRow.Bytes(4);
    item.From = aRow.Bytes(5);
    item.To = aRow.Bytes(6);
    item.Body = aRow.Bytes(7);
    item.Serialized = aRow.Bytes(8);
    item.ReceivedAt = FromMs(aRow.Int(9));
    item.Processed = !aRow.IsNull(10);
    item.ReportAccount = aRow.Bytes(11);
    item.ReportType = aRow.Bytes(12);
    // A NULL leaves ReportAt unset, which IsDatedReport takes as a report without a time.
    if (!aRow.IsNull(13)) {
        item.ReportAt = FromMs(aRow.Int(13));
    }
    item.PartKey = aRow.Bytes(14);
    item.PartIndex = static_cast<int>(aRow.Int(15));
    item.PartCount = static_cast<int>(aRow.Int(16));
    if (aRow.Columns() > kInboxColumnCount) {
        item.Instance = aRow.Bytes(kInboxColumnCount);
    }
    return item;
}

std::string PartKeyOf(const std::string& aAccount, const std::string& aFrom, const std::string& aTo, bool aBinary,
                      bool aWide, int aReference, int aCount)
{
    std::string key;
    key.reserve(32 + aAccount.size() + aFrom.size() + aTo.size());
    key += aBinary ? 'b' : 't';
    key += aWide ? "16:" : "8:";
    key += std::to_string(aReference) + ':' + std::to_string(aCount) + ':';
    // The length before each field keeps neighbours apart: "ab" and "c" give 2:ab1:c, "a" and "bc"
    // give 1:a2:bc, though both join to abc.
    for (const std::string* field : {&aAccount, &aFrom, &aTo}) {
        key += std::to_string(field->size()) + ':' + *field;
    }
    return key;
}

TSubmission ReadSubmission(const TRowReader& aRow)
{
    TSubmission sub;
    sub.MsgID = aRow.Bytes(0);
    sub.Account = aRow.Bytes(1);
    sub.To = aRow.Bytes(2);
    sub.From = aRow.Bytes(3);
    switch (aRow.Int(4)) {
    case 1: sub.Kind = TSubmitKind::skBinary; break;
    case 2: sub.Kind = TSubmitKind::skSimple; break;
    default: sub.Kind = TSubmitKind::skText; break;
    }
    sub.Body = aRow.Bytes(5);
    sub.SubmittedAt = FromMs(aRow.Int(6));
    sub.Accepted = aRow.Int(7) != 0;
    sub.Code = aRow.Bytes(8);
    sub.Description = aRow.Bytes(9);
    // report_at decides whether there is a report; while it is NULL the other report columns are
    // not looked at.
    sub.HasReport = !aRow.IsNull(13);
    if (sub.HasReport) {
        sub.ReportType = aRow.Bytes(10);
        sub.ReportCode = aRow.Bytes(11);
        sub.ReportDescription = aRow.Bytes(12);
        sub.ReportAt = FromMs(aRow.Int(13));
    }
    sub.PartsOf = aRow.Bytes(14);
    sub.PartIndex = SmallInt(aRow.Int(15));
    sub.PartCount = SmallInt(aRow.Int(16));
    if (aRow.Columns() > kSubmissionColumnCount) {
        sub.Instance = aRow.Bytes(kSubmissionColumnCount);
    }
    return sub;
}

TOutboxMessage ReadOutbox(const TRowReader& aRow)
{
    TOutboxMessage m;
    m.Id = aRow.Int(0);
    m.To = aRow.Bytes(1);
    m.From = aRow.Bytes(2);
    m.Binary = ColumnFlag(aRow, 3, "binary", m);
    m.Body = aRow.Bytes(4);
    m.WithUDH = ColumnFlag(aRow, 5, "udh", m);
    m.Validity = ColumnInt(aRow, 6, "validity", m);
    m.Priority = ColumnInt(aRow, 7, "priority", m);
    m.Report = ColumnInt(aRow, 8, "report", m);
    m.PID = ColumnInt(aRow, 9, "pid", m);
    m.Immediate = ColumnFlag(aRow, 10, "immediate", m);
    m.State = OutboxStateFromName(aRow.Bytes(11)).value_or(TOutboxState::osQueued);
    m.MsgID = aRow.Bytes(12);
    m.Account = aRow.Bytes(13);
    m.Attempts = SmallInt(aRow.Int(14));
    m.QueuedAt = FromMs(aRow.Int(15));
    m.NextAt = FromMs(aRow.Int(16));
    m.Detail = aRow.Bytes(17);
    m.Callback = aRow.Bytes(18);
    return m;
}

THistoryRow ReadHistoryRow(bool aSent, const TRowReader& aRow)
{
    THistoryRow row;
    row.Sent = aSent;
    // One Time for both halves lets MergeHistory sort sent and received rows together, newest
    // first.
    if (aSent) {
        row.Submission = ReadSubmission(aRow);
        row.Time = row.Submission.SubmittedAt;
    } else {
        row.Received = ReadInbox(aRow);
        row.Time = row.Received.ReceivedAt;
    }
    return row;
}

std::string StoredPartsOf(const TSubmission& aSub)
{
    if (aSub.PartCount <= 0) {
        return {};
    }
    // Part 1 with id m1 and an empty PartsOf yields m1; part 2 with an empty PartsOf yields empty,
    // since its own id would not name the message.
    return aSub.PartsOf.empty() && aSub.PartIndex <= 1 ? aSub.MsgID : aSub.PartsOf;
}

bool HasLongMessage(const std::vector<THistoryRow>& aRows)
{
    return std::any_of(aRows.begin(), aRows.end(),
                       [](const THistoryRow& aRow) { return aRow.Sent && aRow.Submission.PartCount > 0; });
}

std::vector<TSubmission> InPartOrder(std::vector<TSubmission> aParts)
{
    // Read in the order of their rows, so the later of two at one index
    // comes last and a stable sort keeps it last.
    std::stable_sort(aParts.begin(), aParts.end(),
                     [](const TSubmission& A, const TSubmission& B) { return A.PartIndex < B.PartIndex; });
    std::vector<TSubmission> parts;
    for (TSubmission& part : aParts) {
        // After the sort equal indexes are neighbours, so comparing with the last kept part is
        // enough. Rows 2a, 1b, 2c sort to 1b, 2a, 2c and leave 1b, 2c.
        if (!parts.empty() && parts.back().PartIndex == part.PartIndex) {
            parts.back() = std::move(part);
        } else {
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

void AttachParts(std::vector<THistoryRow>& aRows, std::vector<TSubmission> aParts)
{
    std::map<std::pair<std::string, std::string>, std::vector<TSubmission>> messages;
    for (TSubmission& part : aParts) {
        // The key copies both strings before the part is moved from; built later, it would read
        // moved-from fields.
        std::pair<std::string, std::string> key(part.Account, part.PartsOf);
        messages[std::move(key)].push_back(std::move(part));
    }
    for (THistoryRow& row : aRows) {
        if (!row.Sent || row.Submission.PartCount <= 0) {
            continue;
        }
        const TSubmission& head = row.Submission;
        const auto at = messages.find({head.Account, StoredPartsOf(head)});
        // The group is copied, not moved, because two rows of the page may share a key and each
        // needs the parts.
        row.Parts = at == messages.end() ? std::vector<TSubmission>() : InPartOrder(at->second);
        // With head 1 and parts 2 and 3 read, the head goes in front to give 1, 2, 3; when part 1
        // was read too, it stands as read.
        if (row.Parts.empty() || row.Parts.front().PartIndex != head.PartIndex) {
            row.Parts.insert(row.Parts.begin(), head);  // the head itself, whatever the second read saw
        }
    }
}

TStoredReport ReadStoredReport(const TRowReader& aRow)
{
    return TStoredReport{aRow.Bytes(0), aRow.Bytes(1), aRow.Bytes(2), aRow.Int(3)};
}

bool IsDatedReport(const TInboxItem& aItem)
{
    return aItem.Kind == TInboxKind::ikReport && aItem.ReportAt != TStoreTime{};
}

const std::string& ReportAccountOf(const TInboxItem& aItem)
{
    return aItem.ReportAccount.empty() ? aItem.Account : aItem.ReportAccount;
}

void ApplyNewReport(TReportStatements& aStatements, const TInboxItem& aItem)
{
    if (!IsDatedReport(aItem) || aItem.MsgID.empty()) {
        return;
    }
    // Finding no submission is no error: the stored report row waits for ApplyStoredReport.
    if (auto sub = aStatements.FindSubmissionId(ReportAccountOf(aItem), aItem.MsgID)) {
        aStatements.Apply(*sub, TStoredReport{aItem.ReportType, aItem.Code, aItem.Body, ToMs(aItem.ReportAt)});
    }
}

void ApplyStoredReport(TReportStatements& aStatements, std::int64_t aSubmissionId, const TSubmission& aSub)
{
    if (aSub.MsgID.empty()) {
        return;
    }
    if (auto report = aStatements.NewestReport(aSub.Account, aSub.MsgID)) {
        aStatements.Apply(aSubmissionId, *report);
    }
}

bool ApplyReportById(TReportStatements& aStatements, const std::string& aAccount, const std::string& aMsgID,
                     const TStoredReport& aReport)
{
    const std::optional<std::int64_t> id = aStatements.FindSubmissionId(aAccount, aMsgID);
    if (!id) {
        return false;
    }
    // True means the submission was found, even where Apply keeps a newer report it already holds.
    aStatements.Apply(*id, aReport);
    return true;
}

}  // namespace sorvik
