// What a callback post hands to a submission's URL for one event of its
// row: a JSON document with "event_id", "id" (the row's, as POST /messages
// answered it), "msgid", "account", "state" ("accepted", "refused",
// "failed" or "report"), "at" (when the change happened) and "detail" (the
// reason of a refusal or failure), for a report "report" with its "type",
// "code" and "description". The event id is made of the event's row in the
// store with the account and the row it belongs to: the same on every
// post of the event, after a restart too; the receiver drops repeats by it.
#pragma once

#include "daemon/PostEvent.h"
#include "store/Callback.h"

namespace sorvik::daemon {

TPostEvent MakeCallbackEvent(const TCallbackEvent& aEvent);

}  // namespace sorvik::daemon
