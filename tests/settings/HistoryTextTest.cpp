// The history's texts: CSV cells that survive a spreadsheet, statuses, times.
#include <gtest/gtest.h>

#include "../TestEnv.h"
#include "service/VelmoraWSPort.h"
#include "settings/HistoryText.h"
#include "settings/MessageLines.h"

using namespace sorvik;

namespace {

// Fills the row from the front and leaves the remaining cells empty. No more than hcCount texts
// may be given, as the index isn't checked.
std::array<std::string, hcCount> Cells(std::initializer_list<std::string> aFirst)
{
    std::array<std::string, hcCount> cells;
    std::size_t i = 0;
    for (const std::string& cell : aFirst)
        cells[i++] = cell;
    return cells;
}

// The first cell of a CSV line written from one cell.
std::string FirstCell(const std::string& aCell)
{
    // The tail is cut off by its known length, one comma for each further empty cell and the two
    // characters of the line end. Looking for the first comma instead would go wrong for cells
    // that hold commas or line breaks themselves.
    const std::string line = CsvLine(Cells({aCell}));
    return line.substr(0, line.size() - std::string(hcCount - 1, ',').size() - 2);
}

}  // namespace

TEST(HistoryText, CsvQuotesWhatNeedsItAndDisarmsFormulas)
{
    struct Case {
        const char* Cell;
        const char* Written;
    };
    // Two rules act one after the other. A cell starting with =, @, +, - or a tab gets an
    // apostrophe in front unless it reads as a number, so "-12.5" stays and "-2+3" becomes
    // "'-2+3". Then a cell with a comma, quote or line break is put in quotes and its own quotes
    // are doubled. The HYPERLINK row needs both, with the apostrophe inside the quotes.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"+4917011", "+4917011"},  // a number stays a number
        {"-12.5", "-12.5"},
        {"+49 170 11", "+49 170 11"},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3"},
        {"\tx", "'\tx"},
        {"+", "'+"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirstCell(c.Cell), c.Written) << c.Cell;
    EXPECT_EQ(CsvHeader(), "Time,Direction,From,To,Body,Status,Id,Instance\r\n");
}

