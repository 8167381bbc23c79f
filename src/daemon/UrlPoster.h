// Posts events to one URL over the client's HTTP transport: a kept-alive
// connection, TLS verified as the gateway's is (chain and host name, against
// the same roots), the whole answer due within the time-out. One attempt a
// call; the caller retries. A 2xx answer takes the event; any other status,
// a time-out or a dropped connection does not. The secret is used only for
// the signature header, never written anywhere.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "client/HttpTransport.h"
#include "connect/Exceptions.h"
#include "daemon/PostEvent.h"

namespace sorvik::daemon {

// A connection a post's address check refused: nothing was sent.
class EPostRefused : public Exception {
public:
    using Exception::Exception;
};

struct TPostResult {
    bool Taken = false;  // a 2xx answer
    long Status = 0;     // the answer's status; 0: none came
    std::string Error;   // why it was not taken
};

class TUrlPoster {
public:
    // aTls: the gateway's options; TLS is on for an https address.
    TUrlPoster(std::string aUrl, TTlsOptions aTls, std::chrono::milliseconds aTimeout, std::string aSecret);

    const std::string& Url() const { return FUrl; }

    // Asked with the numeric address of each new connection before a
    // request goes out on it: a text refuses it (the post fails with it).
    // Set before the first post.
    void SetAddressCheck(std::function<std::string(const std::string& aAddress)> aCheck);

    // Safe from any thread: breaks a post in flight and every later one.
    void Cancel() { FTransport.Cancel(); }

    TPostResult Post(const TPostEvent& aEvent, int aAttempt);

private:
    const std::string FUrl;
    const std::string FSecret;
    std::function<std::string(const std::string&)> FAddressCheck;
    THttpTransport FTransport;
};

}  // namespace sorvik::daemon
