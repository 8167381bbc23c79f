#include "settings/HistoryText.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SoapXml.h"

namespace sorvik {

std::string HistoryTime(TStoreTime aTime)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
    std::tm local{};
    ::localtime_r(&seconds, &local);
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
    return XmlSafeText(aBody) == aBody;
}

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
    if (aCell[0] == '\t' || aCell[0] == '\r')
        return true;
    std::string_view rest = aCell;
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
        cells[hcStatus] = SubmissionStatus(s);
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
        if (LooksLikeFormula(cell))
            cell.insert(0, 1, '\'');
        if (i > 0)
            line += ',';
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

bool ParseHistoryTime(const std::string& aText, TStoreTime& aTime)
{
    std::tm local{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    int consumed = 0;
    const int fields = std::sscanf(aText.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &year, &month, &day, &consumed,
                                   &separator, &hour, &minute, &consumed, &second, &consumed);
    if (fields < 3 || static_cast<std::size_t>(consumed) != aText.size())
        return false;
    if (fields > 3 && separator != ' ' && separator != 'T')
        return false;
    if (fields == 4)
        return false;  // a separator and no time
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
        minute < 0 || second < 0)
        return false;
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    // The clock counts in units fine enough that it ends in the 23rd
    // century: a later time is its end, not a wrapped-around past.
    const auto last = std::chrono::duration_cast<std::chrono::seconds>(TStoreTime::duration::max()).count();
    aTime = seconds >= last ? TStoreTime::max() : std::chrono::system_clock::from_time_t(seconds);
    return true;
}

}  // namespace sorvik
