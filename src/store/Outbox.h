// The outbox: messages other programs leave in the message store for the
// service to submit, each with the history of its states. The table is
// open to programs that write it with SQL of their own (see README); the
// service checks every row before it submits it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvik {

enum class TOutboxState { osQueued, osSending, osAccepted, osRefused, osFailed };

// The state's name as stored in the table and shown in the history.
const char* OutboxStateName(TOutboxState aState);
std::optional<TOutboxState> OutboxStateFromName(const std::string& aName);

// One part of a row sent as a concatenated message: its message id, made
// at the row's first claim and kept for every attempt, and whether the
// gateway took it.
struct TOutboxPart {
    std::string MsgID;
    bool Accepted = false;
};

struct TOutboxMessage;

// How a claim splits a row, given by the sender, which knows the message
// (the store does not read it): Count says how many SMS a row goes as (1
// also for a row that cannot be sent, refused as it is), Reference gives
// the reference of the next long message from an account to a number (a
// phone joins parts by originator and reference). Without Count every row
// goes as one SMS.
struct TOutboxPartsPlan {
    std::function<std::size_t(const TOutboxMessage& aRow)> Count;
    std::function<std::uint8_t(const std::string& aAccount, const std::string& aTo)> Reference;
};

// One outbox row: what to submit (the options of sorvik-cli send) and how
// far it got.
struct TOutboxMessage {
    std::int64_t Id = 0;  // given by the store
    std::string To;
    std::string From;  // the sender suffix after the account's id
    bool Binary = false;
    std::string Body;      // text (UTF-8), or the octets in hexadecimal
    bool WithUDH = false;  // binary: the octets begin with a user data header
    int Validity = 0;      // index of the validity period, as sorvik-cli send --validity
    int Priority = 2;      // 0 VIP, 1 high, 2 normal
    int Report = 0;        // 0 none, 1 failures, 2 init, 3 all
    int PID = 0;
    bool Immediate = false;
    std::string Callback;  // a URL each change of its state is posted to; empty: none

    TOutboxState State = TOutboxState::osQueued;
    std::string MsgID;    // made before the first attempt, the same on every retry
    std::string Account;  // the account it was (or is being) submitted on
    int Attempts = 0;
    std::chrono::system_clock::time_point QueuedAt{};
    std::chrono::system_clock::time_point NextAt{};  // not tried again before
    std::string Detail;                              // the last state's reason
    // Claimed: a row sent as a concatenated message has its parts here, in
    // order (the first's id is MsgID), under Reference; one sent as one
    // SMS has none.
    std::vector<TOutboxPart> Parts;
    std::uint8_t Reference = 0;
    // The first of the columns above whose stored value is not one of its
    // kind (a row written with SQL: a text in priority, a fraction in
    // binary), or empty. Such an int column reads as -1, a flag as false:
    // the row is not to be submitted as it reads.
    std::string Unreadable;
};

// One state change of an outbox row.
struct TOutboxEvent {
    std::chrono::system_clock::time_point At{};
    std::string State;
    std::string Detail;
};

// A row whose retry time lay further ahead than the retry schedule ever
// waits (a clock set back, a next_at written with SQL): brought forward.
struct TOutboxPostponed {
    std::int64_t Id = 0;
    std::chrono::system_clock::time_point Was{};  // its retry time as it was
    std::chrono::system_clock::time_point Now{};  // as it is now
};

// The next row to submit, or when it may be tried.
struct TOutboxClaim {
    std::optional<TOutboxMessage> Message;  // claimed: now in state sending
    // Nothing claimed and a row waits for its retry: when it may go.
    std::optional<std::chrono::system_clock::time_point> WaitUntil;
    // The rows this claim brought forward, each once.
    std::vector<TOutboxPostponed> BroughtForward;
};

struct TOutboxCounts {
    std::int64_t Queued = 0, Sending = 0, Accepted = 0, Refused = 0, Failed = 0;
    // Counts aCount rows in the state of that name; a name this program
    // does not know counts as queued, as such a row is read.
    void Add(const std::string& aStateName, std::int64_t aCount);
};

}  // namespace sorvik
