/*
 * Sends the composed message Count times, copy after copy, on the calling thread. operator()
 * drives the loop and checks for a cancel before a copy starts; a simple message goes straight to
 * the client, a full one through SendCopy, which splits it into parts and sends them in order.
 * SendCopy logs its own failures and throws them on, so operator() adds the closing lines and ends
 * the run without letting the standard exceptions it catches there reach its caller.
 */
#include "app/SubmissionRun.h"

#include <memory>
#include <vector>

#include "app/dm_Sorvik.h"
#include "client/PartsSender.h"
#include "client/Submission.h"
#include "client/VelmoraWSClient.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"

namespace sorvik {

TSubmissionRun::TSubmissionRun(TSorvikDM& aDM, TWhat aWhat, std::function<void(int aDone, int aTotal)> aOnProgress)
    : FDM(&aDM), FWhat(std::move(aWhat)), FOnProgress(std::move(aOnProgress))
{
}

void TSubmissionRun::SendCopy() const
{
    TVelmoraWSClient* client = FDM->SorvikClient();
    std::vector<std::unique_ptr<Sms>> parts;
    try {
        // A reference ties the parts of one long message together, so one is drawn per copy when
        // there are several parts; a single part gets 0.
        const std::uint8_t reference = SubmissionParts(FWhat.Fields) > 1
                                           ? FWhat.References(client->ParamValue(PARAM_BA_ID), FWhat.Fields.To)
                                           : std::uint8_t{0};
        parts = MakeSubmissions(FWhat.Fields, reference);
    } catch (const std::exception& E) {
        // No part has gone out yet, so the reason stands alone, without part numbers.
        FDM->LogMessage(E.what());
        throw;
    }
    const int count = static_cast<int>(parts.size());
    // Still read after SendParts has thrown: it counts the parts taken and is also the index of
    // the part in flight.
    std::size_t sent = 0;
    const auto logSent = [&] {
        for (std::size_t i = 0; i < sent; ++i)
            FDM->LogMessage(count == 1 ? FormatText(SSubmitId, {parts[i]->msgID})
                                       : FormatText(SSubmitPartId, {parts[i]->msgID, static_cast<long long>(i + 1),
                                                                    static_cast<long long>(count)}));
    };
    // The part in flight is the one after those the gateway took.
    const auto failedPart = [&](const std::string& aWhy) {
        // With 3 parts and the second failing, sent is 1: the id of part 1 is logged, then the
        // failure as part 2 of 3, then "Not sent: parts 3 to 3 of 3".
        logSent();
        if (count == 1)
            return FDM->LogMessage(aWhy);
        FDM->LogMessage(FormatText(SPartFailed, {static_cast<long long>(sent + 1), count, aWhy}));
        if (static_cast<int>(sent) + 1 < count)
            FDM->LogMessage(FormatText(SPartsNotSent, {static_cast<long long>(sent + 2), count, count}));
    };
    try {
        SendParts(*client, parts, sent);
    } catch (const ETransportCancelled&) {
        // Broken while the request was out (Disconnect or close did not
        // wait longer): the store says "unknown" too.
        failedPart(FormatText(SCopyUnknownId, {parts[sent]->msgID}));
        throw;
    } catch (const std::exception& E) {
        // Every failure says why, the network's own errors too.
        failedPart(E.what());
        throw;
    }
    logSent();
}

void TSubmissionRun::operator()(const std::atomic<bool>& aCancelled) const
{
    TVelmoraWSClient* client = FDM->SorvikClient();
    const int count = FWhat.Count;
    // While copy is running, copy - 1 copies are complete, which is the number the early exits
    // report. A Count below 1 sends and logs nothing.
    for (int copy = 1; copy <= count; ++copy) {
        if (aCancelled.load()) {
            FDM->LogMessage(FormatText(SCancelled, {copy - 1, count}));
            return;
        }
        try {
            if (FWhat.Simple) {
                const std::string code = client->SimpleSend(FWhat.Data, FWhat.To, FWhat.Suffix, FWhat.Validity,
                                                            FWhat.Priority, FWhat.Intruder);
                FDM->LogMessage(FormatText(SSimpleAccepted, {code}));
            } else {
                SendCopy();
            }
        } catch (const ETransportCancelled&) {
            // SendCopy has already logged the unknown id of a full submission.
            if (FWhat.Simple)
                FDM->LogMessage(SCopyUnknown);
            // A break during copy 3 of 5 gives "2 of 5 submitted, 1 unknown".
            FDM->LogMessage(FormatText(SSubmittedUnknown, {copy - 1, count}));
            return;
        } catch (const std::exception& E) {
            if (FWhat.Simple)
                FDM->LogMessage(E.what());
            FDM->LogMessage(SFailed);
            // Whatever stopped the run (a refusal, the network, a
            // Disconnect), the operator learns how many went out.
            if (count > 1)
                FDM->LogMessage(FormatText(SSubmitted, {copy - 1, count}));
            return;
        }
        // Good health is reported once per run, after the first copy has gone through.
        if (copy == 1)
            FDM->GatewayHealth(true, {});
        if (FOnProgress)
            FOnProgress(copy, count);
    }
}

}  // namespace sorvik
