/*
 * Builds outbox rows from the parsed arguments and stores them in a single Enqueue call. All rows
 * exist before the folder is prepared or the store opened, so a bad number file raises without
 * touching either.
 */
#include "CliQueue.h"

#include "CliArgs.h"
#include "CliOutput.h"
#include "CliRecipients.h"
#include "CliRun.h"
#include "connect/ConnectHelpers.h"
#include "settings/StoreSettings.h"

namespace sorvik::cli {

namespace {
constexpr const char* SQueueNoStore = "the message store is off (StoreFile=NUL in the settings): there is no outbox";
}  // namespace

std::vector<TOutboxMessage> OutboxRows(const TCliArgs& aArgs, const std::vector<std::string>& aNumbers)
{
    TOutboxMessage row;
    row.From = aArgs.From;
    // Tests presence, not content: an empty binary value still makes a binary row.
    row.Binary = aArgs.Binary.has_value();
    // Readers need the Binary flag to tell hex digits from plain text here.
    row.Body = aArgs.Binary ? StrToHex(*aArgs.Binary) : aArgs.Text;
    row.WithUDH = aArgs.WithUDH;
    row.Validity = aArgs.Validity;
    row.Priority = aArgs.Priority;
    row.Report = aArgs.Report;
    row.PID = aArgs.PID;
    row.Immediate = aArgs.Immediate;
    std::vector<TOutboxMessage> rows;
    for (const std::string& to : aNumbers) {
        row.To = to;
        // Copies for one number stay together: numbers A and B with Count 2 give A, A, B, B.
        rows.insert(rows.end(), static_cast<std::size_t>(aArgs.Count), row);
    }
    return rows;
}

int RunQueue(const TCliArgs& aArgs, const TStoreSettings& aStore, TCliOutput& aOutput)
{
    if (aStore.FileName.empty())
        throw Exception(SQueueNoStore);
    const std::vector<TOutboxMessage> rows = OutboxRows(aArgs, Recipients(aArgs));
    PrepareStoreFolder(aStore);
    const std::unique_ptr<TMessageStore> store = MakeMessageStore(aStore.FileName, aStore.Instance);
    store->Open(aStore.FileName, aStore.Sync);
    for (std::int64_t id : store->Enqueue(rows))
        aOutput.Result(std::to_string(id));
    return ecSuccess;
}

}  // namespace sorvik::cli
