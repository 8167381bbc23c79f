// A loopback server and a recording trace for the HTTP layer's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

#include "client/HttpServer.h"
#include "client/HttpTransport.h"
#include "connect/ConnectHelpers.h"

namespace sorvik::test {

inline THttpResponse SoapAnswer(const std::string& aBody)
{
    THttpResponse response;
    response.Headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    response.Body = aBody;
    return response;
}

// A server on 127.0.0.1 with an OS-chosen port whose handler the test sets;
// counts the requests and keeps the last one.
class TTestServer {
public:
    TTestServer()
    {
        Server.OnRequest = [this](const THttpRequest& aRequest) {
            THttpRequestEvent handler;
            {
                std::lock_guard lock(FLock);
                ++FCount;
                FLast = aRequest;
                handler = Handler;
            }
            FChanged.notify_all();
            return handler ? handler(aRequest) : SoapAnswer("<ok/>");
        };
    }
    ~TTestServer() { Server.Stop(); }

    void Start() { Server.Start(); }
    std::string Url(const std::string& aPath = "/soap") const
    {
        return std::string(Server.IsTls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(Server.Port()) + aPath;
    }
    int Count()
    {
        std::lock_guard lock(FLock);
        return FCount;
    }
    THttpRequest Last()
    {
        std::lock_guard lock(FLock);
        return FLast;
    }
    // Waits (generously) until the server has seen aCount requests.
    bool WaitForCount(int aCount)
    {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(30), [&] { return FCount >= aCount; });
    }

    THttpServer Server;
    THttpRequestEvent Handler;  // set before the requests it answers

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FCount = 0;      // guarded by FLock
    THttpRequest FLast;  // guarded by FLock
};

struct TTracePiece {
    bool Incoming;
    bool Header;
    std::string Text;
};

inline void RecordTrace(THttpTransport& aTransport, std::vector<TTracePiece>& aPieces)
{
    aTransport.OnTrace = [&aPieces](bool aIncoming, bool aHeader, std::istream& aStream) {
        std::string text;
        ReadStreamString(aStream, text);
        aPieces.push_back({aIncoming, aHeader, text});
    };
}

}  // namespace sorvik::test
