/*
 * Keeps a queue per account and hands items out at least once. Enqueue appends; Take marks an
 * entry as handed out and returns a copy, while the entry itself stays queued until Confirm erases
 * it. Release, or the passing of RedeliverAfter, makes an unconfirmed entry available again.
 * Methods lock FLock for themselves and the mutex is not recursive, so none may call another
 * locking method while holding it. Waiting takes sleep on FArrived, which Enqueue and Shutdown
 * notify.
 */
#include "GatewayState.h"

#include <algorithm>

namespace sorvik::sim {

namespace {
struct TFaultName {
    TFaultKind Kind;
    const char* Name;
};
constexpr TFaultName kFaultNames[] = {
    {TFaultKind::None, "none"},   {TFaultKind::Refuse, "refuse"},   {TFaultKind::Timeout, "timeout"},
    {TFaultKind::Reset, "reset"}, {TFaultKind::Http500, "http500"}, {TFaultKind::Fault200, "fault200"},
    {TFaultKind::Empty, "empty"}, {TFaultKind::Html, "html"},       {TFaultKind::NotSuccess, "not-success"},
};
}  // namespace

// A kind without a row in the table comes out as "none", so a new TFaultKind needs its row to be
// nameable in either direction.
const char* FaultName(TFaultKind aKind)
{
    for (const auto& f : kFaultNames)
        if (f.Kind == aKind)
            return f.Name;
    return "none";
}

// The match is exact, case included: "Reset" gives nullopt, which stays distinct from the valid
// name "none".
std::optional<TFaultKind> FaultFromName(const std::string& aName)
{
    for (const auto& f : kFaultNames)
        if (aName == f.Name)
            return f.Kind;
    return std::nullopt;
}

TGatewayState::TGatewayState() : TGatewayState(TConfig{}) {}

TGatewayState::TGatewayState(TConfig aConfig) : FConfig(aConfig) {}

TGatewayState::TConfig TGatewayState::Config() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FConfig;
}

void TGatewayState::SetConfig(const TConfig& aConfig)
{
    std::lock_guard<std::mutex> lock(FLock);
    FConfig = aConfig;
}

std::string TGatewayState::NewId(const char* aPrefix)
{
    std::lock_guard<std::mutex> lock(FLock);
    return aPrefix + std::to_string(FNextId++);
}

std::string TGatewayState::Enqueue(const std::string& aAccount, TQueuedItem aItem)
{
    // NewId takes FLock itself, so the id has to be made before the lock below.
    if (aItem.MsgID.empty())
        aItem.MsgID = NewId(aItem.Kind == TItemKind::Report ? "RPT" : "MSG");
    // Copied now because the item is moved into the queue and may be confirmed and gone as soon as
    // the lock is dropped.
    std::string id = aItem.MsgID;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FQueues[aAccount].push_back(TEntry{std::move(aItem)});
    }
    FArrived.notify_all();
    return id;
}

std::optional<TQueuedItem> TGatewayState::TakeForDelivery(const std::string& aAccount)
{
    // Config() releases FLock before Take locks it again. The hold is read once per call, so a
    // later SetConfig does not move the deadline of a wait under way.
    return Take(aAccount, Config().ReceiveHold);
}

std::optional<TQueuedItem> TGatewayState::TakeForPush(const std::string& aAccount, std::chrono::milliseconds aHold)
{
    return Take(aAccount, aHold);
}

void TGatewayState::Release(const std::string& aAccount, const std::string& aKey)
{
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FQueues.find(aAccount);
    if (it == FQueues.end())
        return;
    // Two entries can share a key, such as two reports on one message, so the whole queue is
    // walked.
    for (TEntry& entry : it->second)
        if (entry.HandedOut && entry.Item.ConfirmKey() == aKey)
            entry.HandedOut = false;
}

// Scans from the front, so an older entry that is due again goes out before a newer one. With
// RedeliverAfter at 30000 ms and an entry handed out at 0, a call at 29500 with a hold of 1000
// wakes at 30000, ahead of its deadline of 30500, and returns that entry.
std::optional<TQueuedItem> TGatewayState::Take(const std::string& aAccount, std::chrono::milliseconds aHold)
{
    std::unique_lock<std::mutex> lock(FLock);
    const auto deadline = std::chrono::steady_clock::now() + aHold;
    for (;;) {
        if (FShutdown)
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        auto& queue = FQueues[aAccount];
        for (TEntry& entry : queue) {
            if (!entry.HandedOut || now - entry.HandedOutAt >= FConfig.RedeliverAfter) {
                entry.HandedOut = true;
                entry.HandedOutAt = now;
                return entry.Item;
            }
        }
        // Wake for a new item, for the hold's end, or when an unconfirmed
        // hand-out becomes due again.
        auto wakeAt = deadline;
        for (const TEntry& entry : queue)
            if (entry.HandedOut)
                wakeAt = std::min(wakeAt, entry.HandedOutAt + FConfig.RedeliverAfter);
        // Tested after the scan, so a hold of zero still gets one look at the queue.
        if (now >= deadline)
            return std::nullopt;
        // The lock is free during the wait. Another caller may take the new item first, or the
        // wake-up may be spurious, so the loop checks everything afresh.
        FArrived.wait_until(lock, wakeAt);
    }
}

