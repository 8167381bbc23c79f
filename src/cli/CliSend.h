// send and simple-send: the submissions of one run, to one number or
// several, and what they print.
#pragma once

#include <atomic>
#include <string>

#include "store/ConcatReferences.h"
#include "settings/AuxProjKeys.h"
#include "store/Outbox.h"

namespace sorvik {
class TVelmoraWSClient;
}  // namespace sorvik

namespace sorvik::cli {

struct TCliArgs;
class TCliOutput;

// Reads the numbers (a bad number file is an ECliUsage before anything is
// sent), opens aClient and submits; closes it when all went through. One
// number given by --to alone: the first failure raises, as a single call
// does. Several numbers, or any --to-file: each failure is told on standard
// error and the others go on; a summary line ends the run, and the result is
// the exit code of the first failure (ecSuccess when none). An interrupt
// raises after the summary.
// The fields of send's submission to aTo, as the outbox would hold them:
// the message itself is made by MakeSubmission (client/Submission.h), as
// the window's and the service's are.
TOutboxMessage SubmissionFields(const TCliArgs& aArgs, const std::string& aTo);

// send's and queue's message of more than aMaxParts parts is refused
// (ECliUsage, naming --text or --hex, with its count) before anything is
// sent or queued.
void CheckParts(const TCliArgs& aArgs, int aMaxParts);

// What send takes from the settings and the session: the most parts a
// message is sent as, and where a long message's reference comes from.
struct TSendOptions {
    int MaxParts = ini::client::MaxPartsDefault;
    TConcatReferenceSource References;
};

// A message of more than aOptions.MaxParts parts is refused (ECliUsage,
// naming --text or --hex) before anything is sent.
int RunSend(const TCliArgs& aArgs, TVelmoraWSClient& aClient, TCliOutput& aOutput,
            const std::atomic<bool>* aInterrupted, const TSendOptions& aOptions);

}  // namespace sorvik::cli
