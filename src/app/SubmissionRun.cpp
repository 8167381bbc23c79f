#include "app/SubmissionRun.h"

#include "app/dm_Sorvik.h"
#include "client/VelmoraWSClient.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"

namespace sorvik {

TSubmissionRun::TSubmissionRun(TSorvikDM& aDM, TWhat aWhat, std::function<void(int aDone, int aTotal)> aOnProgress)
    : FDM(&aDM), FWhat(std::move(aWhat)), FOnProgress(std::move(aOnProgress))
{
}

void TSubmissionRun::operator()(const std::atomic<bool>& aCancelled) const
{
    TVelmoraWSClient* client = FDM->SorvikClient();
    const int count = FWhat.Count;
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
                client->Send(*FWhat.Msg);
                FDM->LogMessage(FormatText(SSubmitId, {FWhat.Msg->msgID}));
            }
        } catch (const ETransportCancelled&) {
            // Broken while the request was out (Disconnect or close did not
            // wait longer): the store says "unknown" too.
            if (FWhat.Simple)
                FDM->LogMessage(SCopyUnknown);
            else
                FDM->LogMessage(FormatText(SCopyUnknownId, {FWhat.Msg->msgID}));
            FDM->LogMessage(FormatText(SSubmittedUnknown, {copy - 1, count}));
            return;
        } catch (const std::exception& E) {
            // Every failure says why, the network's own errors too.
            FDM->LogMessage(E.what());
            FDM->LogMessage(SFailed);
            // Whatever stopped the run (a refusal, the network, a
            // Disconnect), the operator learns how many went out.
            if (count > 1)
                FDM->LogMessage(FormatText(SSubmitted, {copy - 1, count}));
            return;
        }
        if (copy == 1)
            FDM->GatewayHealth(true, {});
        if (FOnProgress)
            FOnProgress(copy, count);
    }
}

}  // namespace sorvik
