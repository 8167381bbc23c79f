// queue: messages left in the message store's outbox for sorvikd.
#pragma once

#include "store/MessageStore.h"

namespace sorvik::cli {

struct TCliArgs;
class TCliOutput;

// The outbox rows of a send's options: one a number and copy, in order.
std::vector<TOutboxMessage> OutboxRows(const TCliArgs& aArgs, const std::vector<std::string>& aNumbers);

// Queues the rows in one transaction and prints their ids. The store is
// made when it does not exist yet; with the store off (StoreFile=NUL) it
// raises.
// A message of more than aMaxParts SMS is refused (ECliUsage) before it
// is queued.
int RunQueue(const TCliArgs& aArgs, const TStoreSettings& aStore, int aMaxParts, TCliOutput& aOutput);

}  // namespace sorvik::cli