TEST(HistoryText, StatusOfASubmission)
{
    struct Case {
        const char* Name;
        TSubmission Submission;
        const char* Status;
    };
    TSubmission accepted;
    accepted.Accepted = true;
    TSubmission refused;
    refused.Code = "EAPP_REFUSED";
    refused.Description = "Simulated refusal";
    TSubmission failed;
    failed.Description = "Connection refused";
    TSubmission reported = accepted;
    reported.HasReport = true;
    reported.ReportType = "SUCCESS";
    reported.ReportCode = "ISUC_DELIVERED";
    reported.ReportDescription = "delivered";
    // A report outranks the acceptance: the last submission is accepted too, but shows the
    // report's type, code and description. Without acceptance the code decides: with one the
    // gateway refused the message, without one the sending failed.
    const Case cases[] = {
        {"accepted", accepted, "accepted"},
        {"refused", refused, "refused EAPP_REFUSED: Simulated refusal"},
        {"failed", failed, "failed: Connection refused"},
        {"reported", reported, "SUCCESS ISUC_DELIVERED delivered"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SubmissionStatus(c.Submission), c.Status) << c.Name;
}

TEST(HistoryText, ReceivedBinaryBodiesAreShownInHexadecimal)
{
    THistoryRow row;
    row.Sent = false;
    row.Received.From = "4917";
    // The length has to be given because the third byte is zero: taken from the literal alone, the
    // string would end after two bytes.
    row.Received.Body = std::string("\x01\xAB\x00\xFF", 4);
    EXPECT_EQ(HistoryCells(row)[hcBody], "01AB00FF");
    EXPECT_EQ(HistoryCells(row)[hcDirection], "received");
    // Letters outside ASCII and a line break don't make a body binary, so this one is shown as it
    // is.
    row.Received.Body = "Grüße\nzwei Zeilen";
    EXPECT_EQ(HistoryCells(row)[hcBody], "Grüße\nzwei Zeilen");
}

TEST(HistoryText, TimesTheHistoryAccepts)
{
    struct Case {
        const char* Text;
        bool Valid;
    };
    // A time of day needs at least hours and minutes, after a blank or a T, and nothing may follow
    // what was read. The leap years follow the Gregorian rule: 2000 is divisible by 400 and has a
    // February 29, 1900 only by 100 and has none.
    const Case cases[] = {
        {"2026-12-15", true},
        {"2026-12-15 10:30", true},
        {"2026-12-15T10:30:05", true},
        {"2026-12-15 10", false},
        {"2026-12-15x", false},
        {"2026-13-01", false},
        {"2026-12-15 24:00", false},
        {"yesterday", false},
        {"", false},
        {"2026-12-15 10:30:05x", false},
        {"2026-12-15 ", false},
        // Only days that were: no 13th month, no February 30.
        {"2026-02-30", false},
        {"2026-04-31", false},
        {"2023-02-29", false},
        {"2024-02-29", true},
        {"2000-02-29", true},
        {"1900-02-29", false},
        // Years the store's clock can hold, refused beyond: no wrap-around.
        {"1600-01-01", false},
        {"0000-01-01", false},
        {"1969-12-31", false},
        {"99999-01-01", false},
        {"-2026-01-01", false},
        {"+2026-01-01", false},
        {" 2026-01-01", false},
        {"1970-01-02", true},
        {"9999-12-31T23:59:59", true},
    };
    for (const Case& c : cases) {
        TStoreTime time;
        EXPECT_EQ(ParseHistoryTime(c.Text, time), c.Valid) << c.Text;
    }
    // The difference of two times on one day is compared, so the time zone of the machine drops
    // out of it.
    TStoreTime day, later;
    ASSERT_TRUE(ParseHistoryTime("2026-12-15", day));
    ASSERT_TRUE(ParseHistoryTime("2026-12-15T10:30:05", later));
    EXPECT_EQ(later - day, std::chrono::hours(10) + std::chrono::minutes(30) + std::chrono::seconds(5));
}

// The times past 32-bit seconds and past the clock's own end, in UTC.
TEST(HistoryText, FarTimesKeepTheirPlaceOrBecomeTheEnd)
{
    // The expected values are absolute, so the zone must be fixed. The C library takes the changed
    // TZ into account for certain only after tzset.
    sorvik::testing::TEnvVar zone("TZ", std::string("UTC"));
    ::tzset();
    TStoreTime time;
    // One second past the largest signed 32-bit number: 2147483648 is 2 to the power of 31.
    ASSERT_TRUE(ParseHistoryTime("2038-01-19T03:14:08", time));
    EXPECT_EQ(time, std::chrono::system_clock::from_time_t(std::time_t{2147483648}));
    ASSERT_TRUE(ParseHistoryTime("1970-01-01", time));
    EXPECT_EQ(time, std::chrono::system_clock::from_time_t(0));
    // A clock counting nanoseconds in 64 bits ends late on 2262-04-11, so the next midnight no
    // longer fits. Such a time is accepted and becomes the largest one instead of wrapping to a
    // negative value.
    ASSERT_TRUE(ParseHistoryTime("2262-04-12", time));
    EXPECT_EQ(time, TStoreTime::max());
    ASSERT_TRUE(ParseHistoryTime("9999-12-31T23:59:59", time));
    EXPECT_EQ(time, TStoreTime::max());
}

// A long message's row: what each part's answer and report make of it.
TEST(HistoryText, ALongMessagesStatusFollowsAllItsParts)
{
    TSubmission delivered;
    delivered.Accepted = true;
    delivered.HasReport = true;
    delivered.ReportType = "success";  // the gateway's types in any case
    // With no type in the report, the code alone has to show the delivery.
    TSubmission byCode = delivered;
    byCode.ReportType = "";
    byCode.ReportCode = "ISUC_DELIVERED";
    TSubmission pending;
    pending.Accepted = true;
    // Neither accepted nor refused: this description says that the outcome is unknown, so the part
    // must count as not yet delivered, not as failed like the one with "Connection refused".
    TSubmission cutOff;
    cutOff.Description = SOutcomeUnknown;
    TSubmission unknownReport = pending;
    unknownReport.HasReport = true;
    unknownReport.ReportType = "BUFFERED";
    TSubmission undelivered = pending;
    undelivered.HasReport = true;
    undelivered.ReportType = "APPL_ERROR";
    TSubmission failed;
    failed.Description = "Connection refused";
    struct Case {
        const char* Name;
        std::vector<TSubmission> Parts;
        int Count;
        const char* Status;
    };
    // The total comes from PartCount and not from the number of recorded parts: two delivered
    // parts with a count of 3 give "2 of 3". A failure outranks the counting, and the first failed
    // part in order is named, so the last row speaks of part 1 although part 2 failed as well.
    // After the part's number stands that part's own status, which explains the second "failed:"
    // there.
    const Case cases[] = {
        {"all delivered", {delivered, byCode}, 2, "delivered"},
        {"one not yet", {delivered, pending, delivered}, 3, "2 of 3 parts delivered"},
        {"one never recorded", {delivered, delivered}, 3, "2 of 3 parts delivered"},
        {"an answer cut off, a report of no known type", {cutOff, unknownReport}, 2, "0 of 2 parts delivered"},
        {"not delivered", {delivered, undelivered}, 2, "failed: part 2 of 2: APPL_ERROR"},
        {"failed to send", {failed, undelivered}, 2, "failed: part 1 of 2: failed: Connection refused"},
    };
    for (const Case& c : cases) {
        THistoryRow row;
        row.Parts = c.Parts;
        for (std::size_t i = 0; i < row.Parts.size(); ++i) {
            row.Parts[i].PartIndex = static_cast<int>(i) + 1;
            row.Parts[i].PartCount = c.Count;
        }
        // The row's own submission is its first part, yet the status has to follow all of them: in
        // the fifth case the first part is delivered and the row still shows the failure of the
        // second.
        row.Submission = row.Parts.front();
        EXPECT_EQ(HistoryCells(row)[hcStatus], c.Status) << c.Name;
    }
}

TEST(MessageLines, ALongMessageShowsOnOneLineAndSaysWhichPartsArrived)
{
    TextSms sms;
    sms.text = "first and third";
    sms.joinedParts = 3;
    EXPECT_EQ(ReceivedLine(sms, {}).find("incomplete"), std::string::npos);
    // The line names the parts that arrived, not the missing one: of 3 parts without part 2, that
    // leaves 1 and 3.
    sms.missingParts = {2};
    const std::string line = ReceivedLine(sms, {});
    const std::string tail = "\"first and third\" (incomplete: parts 1, 3 of 3)";
    // Stops the test before the unsigned subtraction below could wrap around, and demands that
    // something stands before the text. Only the end of the line is compared.
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}
