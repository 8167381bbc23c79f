#include "settings/HistoryText.h"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SoapXml.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

std::string HistoryTime(TStoreTime aTime)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The usual result, such as "2024-03-05 07:08:09", takes 19 characters and the closing zero;
    // the rest is room for longer years.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

std::string OneLine(const std::string& aCell)
{
    return PrintableText(aCell);
}

namespace {

// Text that XML could carry is text a person can read; anything else (a
// binary message's octets) is shown in hexadecimal.
bool IsText(const std::string& aBody)
{
    // One octet that XmlSafeText would alter is enough to make the whole body count as binary.
    return XmlSafeText(aBody) == aBody;
}

// Looks from the second character on, because LooksLikeFormula calls it only for a cell that
// begins with "+" or "-". "-1.5" and "+49 170" pass; "-1+2" does not, nor does a sign alone.
bool IsPlainNumber(const std::string& aCell)
{
    if (aCell.size() < 2)
        return false;
    for (std::size_t i = 1; i < aCell.size(); ++i)
        if ((aCell[i] < '0' || aCell[i] > '9') && aCell[i] != ' ' && aCell[i] != '.')
            return false;
    return true;
}

// A spreadsheet skips leading whitespace and reads the fullwidth signs as
// the ASCII ones, so " =1+1" and "\xEF\xBC\x9D1+1" (fullwidth equals) are
// formulas too.
bool LooksLikeFormula(const std::string& aCell)
{
    if (aCell.empty())
        return false;
    // A leading tab or carriage return is enough by itself, whatever follows, so this comes before
    // the whitespace is stripped.
    if (aCell[0] == '\t' || aCell[0] == '\r')
        return true;
    std::string_view rest = aCell;
    // Strips one whitespace character per round, so any mixture of the kinds below goes. Near the
    // end substr(0, n) just gives a shorter piece, which cannot match.
    for (;;) {
        if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n'))
            rest.remove_prefix(1);
        else if (rest.substr(0, 2) == "\xC2\xA0")  // no-break space
            rest.remove_prefix(2);
        else if (rest.substr(0, 3) == "\xE3\x80\x80")  // ideographic space
            rest.remove_prefix(3);
        else
            break;
    }
    if (rest.empty())
        return false;
    if (rest[0] == '=' || rest[0] == '@')
        return true;
    // A difference in size means that whitespace was stripped, and then the number exception does
    // not apply: "-5" is left alone, while " -5" counts as a formula.
    if (rest[0] == '+' || rest[0] == '-')
        return rest.size() != aCell.size() || !IsPlainNumber(aCell);
    // Fullwidth plus, hyphen-minus, equals and commercial at.
    for (const char* sign : {"\xEF\xBC\x8B", "\xEF\xBC\x8D", "\xEF\xBC\x9D", "\xEF\xBC\xA0"})
        if (rest.substr(0, 3) == sign)
            return true;
    return false;
}

}  // namespace

std::string SubmissionStatus(const TSubmission& aSubmission)
{
    if (aSubmission.HasReport) {
        std::string status = aSubmission.ReportType;
        for (const std::string* part : {&aSubmission.ReportCode, &aSubmission.ReportDescription})
            if (!part->empty())
                status += (status.empty() ? "" : " ") + *part;
        return status;
    }
    if (aSubmission.Accepted)
        return "accepted";
    if (!aSubmission.Code.empty())
        return "refused " + aSubmission.Code + (aSubmission.Description.empty() ? "" : ": " + aSubmission.Description);
    if (aSubmission.Description == SOutcomeUnknown)
        return std::string("unknown: ") + SOutcomeUnknown;
    return "failed: " + aSubmission.Description;
}

namespace {

// The gateway's own rule: the type decides, and the code's prefix only when
// the type is none it knows.
TResponseStatus ReportStatus(const TSubmission& aSubmission)
{
    Response report;
    report.type_ = aSubmission.ReportType;
    report.code = aSubmission.ReportCode;
    return GetResponseStatus(report);
}

}  // namespace

bool ReportSaysDelivered(const TSubmission& aSubmission)
{
    return aSubmission.HasReport && ReportStatus(aSubmission) == rsSuccess;
}

TPartsSummary SummarizeParts(const THistoryRow& aRow)
{
    TPartsSummary summary;
    summary.Count = std::max(aRow.Submission.PartCount, static_cast<int>(aRow.Parts.size()));
    for (const TSubmission& part : aRow.Parts) {
        if (ReportSaysDelivered(part)) {
            ++summary.Delivered;
            continue;
        }
        // An answer the link cut off may still be an acceptance; a report
        // of no type or code this system knows says nothing either way.
        const bool answerFailed = !part.Accepted && part.Description != SOutcomeUnknown;
        const bool reportFailed = part.HasReport && ReportStatus(part) != rsUnknown;
        if ((answerFailed || reportFailed) && !summary.Failed)
            summary.Failed = &part;
    }
    summary.State = summary.Failed                       ? TPartsState::psFailed
                    : summary.Delivered == summary.Count ? TPartsState::psDelivered
                                                         : TPartsState::psUnderWay;
    return summary;
}

