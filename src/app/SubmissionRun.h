// A submission of a composed message, once or many times, as the window's
// worker runs it: each copy's answer is logged, and a run that stops early
// says how many copies went out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/ConcatReferences.h"
#include "service/VelmoraWSPort.h"
#include "store/Outbox.h"

namespace sorvik {

class TSorvikDM;

inline constexpr const char* SSubmitId = "Id: \"%s\"";
inline constexpr const char* SSimpleAccepted = "Simple trans.: accepted, %s";
inline constexpr const char* SSubmitted = "%d of %d submitted";
inline constexpr const char* SCancelled = "Cancelled: %d of %d submitted";
// A copy whose call was broken while its request was out: the gateway may
// have taken it, so it is neither counted as sent nor as failed.
inline constexpr const char* SCopyUnknown = "unknown: the link closed before the gateway answered";
inline constexpr const char* SCopyUnknownId = "Id: \"%s\" unknown: the link closed before the gateway answered";
inline constexpr const char* SSubmittedUnknown = "%d of %d submitted, 1 unknown";
// A long message's parts, each with its id; a part that failed says which.
inline constexpr const char* SSubmitPartId = "Id: \"%s\" (part %d of %d)";
inline constexpr const char* SPartsNotSent = "Not sent: parts %d to %d of %d";

class TSubmissionRun {
public:
    // What is sent: the fields of a full submission, made into its parts
    // at each copy under a reference of its own from References, or the
    // text and options of a simple one.
    struct TWhat {
        TOutboxMessage Fields;
        TConcatReferenceSource References;
        bool Simple = false;
        std::string Data;
        std::string To;
        std::string Suffix;
        double Validity = 0;
        std::uint8_t Priority = 0;
        bool Intruder = false;
        int Count = 1;
    };
    // aOnProgress is called on the worker after each copy the gateway took
    // (every part of it). A copy's parts go one after the other: a cancel
    // waits for the copy's last part, and a part that fails stops the run.
    TSubmissionRun(TSorvikDM& aDM, TWhat aWhat, std::function<void(int aDone, int aTotal)> aOnProgress);

    // The run, on the worker; stops before the next copy once aCancelled.
    void operator()(const std::atomic<bool>& aCancelled) const;

private:
    // One copy of a full submission, its parts' ids logged; what stops it
    // is logged, then raised.
    void SendCopy() const;

    TSorvikDM* FDM;  // outlives the run
    TWhat FWhat;
    std::function<void(int, int)> FOnProgress;
};

}  // namespace sorvik
