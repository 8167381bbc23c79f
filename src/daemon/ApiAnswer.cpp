#include "daemon/ApiAnswer.h"

#include "connect/ConnectHelpers.h"

namespace sorvik::daemon {

using json = nlohmann::json;

THttpResponse TApiAnswer::Json(int aStatus, const json& aBody)
{
    THttpResponse r;
    r.Status = aStatus;
    r.Headers.emplace_back("Content-Type", "application/json");
    r.Headers.emplace_back("Cache-Control", "no-store");
    r.Body = aBody.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return r;
}

THttpResponse TApiAnswer::Error(int aStatus, const std::string& aText)
{
    return Json(aStatus, json{{"error", aText}});
}

std::string TApiAnswer::Time(std::chrono::system_clock::time_point aTime)
{
    return FormatLogStamp(aTime);
}

json TApiAnswer::Row(const TOutboxMessage& aRow, const std::vector<TOutboxEvent>& aEvents)
{
    json events = json::array();
    for (const TOutboxEvent& e : aEvents)
        events.push_back(json{{"at", Time(e.At)}, {"state", e.State}, {"detail", e.Detail}});
    return json{{"id", aRow.Id},
                {"state", OutboxStateName(aRow.State)},
                {"msg_id", aRow.MsgID},
                {"to", aRow.To},
                {"attempts", aRow.Attempts},
                {"detail", aRow.Detail},
                {"events", events}};
}

}  // namespace sorvik::daemon
