#include "daemon/UrlPoster.h"

#include <ctime>
#include <utility>

#include "connect/Exceptions.h"
#include "daemon/Signature.h"

namespace sorvik::daemon {

TUrlPoster::TUrlPoster(std::string aUrl, TTlsOptions aTls, std::chrono::milliseconds aTimeout, std::string aSecret)
    : FUrl(std::move(aUrl)), FSecret(std::move(aSecret)), FTransport("post")
{
    const bool https = FUrl.rfind("https://", 0) == 0;
    if (!https)
        aTls = TTlsOptions{};
    else if (aTls.Method == 0)
        aTls.Method = 1;
    FTransport.SetTls(aTls);
    FTransport.SetURL(FUrl);
    const auto ms = static_cast<std::uint32_t>(aTimeout.count());
    FTransport.SetReadTimeout(ms);
    FTransport.SetAnswerMargin(0);
    FTransport.SetConnectTimeout(ms);
    FTransport.SetMaxAnswerSize(64 * 1024);
}

void TUrlPoster::SetAddressCheck(std::function<std::string(const std::string& aAddress)> aCheck)
{
    FAddressCheck = std::move(aCheck);
    FTransport.OnConnected = [this](THttpTransport& aTransport) {
        if (const std::string why = FAddressCheck(aTransport.ConnectedAddress()); !why.empty())
            throw EPostRefused(why);
    };
}

TPostResult TUrlPoster::Post(const TPostEvent& aEvent, int aAttempt)
{
    std::vector<THttpHeader> headers{{"Content-Type", "application/json"},
                                     {PostEventHeader, aEvent.EventId},
                                     {"X-Sorvik-Attempt", std::to_string(aAttempt)}};
    if (!FSecret.empty()) {
        const std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
        headers.push_back({PostTimestampHeader, timestamp});
        headers.push_back({PostSignatureHeader, "sha256=" + SignPost(FSecret, timestamp, aEvent.Body)});
    }
    TPostResult result;
    try {
        result.Status = FTransport.PostDocument(headers, aEvent.Body);
        result.Taken = result.Status >= 200 && result.Status < 300;
        if (!result.Taken)
            result.Error = "answered " + std::to_string(result.Status);
    } catch (const std::exception& E) {
        result.Error = E.what();
    }
    return result;
}

}  // namespace sorvik::daemon
