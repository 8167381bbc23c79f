/*
 * Turns a stored callback event into the id and JSON body of its post, from the event's own
 * fields.
 */
#include "daemon/CallbackEvent.h"

#include <nlohmann/json.hpp>

#include "daemon/ApiAnswer.h"
#include "daemon/Signature.h"

namespace sorvik::daemon {

TPostEvent MakeCallbackEvent(const TCallbackEvent& aEvent)
{
    TPostEvent post;
    // Each value has its own label and line, so Id 1 with OutboxId 12 and Id 11 with OutboxId 2
    // hash different texts. The first 32 hex digits, 128 bits, are kept.
    post.EventId = Sha256Hex("CALLBACK=" + std::to_string(aEvent.Id) + "\nOUTBOX=" + std::to_string(aEvent.OutboxId) +
                             "\nACCOUNT=" + aEvent.Account + "\nSTATE=" + aEvent.State + "\n")
                       .substr(0, 32);
    nlohmann::ordered_json doc;
    doc["event_id"] = post.EventId;
    doc["id"] = aEvent.OutboxId;
    doc["msgid"] = aEvent.MsgID;
    doc["account"] = aEvent.Account;
    doc["state"] = aEvent.State;
    doc["at"] = TApiAnswer::Time(aEvent.At);
    if (aEvent.State == "report")
        doc["report"] = {
            {"type", aEvent.ReportType}, {"code", aEvent.ReportCode}, {"description", aEvent.ReportDescription}};
    else if (!aEvent.Detail.empty())
        doc["detail"] = aEvent.Detail;
    // A gateway's text that is not UTF-8 has its bad bytes replaced: the
    // body is always JSON.
    post.Body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return post;
}

}  // namespace sorvik::daemon
