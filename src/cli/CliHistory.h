// The commands that read the message store: history and status.
#pragma once

#include "CliArgs.h"
#include "CliOutput.h"
#include "store/MessageStore.h"

namespace sorvik::cli {

// Both read the store aStore names and never create it; they raise
// EStoreError when it cannot be read, and an Exception when it is off.
int RunHistory(const TCliArgs& aArgs, const TStoreSettings& aStore, TCliOutput& aOutput);
int RunStatus(const TCliArgs& aArgs, const TStoreSettings& aStore, const std::string& aAccount, TCliOutput& aOutput);

}  // namespace sorvik::cli