std::string SentRowStatus(const THistoryRow& aRow)
{
    if (aRow.Submission.PartCount <= 0 || aRow.Parts.empty())
        return SubmissionStatus(aRow.Submission);
    const TPartsSummary summary = SummarizeParts(aRow);
    switch (summary.State) {
    case TPartsState::psDelivered: return SPartsDelivered;
    case TPartsState::psFailed:
        return FormatText(SPartsFailed, {summary.Failed->PartIndex, summary.Count, SubmissionStatus(*summary.Failed)});
    case TPartsState::psUnderWay: break;
    }
    return FormatText(SPartsUnderWay, {summary.Delivered, summary.Count});
}

std::array<std::string, hcCount> HistoryCells(const THistoryRow& aRow)
{
    std::array<std::string, hcCount> cells;
    cells[hcTime] = HistoryTime(aRow.Time);
    if (aRow.Sent) {
        const TSubmission& s = aRow.Submission;
        cells[hcDirection] = SDirectionSent;
        cells[hcFrom] = s.From;
        cells[hcTo] = s.To;
        cells[hcBody] = s.Body;
        if (!aRow.Parts.empty()) {
            // The whole text: the parts' pieces in order.
            cells[hcBody].clear();
            for (const TSubmission& part : aRow.Parts)
                cells[hcBody] += part.Body;
        }
        cells[hcStatus] = SentRowStatus(aRow);
        cells[hcId] = s.MsgID;
        cells[hcInstance] = s.Instance;
    } else {
        const TInboxItem& r = aRow.Received;
        cells[hcDirection] = SDirectionReceived;
        cells[hcFrom] = r.From;
        cells[hcTo] = r.To;
        cells[hcBody] = IsText(r.Body) ? r.Body : StrToHex(r.Body);
        cells[hcStatus] = r.Processed ? "processed" : "not processed";
        cells[hcId] = r.MsgID;
        cells[hcInstance] = r.Instance;
    }
    return cells;
}

std::string CsvLine(const std::array<std::string, hcCount>& aCells)
{
    std::string line;
    for (std::size_t i = 0; i < aCells.size(); ++i) {
        std::string cell = aCells[i];
        // The apostrophe goes in before the quoting, so that it ends up inside the quotes: the
        // cell =A1,"x" is written as "'=A1,""x""".
        if (LooksLikeFormula(cell))
            cell.insert(0, 1, '\'');
        if (i > 0)
            line += ',';
        // Only these four characters call for quotes. Inside them a line break belongs to the
        // cell, so a body of several lines stays one record.
        if (cell.find_first_of(",\"\r\n") == std::string::npos) {
            line += cell;
            continue;
        }
        line += '"';
        for (char c : cell) {
            if (c == '"')
                line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\r\n";
}

std::string CsvHeader()
{
    std::array<std::string, hcCount> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = HistoryColumnNames[i];
    return CsvLine(names);
}

namespace {

// Reads aMin to aMax decimal digits at aPos into aValue; false when fewer
// stand there. No sign, no blank: sscanf would take both.
bool Digits(const std::string& aText, std::size_t& aPos, std::size_t aMin, std::size_t aMax, int& aValue)
{
    std::size_t count = 0;
    aValue = 0;
    while (count < aMax && aPos < aText.size() && aText[aPos] >= '0' && aText[aPos] <= '9') {
        aValue = aValue * 10 + (aText[aPos] - '0');
        ++aPos;
        ++count;
    }
    return count >= aMin;
}

bool Take(const std::string& aText, std::size_t& aPos, char aChar)
{
    if (aPos >= aText.size() || aText[aPos] != aChar)
        return false;
    ++aPos;
    return true;
}

int DaysInMonth(int aYear, int aMonth)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0;
    return aMonth == 2 && leap ? 29 : days[aMonth - 1];
}

}  // namespace

bool ParseHistoryTime(const std::string& aText, TStoreTime& aTime)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    if (!Digits(aText, pos, 4, 4, year) || !Take(aText, pos, '-') || !Digits(aText, pos, 1, 2, month) ||
        !Take(aText, pos, '-') || !Digits(aText, pos, 1, 2, day))
        return false;
    if (pos < aText.size()) {
        if (!Take(aText, pos, ' ') && !Take(aText, pos, 'T'))
            return false;
        if (!Digits(aText, pos, 1, 2, hour) || !Take(aText, pos, ':') || !Digits(aText, pos, 1, 2, minute))
            return false;
        if (pos < aText.size() && (!Take(aText, pos, ':') || !Digits(aText, pos, 1, 2, second)))
            return false;
        if (pos != aText.size())
            return false;
    }
    // Before 1970 the store holds nothing; the bounds also keep every
    // step below within its types, whatever the digits.
    if (year < HistoryFirstYear || year > HistoryLastYear || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60)
        return false;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    // -1 is also a true answer (a second before 1970 in UTC): a failure
    // leaves the fields as they were.
    local.tm_wday = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1) && local.tm_wday == -1)
        return false;
    // The clock counts in units fine enough that it ends in the 23rd
    // century: a later time is its end, not a wrapped-around past. The first
    // day of 1970 may begin before the clock's zero east of Greenwich, which
    // the clock holds as well.
    const auto last = std::chrono::duration_cast<std::chrono::seconds>(TStoreTime::duration::max()).count();
    aTime = seconds >= last ? TStoreTime::max() : std::chrono::system_clock::from_time_t(seconds);
    return true;
}

}  // namespace sorvik
