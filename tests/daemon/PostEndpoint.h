// A local endpoint for the service's posts (received items, callbacks):
// it answers the next requests with the faults queued, then 200, and keeps
// what each request carried.
#pragma once

#include <chrono>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/HttpServer.h"
#include "daemon/PostEvent.h"
#include "daemon/Signature.h"

namespace sorvik::daemon::posttest {

enum class TFault { None, Status500, TimeOut, Slow, Drop };

struct TSeen {
    std::string Path, Event, Attempt, Timestamp, Signature, Body;
    bool Taken = false;
};

class TPostEndpoint {
public:
    // A time-out answers after 3 aTimeout, a slow answer after half of it;
    // aBody is the answer's body, aDroppedBody what a dropped one starts.
    TPostEndpoint(std::chrono::milliseconds aTimeout, std::string aBody, std::string aDroppedBody)
    {
        FServer.OnRequest = [this, aTimeout, aBody = std::move(aBody),
                             aDroppedBody = std::move(aDroppedBody)](const THttpRequest& aRequest) {
            std::lock_guard<std::mutex> lock(FLock);
            const TFault fault = FFaults.empty() ? TFault::None : FFaults.front();
            if (!FFaults.empty())
                FFaults.pop_front();
            THttpResponse r;
            r.Status = fault == TFault::Status500 ? 500 : 200;
            r.DelayMs = fault == TFault::TimeOut ? 3 * aTimeout.count()
                        : fault == TFault::Slow  ? aTimeout.count() / 2
                                                 : 0;
            r.ResetMidBody = fault == TFault::Drop;
            r.Body = fault == TFault::Drop ? aDroppedBody : aBody;
            FSeen.push_back({aRequest.Path, aRequest.Header(PostEventHeader), aRequest.Header("X-Sorvik-Attempt"),
                             aRequest.Header(PostTimestampHeader), aRequest.Header(PostSignatureHeader), aRequest.Body,
                             fault == TFault::None || fault == TFault::Slow});
            return r;
        };
        FServer.SetBindAddress("127.0.0.1");
        FServer.Start();
    }
    std::string Url(const std::string& aPath) const
    {
        return "http://127.0.0.1:" + std::to_string(FServer.Port()) + aPath;
    }
    void Queue(std::initializer_list<TFault> aFaults)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFaults.insert(FFaults.end(), aFaults);
    }
    std::vector<TSeen> Seen()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FSeen;
    }

private:
    THttpServer FServer;
    std::mutex FLock;
    std::deque<TFault> FFaults;
    std::vector<TSeen> FSeen;
};

}  // namespace sorvik::daemon::posttest
