/*
 * Checks a part count against the limit, then feeds the parts to the client one by one, counting
 * each only after its Send has returned.
 */
#include "client/PartsSender.h"

#include "client/VelmoraWSClient.h"
#include "connect/TextHelpers.h"

namespace sorvik {

std::string TooManyPartsFault(std::size_t aParts, int aMaxParts)
{
    if (aParts <= static_cast<std::size_t>(aMaxParts))
        return {};
    return FormatText(STooManyParts, {static_cast<long long>(aParts), aMaxParts});
}

void SendParts(TVelmoraWSClient& aClient, const std::vector<std::unique_ptr<Sms>>& aParts, std::size_t& aSent)
{
    aSent = 0;
    if (aParts.size() == 1) {
        aClient.Send(*aParts.front());
        aSent = 1;
        return;
    }
    TSubmissionPart part;
    part.Count = static_cast<int>(aParts.size());
    for (const std::unique_ptr<Sms>& sms : aParts) {
        part.Index = static_cast<int>(aSent) + 1;
        // Empty for the first part, whose Send then uses its new id; later parts name that id.
        part.PartsOf = aSent == 0 ? std::string() : aParts.front()->msgID;
        aClient.Send(*sms, part);
        ++aSent;
    }
}

}  // namespace sorvik
