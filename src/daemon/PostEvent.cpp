#include "daemon/PostEvent.h"

#include <nlohmann/json.hpp>

#include "connect/ConnectHelpers.h"
#include "daemon/ProgramRun.h"
#include "daemon/ReceiveRunner.h"
#include "daemon/Signature.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::daemon {

namespace {

// The fields of the item's environment that name it, whatever time it is posted.
constexpr const char* kIdentity[] = {"KIND", "ACCOUNT", "MSGID", "REF_MSGID", "CODE", "REPORT_TYPE"};

}  // namespace

TPostEvent MakePostEvent(const Message& aMsg)
{
    nlohmann::ordered_json doc;
    std::string identity;
    std::string reportTime;
    for (const std::string& entry : ItemEnvironment(aMsg, 1)) {
        const std::size_t eq = entry.find('=');
        std::string name =
            entry.substr(std::string(ProgramEnvPrefix).size(), eq - std::string(ProgramEnvPrefix).size());
        const std::string value = entry.substr(eq + 1);
        if (name == "ATTEMPT")
            continue;
        for (const char* key : kIdentity)
            if (name == key)
                identity += name + "=" + value + "\n";
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        doc[name] = value;
    }
    if (dynamic_cast<const Response*>(&aMsg) && doc.contains("timestamp"))
        identity += "TIMESTAMP=" + doc["timestamp"].get<std::string>() + "\n";
    TPostEvent event;
    event.EventId = Sha256Hex(identity).substr(0, 32);
    doc["event_id"] = event.EventId;
    try {
        event.Body = doc.dump();
    } catch (const nlohmann::json::type_error&) {
        // A text that is not UTF-8 goes as hexadecimal, as a NUL byte does.
        if (doc.contains("text")) {
            doc["hex"] = StrToHex(doc["text"].get<std::string>());
            doc.erase("text");
        }
        event.Body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return event;
}

}  // namespace sorvik::daemon