bool TGatewayState::Confirm(const std::string& aAccount, const std::string& aRefMsgID)
{
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FQueues.find(aAccount);
    if (it == FQueues.end())
        return false;
    auto& queue = it->second;
    // Erases just the first match; confirming the same single item twice gives false the second
    // time.
    auto entry =
        std::find_if(queue.begin(), queue.end(), [&](const TEntry& e) { return e.Item.ConfirmKey() == aRefMsgID; });
    if (entry == queue.end())
        return false;
    queue.erase(entry);
    return true;
}

std::size_t TGatewayState::Pending(const std::string& aAccount) const
{
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FQueues.find(aAccount);
    return it == FQueues.end() ? 0 : it->second.size();
}

std::size_t TGatewayState::PendingTotal() const
{
    std::lock_guard<std::mutex> lock(FLock);
    std::size_t total = 0;
    for (const auto& [account, queue] : FQueues)
        total += queue.size();
    return total;
}

void TGatewayState::SetAccountSettings(const std::string& aAccount, const TAccountSettings& aSettings)
{
    std::lock_guard<std::mutex> lock(FLock);
    FSettings[aAccount] = aSettings;
}

void TGatewayState::ClearFaults()
{
    std::lock_guard<std::mutex> lock(FLock);
    // Drops latencies along with the fault rules, the "*" entry included.
    FSettings.clear();
}

// The caller must hold FLock and use the pointer only while it does. An account's own settings
// replace those of "*" entirely; the two are not merged.
const TAccountSettings* TGatewayState::SettingsFor(const std::string& aAccount) const
{
    auto it = FSettings.find(aAccount);
    if (it == FSettings.end())
        it = FSettings.find("*");
    return it == FSettings.end() ? nullptr : &it->second;
}

TFaultRule TGatewayState::FaultFor(const std::string& aAccount, const std::string& aOperation)
{
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSettings.find(aAccount);
    if (it == FSettings.end())
        it = FSettings.find("*");
    if (it == FSettings.end())
        return {};
    for (TFaultRule& rule : it->second.Faults) {
        if (!rule.Operation.empty() && rule.Operation != aOperation)
            continue;
        // Counts down in the stored rule: with Skip at 2, the first two matching calls that reach
        // it pass and the third can fail. A call answered by an earlier rule does not count here.
        if (rule.Skip > 0) {
            --rule.Skip;
            continue;
        }
        // The draw is in [0, 1): at a rate of 0.05 a draw of 0.03 fails the call, while 0.4 moves
        // on to the next rule. A rate of 0 never applies.
        if (rule.Rate < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(FRandom) >= rule.Rate)
            continue;
        return rule;
    }
    return {};
}

std::uint32_t TGatewayState::LatencyFor(const std::string& aAccount) const
{
    std::lock_guard<std::mutex> lock(FLock);
    const TAccountSettings* settings = SettingsFor(aAccount);
    return settings ? settings->LatencyMs : 0;
}

void TGatewayState::Count(const std::string& aOperation)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (aOperation == "ping")
        ++FCounters.Ping;
    else if (aOperation == "send")
        ++FCounters.Send;
    else if (aOperation == "sendSms")
        ++FCounters.SendSms;
    else if (aOperation == "receive")
        ++FCounters.Receive;
    else if (aOperation == "confirm")
        ++FCounters.Confirm;
}

void TGatewayState::CountFault()
{
    std::lock_guard<std::mutex> lock(FLock);
    ++FCounters.Faults;
}

void TGatewayState::CountPush(bool aSuccess)
{
    std::lock_guard<std::mutex> lock(FLock);
    ++FCounters.Push;
    ++(aSuccess ? FCounters.PushSuccess : FCounters.PushFailed);
}

void TGatewayState::CountBadRequest()
{
    std::lock_guard<std::mutex> lock(FLock);
    ++FCounters.BadRequests;
}

TCounters TGatewayState::Counters() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FCounters;
}

bool TGatewayState::CountPartSend()
{
    std::lock_guard<std::mutex> lock(FLock);
    // The count is at least 1 here, so a RefusePart of 0 matches nothing. Only one send hits the
    // number until ResetCounters starts the count again.
    return ++FCounters.SendPart == FConfig.RefusePart;
}

std::uint8_t TGatewayState::NewReference()
{
    std::lock_guard<std::mutex> lock(FLock);
    // Unsigned 8-bit arithmetic wraps: 255 is followed by 0.
    return FNextReference++;
}

void TGatewayState::ResetCounters()
{
    std::lock_guard<std::mutex> lock(FLock);
    FCounters = {};
    FLog.clear();
}

void TGatewayState::LogRequest(TLoggedRequest aRequest)
{
    std::lock_guard<std::mutex> lock(FLock);
    FLog.push_back(std::move(aRequest));
    // A loop, since SetConfig may have lowered the limit by more than one entry.
    while (FLog.size() > FConfig.LogLimit)
        FLog.pop_front();
}

std::vector<TLoggedRequest> TGatewayState::RequestLog() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return {FLog.begin(), FLog.end()};
}

void TGatewayState::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Set under the lock so that a Take between its check and its wait cannot miss the
        // wake-up.
        FShutdown = true;
    }
    FArrived.notify_all();
}

}  // namespace sorvik::sim
