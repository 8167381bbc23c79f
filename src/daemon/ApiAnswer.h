// The JSON answers of the service's HTTP interface: every answer but the
// metrics is a JSON object, never cached.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/HttpServer.h"
#include "store/Outbox.h"

namespace sorvik::daemon {

class TApiAnswer {
public:
    static THttpResponse Json(int aStatus, const nlohmann::json& aBody);
    // {"error": aText}
    static THttpResponse Error(int aStatus, const std::string& aText);
    // A row's state and its history, as GET /messages/ID shows them.
    static nlohmann::json Row(const TOutboxMessage& aRow, const std::vector<TOutboxEvent>& aEvents);
    // A time as the answers write it (that of the service's log).
    static std::string Time(std::chrono::system_clock::time_point aTime);
};

}  // namespace sorvik::daemon
