// The simulator's control interface: JSON over loopback HTTP.
//   POST /enqueue   {"account":"A","kind":"text"|"binary"|"report","from":..,"to":..,"text":..,
//                    "data_hex":..,"udh_hex":..,"ref_msg_id":..,"count":N}   -> {"ids":[...]}
//   POST /enqueue-parts {"account":"A","kind":"text"|"binary","from":..,"to":..,"text":..,"data_hex":..,
//                    "udh_hex":..,"reference":N,"order":[3,1,3]}          -> {"ids":[...],"parts":N,"reference":N}
//   POST /faults    {"account":"A"|"*","latency_ms":N,"faults":[{"kind":"reset","operation":"receive",
//                    "rate":0.05,"delay_ms":N,"skip":N}]}                     -> {}
//   POST /clear-faults                                                         -> {}
//   POST /refuse    {"refuse":true|false}                                      -> {}
//   POST /config    {"receive_hold_ms":N,"redeliver_after_ms":N,"refuse_part":N} -> {}
//   POST /push      {"account":"A","url":"http://HOST:PORT/soap/PushPPGw","retry_ms":N}  -> {}
//                   (an empty or absent url switches the account back to pull only)
//   GET  /counters                                                             -> {"ping":N,...,"pending":N}
//   GET  /log                                                                  ->
//   [{"operation":..,"account":..,"summary":..}] POST /reset-counters -> {}
#include <nlohmann/json.hpp>

#include "GatewayParts.h"
#include "GatewaySim.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "service/SmsParts.h"

