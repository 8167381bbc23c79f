/*
 * Turns a callback event's row into a TCallbackEvent, and its status to and from the text the
 * database keeps.
 */
#include "store/CallbackRows.h"

#include <algorithm>
#include <array>

namespace sorvik {

namespace {

// Indexed by the enum's value, so the order must follow TCallbackStatus: csGaveUp is 2 and gives
// "gave-up".
constexpr std::array<const char*, 3> kStatusNames = {"pending", "posted", "gave-up"};

}  // namespace

const char* CallbackStatusName(TCallbackStatus aStatus)
{
    return kStatusNames.at(static_cast<std::size_t>(aStatus));
}

TCallbackStatus CallbackStatusFromName(const std::string& aName)
{
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (aName == kStatusNames[i])
            return static_cast<TCallbackStatus>(i);
    // A text that matches no name reads as pending.
    return TCallbackStatus::csPending;
}

TCallbackEvent ReadCallback(const TRowReader& aRow)
{
    // The numbers are positions in SORVIK_CALLBACK_COLUMNS; both must change together.
    TCallbackEvent e;
    e.Id = aRow.Int(0);
    e.OutboxId = aRow.Int(1);
    e.Url = aRow.Bytes(2);
    e.Account = aRow.Bytes(3);
    e.MsgID = aRow.Bytes(4);
    e.State = aRow.Bytes(5);
    e.At = FromMs(aRow.Int(6));
    e.Detail = aRow.Bytes(7);
    e.ReportType = aRow.Bytes(8);
    e.ReportCode = aRow.Bytes(9);
    e.ReportDescription = aRow.Bytes(10);
    e.Status = CallbackStatusFromName(aRow.Bytes(11));
    // Bounded while still 64 bits wide, so the cast to int cannot overflow.
    e.Attempts = static_cast<int>(std::clamp<std::int64_t>(aRow.Int(12), 0, 1000000));
    e.NextAt = FromMs(aRow.Int(13));
    e.LastError = aRow.Bytes(14);
    return e;
}

}  // namespace sorvik
