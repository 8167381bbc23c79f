// The inbox's part of long messages: a stored part is checked against the
// rest of its message, and a whole message (or one that waited too long)
// goes on as one item.
#include <algorithm>
#include <chrono>

#include "client/ReceivedParts.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {

// Keys of late messages looked up at a time, at most.
constexpr std::size_t kLateKeys = 64;

std::string IndexList(const std::vector<int>& aIndexes)
{
    std::string text;
    for (const int index : aIndexes)
        text += (text.empty() ? "" : ", ") + std::to_string(index);
    return text;
}

}  // namespace

bool TVelmoraWSInbox::TakeWhole(const std::string& aKey, std::int64_t aId, TQueuedItem& aItem)
{
    std::lock_guard<std::mutex> lock(FPartsLock);
    if (const auto inHand = FPartsInHand.find(aKey); inHand != FPartsInHand.end()) {
        // Its message is in hand: a repeat of a part it holds is done with
        // it; a part that a late message went without waits for its own
        // time, never dropped.
        if (aId != 0) {
            try {
                if (inHand->second)
                    FStore->MarkPartsProcessed(std::span<const std::int64_t>(&aId, 1));
                else
                    FStore->MarkHeld(aId);
            } catch (const EStoreTakenOver& E) {
                // Another instance holds it now, and checks it there.
                FClient.Log(chStatistics, E.what());
            }
        }
        return false;
    }
    TPartsCheck check = FStore->CheckParts(aKey, aId, aId == 0);
    if (check.Parts.empty())
        return false;
    std::unique_ptr<Message> whole = JoinReceivedParts(check.Parts);
    if (!whole) {
        // Kept in the store, where a later version can still read them.
        FClient.Log(chError, FormatText(SInboxUnreadable, {static_cast<long long>(check.Ids.front())}));
        return false;
    }
    aItem.Msg = std::move(whole);
    aItem.PartKey = aKey;
    aItem.PartIds = std::move(check.Ids);
    if (aItem.StoreId == 0)
        aItem.StoreId = aItem.PartIds.front();
    FPartsInHand.emplace(aKey, check.Complete);
    return true;
}

void TVelmoraWSInbox::PartsDone(const TQueuedItem& aItem)
{
    if (aItem.PartKey.empty())
        return;
    std::lock_guard<std::mutex> lock(FPartsLock);
    FPartsInHand.erase(aItem.PartKey);
}

bool TVelmoraWSInbox::HandOnLate()
{
    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(FRoomLock);
        room = FTaken < MaxUnhandled ? MaxUnhandled - FTaken : 0;
    }
    room = std::min(room, kLateKeys);
    if (room == 0)
        return false;
    try {
        const int timeout = FSettings.PartsTimeout;
        const std::vector<std::string> keys =
            FStore->HeldPartKeys(std::chrono::system_clock::now() - std::chrono::seconds(timeout), room);
        for (const std::string& key : keys) {
            TQueuedItem item;
            if (!TakeWhole(key, 0, item))
                continue;
            if (const auto* sms = dynamic_cast<const Sms*>(item.Msg.get()); sms && !sms->missingParts.empty())
                FClient.Log(chStatistics,
                            FormatText(SInboxIncomplete, {sms->fromNumber, timeout, IndexList(sms->missingParts)}));
            {
                std::lock_guard<std::mutex> lock(FRoomLock);
                FMostTaken = std::max(FMostTaken, ++FTaken);
            }
            FQueue->Enqueue(std::move(item));
        }
        return keys.size() >= room;
    } catch (const std::exception& E) {
        FClient.Log(chError, E.what());
        return false;
    }
}

}  // namespace sorvik
