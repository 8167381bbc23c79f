// The history of the message store as people and spreadsheets read it:
// the cells of a row, a CSV line, shared by the window and the command line.
#pragma once

#include <array>
#include <string>

#include "store/MessageStore.h"

namespace sorvik {

// The columns, in order, of the window's table and of an export. Instance:
// the instance that stored the row, in a store several instances share.
enum THistoryColumn { hcTime, hcDirection, hcFrom, hcTo, hcBody, hcStatus, hcId, hcInstance, hcCount };
inline constexpr std::array<const char*, hcCount> HistoryColumnNames = {"Time", "Direction", "From", "To",
                                                                        "Body", "Status",    "Id",   "Instance"};
inline constexpr const char* SDirectionSent = "sent";
inline constexpr const char* SDirectionReceived = "received";

// The cells of a row as text: the time in local time, "YYYY-MM-DD hh:mm:ss";
// a body that is not valid UTF-8 text in hexadecimal.
std::array<std::string, hcCount> HistoryCells(const THistoryRow& aRow);

// A stored time in local time, "YYYY-MM-DD hh:mm:ss".
std::string HistoryTime(TStoreTime aTime);

// A cell on one line of a terminal: PrintableText, so that a received text
// can neither break the line, nor drive the terminal, nor hide itself.
std::string OneLine(const std::string& aCell);

// The status of a submission: its last report when one came, else what the
// gateway answered ("accepted", "refused CODE: description", "failed: why"),
// or "unknown: ..." when the link closed before the answer came.
std::string SubmissionStatus(const TSubmission& aSubmission);

// A long message's state, from its parts: delivered when every part's
// report says so, failed when a part was refused, failed, or its report
// says it was not delivered; else under way, Delivered of Count parts so
// far (Count: the parts it was split into, recorded or not).
enum class TPartsState { psDelivered, psFailed, psUnderWay };
struct TPartsSummary {
    TPartsState State = TPartsState::psUnderWay;
    int Delivered = 0;
    int Count = 0;
    const TSubmission* Failed = nullptr;  // the first part that failed
};
TPartsSummary SummarizeParts(const THistoryRow& aRow);
// Whether a delivery report on a submission says it was delivered.
bool ReportSaysDelivered(const TSubmission& aSubmission);
// The status cell of a sent row: SubmissionStatus for a whole message;
// "delivered", "failed: part 2 of 3: <its status>" or "2 of 3 parts
// delivered" for a long one.
std::string SentRowStatus(const THistoryRow& aRow);
inline constexpr const char* SPartsDelivered = "delivered";
inline constexpr const char* SPartsFailed = "failed: part %d of %d: %s";
inline constexpr const char* SPartsUnderWay = "%d of %d parts delivered";

// One line of CSV (RFC 4180, ending CRLF). A cell a spreadsheet would take
// for a formula (beginning "=", "@", "+" or "-" unless it is a plain number,
// their fullwidth forms, or any whitespace) is written with a leading "'",
// so that a message body cannot run anything when the file is opened.
std::string CsvLine(const std::array<std::string, hcCount>& aCells);
std::string CsvHeader();

// Parses "YYYY-MM-DD", "YYYY-MM-DD hh:mm" or "YYYY-MM-DDThh:mm:ss" in local
// time, a day that exists in the years HistoryFirstYear to HistoryLastYear;
// false for anything else. A time past the end of the store's clock (in
// 2262) is TStoreTime::max().
bool ParseHistoryTime(const std::string& aText, TStoreTime& aTime);
inline constexpr int HistoryFirstYear = 1970;
inline constexpr int HistoryLastYear = 9999;
// What ParseHistoryTime takes, for a message that refuses a value.
inline constexpr const char* SHistoryTimeForms =
    "YYYY-MM-DD, YYYY-MM-DD hh:mm or YYYY-MM-DDThh:mm:ss, a day of the years 1970 to 9999";

}  // namespace sorvik
