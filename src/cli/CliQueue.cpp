/*
 * Turns a send's options into outbox rows and hands them to the store in one call, with no gateway
 * call here.
 */
#include "CliQueue.h"

#include "CliArgs.h"
#include "CliOutput.h"
#include "CliRecipients.h"
#include "CliRun.h"
#include "CliSend.h"
#include "settings/StoreSettings.h"

namespace sorvik::cli {

namespace {
constexpr const char* SQueueNoStore = "the message store is off (StoreFile=NUL in the settings): there is no outbox";
}  // namespace

std::vector<TOutboxMessage> OutboxRows(const TCliArgs& aArgs, const std::vector<std::string>& aNumbers)
{
    // The rows send would submit, so that a queued message goes out as a
    // sent one does.
    std::vector<TOutboxMessage> rows;
    // Copies stay together: numbers A and B with a Count of 2 give A, A, B, B.
    for (const std::string& to : aNumbers)
        rows.insert(rows.end(), static_cast<std::size_t>(aArgs.Count), SubmissionFields(aArgs, to));
    return rows;
}

int RunQueue(const TCliArgs& aArgs, const TStoreSettings& aStore, int aMaxParts, TCliOutput& aOutput)
{
    CheckParts(aArgs, aMaxParts);
    if (aStore.FileName.empty())
        throw Exception(SQueueNoStore);
    // Built before the store is opened, so a bad line in a number file ends the run with nothing
    // queued.
    const std::vector<TOutboxMessage> rows = OutboxRows(aArgs, Recipients(aArgs));
    PrepareStoreFolder(aStore);
    const std::unique_ptr<TMessageStore> store = MakeMessageStore(aStore.FileName, aStore.Instance);
    store->Open(aStore.FileName, aStore.Sync);
    // Result prints even under --quiet; status accepts these ids to find the row.
    for (std::int64_t id : store->Enqueue(rows))
        aOutput.Result(std::to_string(id));
    return ecSuccess;
}

}  // namespace sorvik::cli
