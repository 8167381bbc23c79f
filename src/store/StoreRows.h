// What both backends read out of their rows, written once: the columns
// each query selects (in one order, so a column's index means the same on
// both), the mapping of a row to the store's records over "column i of
// this row", and the step that applies a stored report to its submission.
// Each backend supplies only the small reader over its own result type.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/MessageStore.h"
#include "store/Outbox.h"
#include "store/RecordCodec.h"

namespace sorvik {

// Column i of the current row, as a backend reads it; columns from 0.
class TRowReader {
public:
    virtual ~TRowReader() = default;
    // How many columns the row has: a backend may select columns of its
    // own after the shared ones.
    virtual int Columns() const = 0;
    virtual bool IsNull(int aColumn) const = 0;
    // A whole number; NULL reads as 0.
    virtual std::int64_t Int(int aColumn) const = 0;
    // The column's value when it holds a whole number, else nothing (a
    // text, a fraction, a blob, NULL: what an untyped column may hold).
    virtual std::optional<std::int64_t> WholeInt(int aColumn) const = 0;
    // A text or bytes column as bytes (may hold NUL bytes); NULL reads empty.
    virtual std::string Bytes(int aColumn) const = 0;
};

inline std::int64_t ToMs(TStoreTime aTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}

inline TStoreTime FromMs(std::int64_t aMs)
{
    return RecordTimeOrBound<TStoreTime>(aMs);  // a row written with SQL may hold any count
}

// The columns, as macros so that they join a statement's literal text.
// A backend that keeps more (the instance of a shared store) selects its
// own after these; the mapping reads them when the row has them.
#define SORVIK_INBOX_COLUMNS                                                                                 \
    "id, kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, processed_at, " \
    "report_account, report_type, report_at, part_key, part_index, part_count"
inline constexpr int kInboxColumnCount = 17;

#define SORVIK_SUBMISSION_COLUMNS                                                                      \
    "msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, code, description, " \
    "report_type, report_code, report_description, report_at, parts_of, part_index, part_count"
inline constexpr int kSubmissionColumnCount = 17;

#define SORVIK_OUTBOX_COLUMNS                                                                                \
    "id, to_number, from_number, \"binary\", body, udh, validity, priority, report, pid, immediate, state, " \
    "msg_id, account, attempts, queued_at, next_at, detail, callback"

// The newest report stored for a submission: what applying it needs.
#define SORVIK_STORED_REPORT_COLUMNS "report_type, code, body, report_at"

TInboxItem ReadInbox(const TRowReader& aRow);
TSubmission ReadSubmission(const TRowReader& aRow);
TOutboxMessage ReadOutbox(const TRowReader& aRow);
// A row of the history's sent half (SORVIK_SUBMISSION_COLUMNS) or its
// received half (SORVIK_INBOX_COLUMNS).
THistoryRow ReadHistoryRow(bool aSent, const TRowReader& aRow);

// What a submission's parts_of column holds: part 1's id for every part of
// a long message (part 1 names itself, should its caller have left it
// empty), empty for a whole message.
std::string StoredPartsOf(const TSubmission& aSub);
// Gives each long message among aRows (a sent row whose Submission has a
// PartCount) its Parts out of aParts, the parts read for the page in the
// order of their rows (InPartOrder).
void AttachParts(std::vector<THistoryRow>& aRows, std::vector<TSubmission> aParts);
// The parts of one long message, read in the order of their rows, in the
// order of their index; a part recorded twice at one index counts once,
// the later row.
std::vector<TSubmission> InPartOrder(std::vector<TSubmission> aParts);
// Whether a page of rows holds a long message, whose parts are to be read.
bool HasLongMessage(const std::vector<THistoryRow>& aRows);

// A report as applied to its submission.
struct TStoredReport {
    std::string Type;
    std::string Code;
    std::string Description;
    std::int64_t AtMs = 0;
};

// Reads a row of SORVIK_STORED_REPORT_COLUMNS.
TStoredReport ReadStoredReport(const TRowReader& aRow);

// The statements a backend runs for the report step, inside the caller's
// transaction.
class TReportStatements {
public:
    virtual ~TReportStatements() = default;
    // The newest submission of this id.
    virtual std::optional<std::int64_t> FindSubmissionId(const std::string& aAccount, const std::string& aMsgID) = 0;
    // The newest report stored for this id, that says when it was made.
    virtual std::optional<TStoredReport> NewestReport(const std::string& aAccount, const std::string& aMsgID) = 0;
    // Updates the submission unless it holds a newer report already.
    virtual void Apply(std::int64_t aSubmissionId, const TStoredReport& aReport) = 0;
};

// A report item that says when it was made, and so can be applied to its
// submission, now or when that is recorded; one without is only kept.
bool IsDatedReport(const TInboxItem& aItem);
// The account of the submission a report item is on.
const std::string& ReportAccountOf(const TInboxItem& aItem);

// A report row just stored updates its submission if that is recorded
// already.
void ApplyNewReport(TReportStatements& aStatements, const TInboxItem& aItem);
// A submission just recorded (as aSubmissionId) takes the newest report
// already stored for it.
void ApplyStoredReport(TReportStatements& aStatements, std::int64_t aSubmissionId, const TSubmission& aSub);
// A report applied by id: false when no such submission is recorded.
bool ApplyReportById(TReportStatements& aStatements, const std::string& aAccount, const std::string& aMsgID,
                     const TStoredReport& aReport);

}  // namespace sorvik