namespace sorvik::sim {

namespace {

using nlohmann::json;

// The -1 indent writes the JSON on one line. The replace handler puts U+FFFD in place of invalid
// UTF-8, where the library's default handler would throw.
THttpResponse JsonAnswer(int aStatus, const json& aValue)
{
    THttpResponse response;
    response.Status = aStatus;
    response.Headers.emplace_back("Content-Type", "application/json");
    // Logged requests may hold any bytes: never let them break the answer.
    response.Body = aValue.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

THttpResponse BadRequest(const std::string& aWhy)
{
    return JsonAnswer(400, json{{"error", aWhy}});
}

// A field of the expected type, or the default when absent; anything else is refused.
template <class T>
T Field(const json& aObject, const char* aName, T aDefault)
{
    // An explicit null counts as absent, so {"count":null} gives the default just as {} does.
    auto it = aObject.find(aName);
    if (it == aObject.end() || it->is_null())
        return aDefault;
    // A mismatch, such as a string where a number is expected, throws json::type_error, which
    // HandleControl answers with a 400.
    return it->get<T>();
}

// A count of milliseconds or items: a whole number from 0 up, else refused
// (the library would wrap a negative number into a huge unsigned one).
std::uint32_t UnsignedField(const json& aObject, const char* aName, std::uint32_t aDefault)
{
    auto it = aObject.find(aName);
    if (it == aObject.end() || it->is_null())
        return aDefault;
    // Rejects fractions and strings as well as numbers out of range: 1.5 and -1 are refused,
    // 4294967295 passes. An unsigned value too large for long long turns negative in the
    // conversion and fails the same test, so the cast below cannot lose bits.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 0xFFFFFFFFLL)
        throw Exception(std::string(aName) + " must be a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(it->get<long long>());
}

// Matches exactly, with case. An absent kind never gets here as an empty name, because enqueue
// passes "text" instead; a kind given as "" is refused.
TItemKind KindFromName(const std::string& aName)
{
    if (aName == "text")
        return TItemKind::Text;
    if (aName == "binary")
        return TItemKind::Binary;
    if (aName == "report")
        return TItemKind::Report;
    throw Exception("unknown kind '" + aName + "' (text, binary or report)");
}

}  // namespace

THttpResponse TGatewaySim::HandleControl(const THttpRequest& aRequest)
{
    std::string command = aRequest.Path;
    // Drops one slash only: "/enqueue" becomes "enqueue", while "//enqueue" keeps a slash and ends
    // in the 404 of ControlCommand.
    if (!command.empty() && command.front() == '/')
        command.erase(0, 1);
    try {
        return ControlCommand(command, aRequest.Body);
    } catch (const json::exception& E) {
        // This handler must stand before the general one: json::exception derives from
        // std::exception and would otherwise lose its "bad JSON" prefix.
        return BadRequest(std::string("bad JSON: ") + E.what());
    } catch (const std::exception& E) {
        return BadRequest(E.what());
    }
}

THttpResponse TGatewaySim::ControlCommand(const std::string& aCommand, const std::string& aBody)
{
    const json body = aBody.empty() ? json::object() : json::parse(aBody);
    if (!body.is_object())
        return BadRequest("the body must be a JSON object");

    if (aCommand == "enqueue") {
        const std::string account = Field<std::string>(body, "account", "");
        if (account.empty())
            return BadRequest("account missing");
        const int count = Field<int>(body, "count", 1);
        if (count < 1 || count > 1000000)
            return BadRequest("count must be 1 to 1000000");
        TQueuedItem item;
        item.Kind = KindFromName(Field<std::string>(body, "kind", "text"));
        item.FromNumber = Field<std::string>(body, "from", "");
        item.ToNumber = Field<std::string>(body, "to", "");
        item.Text = Field<std::string>(body, "text", "");
        item.Data = HexToStr(Field<std::string>(body, "data_hex", ""));
        item.Header = HexToStr(Field<std::string>(body, "udh_hex", ""));
        item.RefMsgID = Field<std::string>(body, "ref_msg_id", "");
        if (item.Kind == TItemKind::Report && item.RefMsgID.empty())
            return BadRequest("a report needs ref_msg_id");
        json ids = json::array();
        for (int i = 0; i < count; ++i) {
            TQueuedItem copy = item;
            if (copy.Kind == TItemKind::Report && count > 1)
                copy.RefMsgID += "." + std::to_string(i + 1);
            ids.push_back(FState.Enqueue(account, std::move(copy)));
        }
        return JsonAnswer(200, json{{"ids", ids}});
    }
    if (aCommand == "enqueue-parts") {
        const std::string account = Field<std::string>(body, "account", "");
        if (account.empty())
            return BadRequest("account missing");
        TLongMessage message;
        message.Kind = KindFromName(Field<std::string>(body, "kind", "text"));
        message.FromNumber = Field<std::string>(body, "from", "");
        message.ToNumber = Field<std::string>(body, "to", "");
        message.Text = Field<std::string>(body, "text", "");
        message.Data = HexToStr(Field<std::string>(body, "data_hex", ""));
        message.UserHeader = HexToStr(Field<std::string>(body, "udh_hex", ""));
        const std::uint32_t reference = UnsignedField(body, "reference", 0);
        if (reference > 255)
            return BadRequest("reference must be 0 to 255");
        message.Reference = body.contains("reference") ? static_cast<std::uint8_t>(reference) : FState.NewReference();
        const json order = Field<json>(body, "order", json::array());
        if (!order.is_array() || order.size() > 1000)
            return BadRequest("order must be an array of at most 1000 part numbers");
        for (const json& n : order) {
            if (!n.is_number_unsigned())
                return BadRequest("order must be an array of part numbers");
            message.Order.push_back(n.get<std::size_t>());
        }
        // Every part checked before the first is queued: a refused command leaves nothing half-done.
        std::vector<TQueuedItem> parts = PartsOf(message);
        const int count = FindConcatElement(parts.front().Header)->Count;
        json ids = json::array();
        for (TQueuedItem& part : parts)
            ids.push_back(FState.Enqueue(account, std::move(part)));
        return JsonAnswer(200, json{{"ids", ids}, {"parts", count}, {"reference", message.Reference}});
    }
    if (aCommand == "faults") {
        const std::string account = Field<std::string>(body, "account", "*");
        TAccountSettings settings;
        settings.LatencyMs = UnsignedField(body, "latency_ms", 0);
        const json faults = Field<json>(body, "faults", json::array());
        if (!faults.is_array())
            return BadRequest("faults must be an array of objects");
        for (const json& f : faults) {
            if (!f.is_object())
                return BadRequest("faults must be an array of objects");
            TFaultRule rule;
            const auto kind = FaultFromName(Field<std::string>(f, "kind", "none"));
            if (!kind)
                return BadRequest("unknown fault kind");
            if (*kind == TFaultKind::Refuse)
                return BadRequest("refused connections are set with POST /refuse, not as a fault of a call");
            rule.Kind = *kind;
            rule.Operation = Field<std::string>(f, "operation", "");
            rule.Rate = Field<double>(f, "rate", 1.0);
            rule.DelayMs = UnsignedField(f, "delay_ms", 0);
            rule.Skip = UnsignedField(f, "skip", 0);
            if (rule.Rate < 0 || rule.Rate > 1)
                return BadRequest("rate must be 0 to 1");
            settings.Faults.push_back(rule);
        }
        FState.SetAccountSettings(account, settings);
        return JsonAnswer(200, json::object());
    }
    if (aCommand == "clear-faults") {
        FState.ClearFaults();
        SetRefusing(false);
        return JsonAnswer(200, json::object());
    }
    if (aCommand == "refuse") {
        SetRefusing(Field<bool>(body, "refuse", true));
        return JsonAnswer(200, json::object());
    }
    if (aCommand == "config") {
        TGatewayState::TConfig config = FState.Config();
        config.ReceiveHold = std::chrono::milliseconds(
            UnsignedField(body, "receive_hold_ms", static_cast<std::uint32_t>(config.ReceiveHold.count())));
        config.RedeliverAfter = std::chrono::milliseconds(
            UnsignedField(body, "redeliver_after_ms", static_cast<std::uint32_t>(config.RedeliverAfter.count())));
        config.RefusePart = UnsignedField(body, "refuse_part", static_cast<std::uint32_t>(config.RefusePart));
        FState.SetConfig(config);
        return JsonAnswer(200, json::object());
    }
    if (aCommand == "push") {
        const std::string account = Field<std::string>(body, "account", "");
        if (account.empty())
            return BadRequest("account missing");
        const std::string url = Field<std::string>(body, "url", "");
        if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
            return BadRequest("url must be an http or https address");
        SetPushTarget(account, url, std::chrono::milliseconds(UnsignedField(body, "retry_ms", 1000)));
        return JsonAnswer(200, json::object());
    }
    if (aCommand == "counters") {
        const TCounters c = FState.Counters();
        return JsonAnswer(200, json{{"ping", c.Ping},
                                    {"send", c.Send},
                                    {"sendSms", c.SendSms},
                                    {"receive", c.Receive},
                                    {"confirm", c.Confirm},
                                    {"faults", c.Faults},
                                    {"bad_requests", c.BadRequests},
                                    {"send_part", c.SendPart},
                                    {"push", c.Push},
                                    {"push_success", c.PushSuccess},
                                    {"push_failed", c.PushFailed},
                                    {"pending", FState.PendingTotal()}});
    }
    if (aCommand == "log") {
        json entries = json::array();
        for (const TLoggedRequest& r : FState.RequestLog())
            entries.push_back(json{{"operation", r.Operation}, {"account", r.Account}, {"summary", r.Summary}});
        return JsonAnswer(200, entries);
    }
    if (aCommand == "reset-counters") {
        FState.ResetCounters();
        return JsonAnswer(200, json::object());
    }
    return JsonAnswer(404, json{{"error", "no such command: " + aCommand}});
}

}  // namespace sorvik::sim
