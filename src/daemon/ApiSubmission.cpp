#include "daemon/ApiSubmission.h"

#include <set>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/PartsSender.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "daemon/CallbackAllow.h"
#include "daemon/OutboxMessage.h"
#include "service/SmsInput.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::daemon {

namespace {

using json = nlohmann::json;

std::string FormDecode(const std::string& aText)
{
    std::string out;
    for (std::size_t i = 0; i < aText.size(); ++i) {
        const char c = aText[i];
        if (c == '+')
            out += ' ';
        else if (c == '%') {
            const int hi = i + 2 < aText.size() ? HexDigitValue(aText[i + 1]) : -1;
            const int lo = i + 2 < aText.size() ? HexDigitValue(aText[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw EBadSubmission("a bad %-escape in the form");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else
            out += c;
    }
    return out;
}

// The fields of a form body, as text; a name given twice is refused.
json ParseForm(const std::string& aBody)
{
    json fields = json::object();
    std::size_t start = 0;
    while (start <= aBody.size()) {
        std::size_t end = aBody.find('&', start);
        if (end == std::string::npos)
            end = aBody.size();
        const std::string pair = aBody.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        const std::string name = FormDecode(pair.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : FormDecode(pair.substr(eq + 1));
        if (fields.contains(name))
            throw EBadSubmission("the field \"" + name + "\" is given twice");
        fields[name] = value;
    }
    return fields;
}

// A JSON body as an object; a key given twice in one object is refused, as
// a form's name is, rather than the last one winning.
json ParseJson(const std::string& aBody)
{
    std::vector<std::set<std::string>> keys;  // of each object open
    std::string twice;
    const json::parser_callback_t seen = [&keys, &twice](int, json::parse_event_t aEvent, json& aParsed) {
        if (aEvent == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (aEvent == json::parse_event_t::object_end && !keys.empty())
            keys.pop_back();
        else if (aEvent == json::parse_event_t::key && !keys.empty()) {
            // A set: a body of many keys costs no more than reading it.
            if (!keys.back().insert(aParsed.get<std::string>()).second && twice.empty())
                twice = aParsed.get<std::string>();
        }
        return true;
    };
    json fields = json::parse(aBody, seen, false);
    if (fields.is_discarded() || !fields.is_object())
        throw EBadSubmission("the body is not a JSON object");
    if (!twice.empty())
        throw EBadSubmission("the field \"" + twice.substr(0, 64) + "\" is given twice");
    return fields;
}

std::string Text(const json& aFields, const char* aName, bool aRequired = false)
{
    const auto it = aFields.find(aName);
    if (it == aFields.end() || it->is_null()) {
        if (aRequired)
            throw EBadSubmission(std::string("\"") + aName + "\" is missing");
        return {};
    }
    if (!it->is_string())
        throw EBadSubmission(std::string("\"") + aName + "\" is not a string");
    return it->get<std::string>();
}

bool Flag(const json& aFields, const char* aName)
{
    const auto it = aFields.find(aName);
    if (it == aFields.end() || it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_string()) {
        const std::string v = it->get<std::string>();
        if (v == "1" || v == "true" || v == "yes" || v == "on")
            return true;
        if (v.empty() || v == "0" || v == "false" || v == "no" || v == "off")
            return false;
    }
    throw EBadSubmission(std::string("\"") + aName + "\" is not true or false");
}

template <class Table>
int Choice(const json& aFields, const char* aName, const Table& aTable, int aDefault)
{
    const std::string v = Text(aFields, aName);
    if (v.empty())
        return aDefault;
    for (std::size_t i = 0; i < aTable.size(); ++i) {
        const char* name = nullptr;
        if constexpr (std::is_same_v<typename Table::value_type, const char*>)
            name = aTable[i];
        else
            name = aTable[i].Name;
        if (v == name)
            return static_cast<int>(i);
    }
    throw EBadSubmission(std::string("\"") + aName + "\" has an unknown value");
}

int Number(const json& aFields, const char* aName, int aMin, int aMax, int aDefault)
{
    const auto it = aFields.find(aName);
    if (it == aFields.end() || it->is_null())
        return aDefault;
    long long v = 0;
    if (it->is_number_integer())
        v = it->get<long long>();
    else if (it->is_string() && !it->get<std::string>().empty() && it->get<std::string>().size() < 10 &&
             it->get<std::string>().find_first_not_of("0123456789") == std::string::npos)
        v = std::stoll(it->get<std::string>());
    else
        throw EBadSubmission(std::string("\"") + aName + "\" is not a whole number");
    if (v < aMin || v > aMax)
        throw EBadSubmission(std::string("\"") + aName + "\" is outside " + std::to_string(aMin) + " to " +
                             std::to_string(aMax));
    return static_cast<int>(v);
}

TOutboxMessage RowOfFields(const json& aFields, int aMaxParts)
{
    static const char* const known[] = {"to",       "text",   "hex", "udh",       "from",    "validity",
                                        "priority", "report", "pid", "immediate", "callback"};
    for (const auto& field : aFields.items()) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || field.key() == k;
        if (!ok)
            throw EBadSubmission("unknown field \"" + field.key().substr(0, 64) + "\"");
    }
    TOutboxMessage row;
    row.To = Text(aFields, "to", true);
    if (const std::string fault = SmsNumberFault(row.To); !fault.empty())
        throw EBadSubmission("\"to\": " + fault);
    row.From = Text(aFields, "from");
    if (const std::string fault = SmsSuffixFault(row.From); !fault.empty())
        throw EBadSubmission("\"from\": " + fault);
    const bool hasText = aFields.contains("text"), hasHex = aFields.contains("hex");
    if (hasText == hasHex)
        throw EBadSubmission("give \"text\" or \"hex\", one of them");
    row.Binary = hasHex;
    row.Body = hasHex ? Text(aFields, "hex") : Text(aFields, "text");
    if (!hasHex)
        if (const std::string fault = SmsTextFault(row.Body); !fault.empty())
            throw EBadSubmission("\"text\": " + fault);
    row.WithUDH = Flag(aFields, "udh");
    row.Validity = Choice(aFields, "validity", ValidityPeriods, 0);
    row.Priority = Choice(aFields, "priority", PriorityNames, 2);
    row.Report = Choice(aFields, "report", ReportLevelNames, 0);
    row.PID = Number(aFields, "pid", 0, 255, 0);
    row.Immediate = Flag(aFields, "immediate");
    row.Callback = Text(aFields, "callback");
    if (!row.Callback.empty()) {
        TCallbackUrl url;
        std::string why;
        if (row.Callback.size() > MaxCallbackUrl)
            throw EBadSubmission("\"callback\" is longer than " + std::to_string(MaxCallbackUrl) + " bytes");
        if (!ParseCallbackUrl(row.Callback, url, why))
            throw EBadSubmission("\"callback\": " + why);
    }
    // A long message over MaxParts is refused with its count, naming the
    // field it came in.
    if (const std::string fault = TooManyPartsFault(OutboxRowParts(row), aMaxParts); !fault.empty())
        throw EBadSubmission(std::string(hasHex ? "\"hex\": " : "\"text\": ") + fault);
    if (const std::string fault = OutboxRowFault(row, aMaxParts); !fault.empty())
        throw EBadSubmission(fault);
    return row;
}

}  // namespace

bool TApiSubmission::Readable(const std::string& aMediaType)
{
    return SameText(aMediaType, "application/json") || SameText(aMediaType, "application/x-www-form-urlencoded");
}

TOutboxMessage TApiSubmission::Read(const std::string& aMediaType, const std::string& aBody, int aMaxParts)
{
    return RowOfFields(SameText(aMediaType, "application/json") ? ParseJson(aBody) : ParseForm(aBody), aMaxParts);
}

}  // namespace sorvik::daemon
