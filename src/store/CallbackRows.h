// The columns of a callback event as both stores select them: the event
// ("c") joined with its outbox row ("o"), and the row mapping.
#pragma once

#include "store/Callback.h"
#include "store/StoreRows.h"

namespace sorvik {

#define SORVIK_CALLBACK_COLUMNS                                                                    \
    "c.id, c.outbox_id, o.callback, o.account, o.msg_id, c.state, c.at, c.detail, c.report_type, " \
    "c.report_code, c.report_description, c.status, c.attempts, c.next_at, c.last_error"
#define SORVIK_CALLBACK_FROM " FROM callback_event c JOIN outbox o ON o.id = c.outbox_id "

TCallbackEvent ReadCallback(const TRowReader& aRow);
TCallbackStatus CallbackStatusFromName(const std::string& aName);

}  // namespace sorvik
