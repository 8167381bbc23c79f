// The small HTTP server: what a handler gets, the body cap, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "HttpTestSupport.h"
#include "RawHttp.h"
#include "service/SoapErrors.h"

namespace sorvik {
namespace {

using test::SoapAnswer;
using test::TTestServer;
using ::testing::HasSubstr;

TEST(HttpServer, HandsTheRequestToTheHandler)
{
    TTestServer server;
    server.Start();
    ASSERT_NE(server.Server.Port(), 0);
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url("/push/PushPPGw?wsdl=1&name=a%20b"));

    transport.Post("urn:x#send", "<doc/>");

    const THttpRequest seen = server.Last();
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Path, "/push/PushPPGw");
    EXPECT_EQ(seen.Query.at("wsdl"), "1");
    EXPECT_EQ(seen.Query.at("name"), "a b");
    EXPECT_EQ(seen.Header("SOAPACTION"), "\"urn:x#send\"");
    EXPECT_EQ(seen.Header("soapaction"), "\"urn:x#send\"");
    EXPECT_EQ(seen.Body, "<doc/>");
    EXPECT_EQ(seen.PeerAddress, "127.0.0.1");
}

TEST(HttpServer, TwoServersGetTheirOwnPorts)
{
    TTestServer a, b;
    a.Start();
    b.Start();
    EXPECT_NE(a.Server.Port(), b.Server.Port());
}

TEST(HttpServer, ABodyOverTheCapIsRefusedWithoutTheHandler)
{
    TTestServer server;
    server.Server.SetMaxBodySize(100);
    server.Start();
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url());

    try {
        transport.Post("a", std::string(101, 'x'));
        FAIL() << "accepted";
    } catch (const ETransportError& E) {
        EXPECT_THAT(E.what(), HasSubstr("413"));
    }
    EXPECT_EQ(server.Count(), 0);

    EXPECT_EQ(transport.Post("a", std::string(100, 'x')), "<ok/>");
    EXPECT_EQ(server.Count(), 1);
}

TEST(HttpServer, AHandlerErrorBecomesA500)
{
    TTestServer server;
    server.Handler = [](const THttpRequest&) -> THttpResponse { throw std::runtime_error("handler broke"); };
    server.Start();
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url());
    EXPECT_THROW(transport.Post("a", "<doc/>"), ETransportError);
}

TEST(HttpServer, StopWakesAHeldHandlerAndIsIdempotent)
{
    TTestServer server;
    server.Handler = [&server](const THttpRequest&) {
        server.Server.WaitForStop(std::chrono::minutes(10));
        return SoapAnswer("<late/>");
    };
    server.Start();
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url());
    auto call = std::async(std::launch::async, [&transport] {
        try {
            transport.Post("a", "<doc/>");
        } catch (const ETransportError&) {
            // either the late answer or a closed connection: both fine
        }
    });
    ASSERT_TRUE(server.WaitForCount(1));

    server.Server.Stop();  // returns only once the held handler has ended
    EXPECT_FALSE(server.Server.Running());
    server.Server.Stop();
    call.get();
}

TEST(HttpServer, ServesManyHeldConnectionsAtOnce)
{
    // One thread per connection: a held call does not block the next one.
    TTestServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.Handler = [released](const THttpRequest& aRequest) {
        if (aRequest.Path == "/hold")
            released.wait();
        return SoapAnswer("<ok/>");
    };
    server.Start();
    THttpTransport holder("HTTP_Hold"), other("HTTP_Other");
    holder.SetURL(server.Url("/hold"));
    other.SetURL(server.Url("/free"));
    auto held = std::async(std::launch::async, [&holder] { return holder.Post("a", "<doc/>"); });
    ASSERT_TRUE(server.WaitForCount(1));
    EXPECT_EQ(other.Post("a", "<doc/>"), "<ok/>");
    release.set_value();
    EXPECT_EQ(held.get(), "<ok/>");
}

TEST(HttpServer, RefusesConnectionsOverThePerAddressLimit)
{
    TTestServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.Handler = [released](const THttpRequest&) {
        released.wait();
        return SoapAnswer("<ok/>");
    };
    server.Server.SetPerAddressLimit(1);
    server.Start();
    THttpTransport holder("HTTP_Hold"), other("HTTP_Other");
    holder.SetURL(server.Url());
    other.SetURL(server.Url());
    auto held = std::async(std::launch::async, [&holder] { return holder.Post("a", "<doc/>"); });
    ASSERT_TRUE(server.WaitForCount(1));
    EXPECT_THROW(other.Post("a", "<doc/>"), ETransportError);
    release.set_value();
    EXPECT_EQ(held.get(), "<ok/>");
    EXPECT_EQ(server.Count(), 1);
}

TEST(HttpServer, AHeaderDrippedByteByByteIsCutAtTheHeaderDeadline)
{
    TTestServer server;
    server.Server.SetHeaderTimeoutSec(1);
    server.Server.SetConnectionTimeoutSec(30);  // the idle timer alone would never fire
    server.Start();
    const auto start = std::chrono::steady_clock::now();
    test::TRawConnection slow("127.0.0.1", server.Server.Port());
    ASSERT_TRUE(slow.Connected());
    slow.SetReadTimeout(std::chrono::milliseconds(200));
    bool cut = false;
    const std::string header = "POST /soap HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (!slow.Send(header.substr(i, 1)) || slow.WaitClosed()) {
            cut = true;
            break;
        }
        // Meanwhile another peer is served at once.
        if (i == 0) {
            EXPECT_EQ(test::TRawConnection::Status(test::RawExchange("127.0.0.1", server.Server.Port(),
                                                                     test::HttpRequest("POST", "/soap", "<a/>"))),
                      "200");
        }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server.Count(), 1);
}

TEST(HttpServer, AKeptAliveConnectionGetsTheIdleTimeBeforeItsNextHeader)
{
    TTestServer server;
    server.Server.SetHeaderTimeoutSec(1);
    server.Server.SetConnectionTimeoutSec(2);
    server.Start();
    test::TRawConnection peer("127.0.0.1", server.Server.Port());
    ASSERT_TRUE(peer.Send(test::HttpRequest("POST", "/soap", "<a/>")));
    EXPECT_EQ(test::TRawConnection::Status(peer.ReadAnswer()), "200");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the header time, within the idle time
    ASSERT_TRUE(peer.Send(test::HttpRequest("POST", "/soap", "<b/>")));
    EXPECT_EQ(test::TRawConnection::Status(peer.ReadAnswer()), "200");
}

TEST(HttpServer, TheListenErrorNamesThePortAndTheReason)
{
    TTestServer first;
    first.Start();
    THttpServer second;
    second.SetPort(first.Server.Port());
    try {
        second.Start();
        FAIL() << "started on a port in use";
    } catch (const Exception& E) {
        EXPECT_EQ(std::string(E.what()), "Cannot listen on port " + std::to_string(first.Server.Port()) +
                                             " (127.0.0.1): Address already in use");
    }
    EXPECT_FALSE(second.Running());
    second.SetBindAddress("not-an-address");
    EXPECT_THROW(second.Start(), Exception);
}

}  // namespace
}  // namespace sorvik
