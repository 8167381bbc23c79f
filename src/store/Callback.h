// A row's callback events: each change of an outbox row's state (accepted,
// refused, failed for good) and each delivery report applied to its
// submission, written by the store in the transaction that makes the
// change, for the service to post to the row's callback URL. The events of
// one row are posted in the order of their ids, each until it is taken or
// its attempts ran out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sorvik {

enum class TCallbackStatus { csPending, csPosted, csGaveUp };

const char* CallbackStatusName(TCallbackStatus aStatus);

struct TCallbackEvent {
    std::int64_t Id = 0;  // given by the store; with the account, what the event id is made of
    std::int64_t OutboxId = 0;
    std::string Url;      // the row's callback
    std::string Account;  // the row's
    std::string MsgID;    // the row's
    std::string State;    // "accepted", "refused", "failed" or "report"
    std::chrono::system_clock::time_point At{};
    std::string Detail;  // the state's reason
    // A report's
    std::string ReportType;
    std::string ReportCode;
    std::string ReportDescription;
    TCallbackStatus Status = TCallbackStatus::csPending;
    int Attempts = 0;
    std::chrono::system_clock::time_point NextAt{};  // not posted again before
    std::string LastError;
};

}  // namespace sorvik
