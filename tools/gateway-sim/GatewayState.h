// The simulated gateway's accounts: per-account queues of incoming items
// with at-least-once hand-out, the faults it is told to show, its counters
// and the log of parsed requests. Thread-safe; knows no HTTP and no XML.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service/VelmoraWSPort.h"

namespace sorvik::sim {

enum class TItemKind { Text, Binary, Report };

// One item waiting for an account: a message for it or a delivery report.
struct TQueuedItem {
    TItemKind Kind = TItemKind::Text;
    std::string MsgID;  // of a message; the report's own id
    std::string FromNumber;
    std::string ToNumber;
    std::string Text;      // Text items
    std::string Data;      // Binary items: the octets
    std::string Header;    // the user data header, without its length octet
    std::string RefMsgID;  // Report items: the message reported on
    std::string Code = "ISUC_DELIVERED";
    std::string Description = "delivered";
    std::string Type = ResponseTypeSuccess;
    bool MultiPart = false;             // a part of a concatenated message (texts say so on the wire)
    std::int32_t DataCodingScheme = 0;  // 0: the kind's usual one (242 for text, 245 for binary)

    // What the client confirms the item with.
    const std::string& ConfirmKey() const { return Kind == TItemKind::Report ? RefMsgID : MsgID; }
};

// Ways the gateway can misbehave, per operation.
enum class TFaultKind {
    None,
    Refuse,      // connections are refused (the listener stops accepting)
    Timeout,     // the answer comes only after the given delay
    Reset,       // the connection breaks in the middle of the answer
    Http500,     // status 500 with a SOAP fault body
    Fault200,    // status 200 with a SOAP fault body
    Empty,       // status 200 with no body
    Html,        // status 200 with a text/html body
    NotSuccess,  // a well-formed answer whose type is not SUCCESS
};

const char* FaultName(TFaultKind aKind);
std::optional<TFaultKind> FaultFromName(const std::string& aName);

struct TFaultRule {
    TFaultKind Kind = TFaultKind::None;
    double Rate = 1.0;          // share of matching calls that fail, 0..1
    std::string Operation;      // empty: every operation
    std::uint32_t DelayMs = 0;  // Timeout: how long the answer is held
    std::uint32_t Skip = 0;     // matching calls let through before the rule applies
};

struct TAccountSettings {
    std::uint32_t LatencyMs = 0;
    std::vector<TFaultRule> Faults;
};

struct TCounters {
    std::uint64_t Ping = 0, Send = 0, SendSms = 0, Receive = 0, Confirm = 0, Faults = 0, BadRequests = 0;
    std::uint64_t SendPart = 0;  // sends whose message carried a header: the parts of long messages
    // Push delivery: calls made, answered SUCCESS, failed in any other way.
    std::uint64_t Push = 0, PushSuccess = 0, PushFailed = 0;
};

struct TLoggedRequest {
    std::string Operation;
    std::string Account;
    std::string Summary;  // a short description of the parsed arguments
};

class TGatewayState {
public:
    struct TConfig {
        std::chrono::milliseconds ReceiveHold{1000};      // how long an empty receive is held
        std::chrono::milliseconds RedeliverAfter{30000};  // unconfirmed items are handed out again after this
        std::size_t LogLimit = 10000;                     // parsed requests kept
        bool QueueReports = true;                         // send queues a delivery report
        std::uint64_t RefusePart = 0;  // the send of this part (counted by SendPart) is refused; 0: none
    };

    TGatewayState();
    explicit TGatewayState(TConfig aConfig);

    TConfig Config() const;
    void SetConfig(const TConfig& aConfig);

    // Queues an item for an account; gives the item an id when it has none.
    std::string Enqueue(const std::string& aAccount, TQueuedItem aItem);
    // Takes the next item for the account that is not handed out, or one
    // whose hand-out was not confirmed in time. Waits up to the hold time
    // for one to arrive; empty when none did or when Shutdown was called.
    std::optional<TQueuedItem> TakeForDelivery(const std::string& aAccount);
    // The same with a hold of its own, for a pusher.
    std::optional<TQueuedItem> TakeForPush(const std::string& aAccount, std::chrono::milliseconds aHold);
    // Puts a handed-out item back, to be handed out again at once.
    void Release(const std::string& aAccount, const std::string& aKey);
    // Removes a handed-out item; false when the account has no such item.
    bool Confirm(const std::string& aAccount, const std::string& aRefMsgID);
    std::size_t Pending(const std::string& aAccount) const;  // queued or handed out, not confirmed
    std::size_t PendingTotal() const;

    // Faults and latency: aAccount "*" applies to every account without settings of its own.
    void SetAccountSettings(const std::string& aAccount, const TAccountSettings& aSettings);
    void ClearFaults();
    // The fault to show for this call, drawn by the rules' rates, and the latency.
    TFaultRule FaultFor(const std::string& aAccount, const std::string& aOperation);
    std::uint32_t LatencyFor(const std::string& aAccount) const;

    void Count(const std::string& aOperation);
    void CountFault();
    void CountBadRequest();
    // Counts a send whose message carries a header; true when it is the
    // one RefusePart names.
    bool CountPartSend();
    // The reference number of the next long message queued without one.
    std::uint8_t NewReference();
    void CountPush(bool aSuccess);
    TCounters Counters() const;
    void ResetCounters();

    void LogRequest(TLoggedRequest aRequest);
    std::vector<TLoggedRequest> RequestLog() const;

    // Wakes every held receive; they answer empty.
    void Shutdown();

    std::string NewId(const char* aPrefix);

private:
    struct TEntry {
        TQueuedItem Item;
        bool HandedOut = false;
        std::chrono::steady_clock::time_point HandedOutAt{};
    };
    const TAccountSettings* SettingsFor(const std::string& aAccount) const;
    std::optional<TQueuedItem> Take(const std::string& aAccount, std::chrono::milliseconds aHold);

    mutable std::mutex FLock;
    std::condition_variable FArrived;                   // signalled under FLock when an item is queued
    TConfig FConfig;                                    // guarded by FLock
    std::map<std::string, std::deque<TEntry>> FQueues;  // guarded by FLock
    std::map<std::string, TAccountSettings> FSettings;  // guarded by FLock
    TCounters FCounters;                                // guarded by FLock
    std::deque<TLoggedRequest> FLog;                    // guarded by FLock
    std::mt19937_64 FRandom{20261215};                  // guarded by FLock
    std::uint64_t FNextId = 1;                          // guarded by FLock
    std::uint8_t FNextReference = 1;                    // guarded by FLock
    bool FShutdown = false;                             // guarded by FLock
};

}  // namespace sorvik::sim
