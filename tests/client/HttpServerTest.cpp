// The small HTTP server: what a handler gets, the body cap, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "RawHttp.h"
#include "service/SoapErrors.h"

namespace sorvik {
namespace {

using test::SoapAnswer;
using test::TTestServer;
using ::testing::HasSubstr;

// Runs a real transport against the server. TTestServer copies the request under its lock before
// it answers, so once Post has returned, Last() holds what the handler was given.
TEST(HttpServer, HandsTheRequestToTheHandler)
{
    TTestServer server;
    server.Start();
    ASSERT_NE(server.Server.Port(), 0);
    // The port is known only once the server is listening, so the URL is built after Start().
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url("/push/PushPPGw?wsdl=1&name=a%20b"));

    transport.Post("urn:x#send", "<doc/>");

    const THttpRequest seen = server.Last();
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Path, "/push/PushPPGw");
    // The query is split from the path and percent-decoded: "name=a%20b" arrives as "a b", and
    // Path stops before the question mark.
    EXPECT_EQ(seen.Query.at("wsdl"), "1");
    EXPECT_EQ(seen.Query.at("name"), "a b");
    // The transport sends the action in double quotes and the server hands them on as they came.
    // The second spelling shows that header names are looked up without regard to case.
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

// The cap is inclusive: with a cap of 100, a body of 101 bytes is refused and one of 100 is
// served.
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
    // The count goes up at the top of OnRequest, so zero shows the request was turned away before
    // the callback.
    EXPECT_EQ(server.Count(), 0);

    // The same transport is used again, so a refusal must not spoil the calls that follow it.
    EXPECT_EQ(transport.Post("a", std::string(100, 'x')), "<ok/>");
    EXPECT_EQ(server.Count(), 1);
}

TEST(HttpServer, AHandlerErrorBecomesA500)
{
    TTestServer server;
    // The return type is spelled out because the body only throws; left to deduction, the lambda
    // would return void.
    server.Handler = [](const THttpRequest&) -> THttpResponse { throw std::runtime_error("handler broke"); };
    server.Start();
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url());
    // The exception leaves OnRequest uncaught, so the server itself has to turn it into an answer.
    // The client sees that as ETransportError.
    EXPECT_THROW(transport.Post("a", "<doc/>"), ETransportError);
}

TEST(HttpServer, StopWakesAHeldHandlerAndIsIdempotent)
{
    TTestServer server;
    server.Handler = [&server](const THttpRequest&) {
        // The wait is far longer than a test should last, so a Stop() that failed to wake it would
        // show as a hang.
        server.Server.WaitForStop(std::chrono::minutes(10));
        return SoapAnswer("<late/>");
    };
    server.Start();
    THttpTransport transport("HTTP_Test");
    transport.SetURL(server.Url());
    // Post blocks until it is answered, so it needs a thread of its own. With a deferred launch it
    // would not start before call.get(), and the WaitForCount below would run out.
    auto call = std::async(std::launch::async, [&transport] {
        try {
            transport.Post("a", "<doc/>");
        } catch (const ETransportError&) {
            // either the late answer or a closed connection: both fine
        }
    });
    // The count rises just before Handler is called, so from here on Stop() meets a request
    // already in the server's hands.
    ASSERT_TRUE(server.WaitForCount(1));

    server.Server.Stop();  // returns only once the held handler has ended
    EXPECT_FALSE(server.Server.Running());
    // Stopping a stopped server must simply return; the destructor of TTestServer relies on that
    // too, as it calls Stop() once more.
    server.Server.Stop();
    call.get();
}

TEST(HttpServer, ServesManyHeldConnectionsAtOnce)
{
    // One thread per connection: a held call does not block the next one.
    TTestServer server;
    std::promise<void> release;
    // A shared_future can be copied into the handler and waited on by several connection threads,
    // which a plain future does not allow.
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
    // The second call must not start before the first is inside the server, or it could be served
    // without meeting a held one.
    ASSERT_TRUE(server.WaitForCount(1));
    // The hold is lifted only after this line, so a server that answered one connection at a time
    // would get stuck here.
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
    // Both transports connect over loopback and so share one address: the held call uses up the
    // single place, and the next connection is one too many.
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
    // Just the held call was counted, so the refused one did not get as far as the handler.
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
    // The blank line that ends a header is left out on purpose. These are 138 bytes, which at 200
    // ms each would take over 27 seconds, so a cut near the one-second deadline comes long before
    // the loop runs out.
    const std::string header = "POST /soap HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
    for (std::size_t i = 0; i < header.size(); ++i) {
        // WaitClosed does two jobs: it notices the close, and its 200 ms read timeout sets the
        // pace of the drip. Send alone is not enough, as a send can still succeed just after the
        // other side has closed.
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
    // The one request counted is the exchange made inside the loop; the dripped header was not
    // handed on.
    EXPECT_EQ(server.Count(), 1);
}

TEST(HttpServer, AKeptAliveConnectionGetsTheIdleTimeBeforeItsNextHeader)
{
    TTestServer server;
    server.Server.SetHeaderTimeoutSec(1);
    server.Server.SetConnectionTimeoutSec(2);
    server.Start();
    test::TRawConnection peer("127.0.0.1", server.Server.Port());
    // HttpRequest writes HTTP/1.1 without a Connection header, so the connection stays open after
    // the answer by default.
    ASSERT_TRUE(peer.Send(test::HttpRequest("POST", "/soap", "<a/>")));
    EXPECT_EQ(test::TRawConnection::Status(peer.ReadAnswer()), "200");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the header time, within the idle time
    // If the one-second header time ran from the previous answer, the connection would be gone
    // after 1.5 seconds. It has to start with the next request, while the gap between requests
    // falls under the two-second idle time.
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

// ---- framing, the whole-request deadline, who gets a slot

TEST(HttpServer, RequestsWhoseFramingIsInDoubtAreRefusedAndClosed)
{
    // Each case can be read in two ways or not at all. The server must answer 400, read no further
    // and call no handler, since a guess at where the body ends could turn body bytes into a
    // request.
    TTestServer server;
    server.Start();
    const std::string head = "POST /soap HTTP/1.1\r\nHost: x\r\n";
    // A second request hidden where one reading of the first sees its body.
    const std::string hidden = "POST /hidden HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n<h/>";
    // One chunk of four bytes, then the zero chunk that ends the body; decoded, it is "<a/>".
    const std::string chunk = "4\r\n<a/>\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    // "4, 4" in one header is refused, while two separate headers that both say 4 are served at
    // the end of the test.
    const Case cases[] = {
        {"length and chunked", head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + hidden},
        {"chunked and length", head + "Transfer-Encoding: chunked\r\nContent-Length: 200\r\n\r\n" + chunk + hidden},
        {"two lengths", head + "Content-Length: 4\r\nContent-Length: 60\r\n\r\n<a/>" + hidden},
        {"malformed length", head + "Content-Length: 4, 4\r\n\r\n<a/>"},
        {"space before the colon", head + "Content-Length : 4\r\n\r\n<a/>" + hidden},
        {"tab before the colon", head + "Transfer-Encoding\t: chunked\r\n\r\n" + chunk + hidden},
        {"chunked not last", head + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunk},
        {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\n<a/>"},
        {"two codings in two headers", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n" + chunk},
    };
    for (const Case& c : cases) {
        // A refusal ends the connection, so every case needs a fresh one.
        test::TRawConnection peer("127.0.0.1", server.Server.Port());
        ASSERT_TRUE(peer.Send(c.request)) << c.name;
        const std::string answer = peer.ReadAnswer();
        EXPECT_EQ(test::TRawConnection::Status(answer), "400") << c.name;
        // Nothing more is read: no answer for the hidden request, the
        // connection ends.
        peer.SetReadTimeout(std::chrono::seconds(5));
        // ReadAnswer keeps bytes past the first answer in its buffer, so an answer to the hidden
        // request would turn up here even if it had arrived together with the 400.
        EXPECT_EQ(peer.ReadAnswer(), "") << c.name;
    }
    EXPECT_EQ(server.Count(), 0);
    // Sound framing either way is served.
    EXPECT_EQ(test::TRawConnection::Status(test::RawExchange(
                  "127.0.0.1", server.Server.Port(), head + "Content-Length: 4\r\nContent-Length: 4\r\n\r\n<a/>")),
              "200");
    // The capital letter shows that the coding's name is matched without regard to case.
    EXPECT_EQ(test::TRawConnection::Status(test::RawExchange("127.0.0.1", server.Server.Port(),
                                                             head + "Transfer-Encoding: Chunked\r\n\r\n" + chunk)),
              "200");
    // This is the chunked request, the last one served: the handler gets the joined data without
    // the size lines.
    EXPECT_EQ(server.Last().Body, "<a/>");
}

// A header value holding NUL would be handed on cut at it, and an HTTP/1.1
// request must name its host once: such requests are refused before any
// handler sees them, and the header lines around them are still read as
// they always were.
TEST(HttpServer, HeaderValuesWithNulAndRequestsWithoutTheirHostAreRefused)
{
    TTestServer server;
    server.Start();
    // The NUL is added as a counted string because a literal turned into std::string would end at
    // it.
    const auto nul = [](const std::string& aBefore, const std::string& aAfter) {
        return aBefore + std::string(1, '\0') + aAfter;
    };
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // In "NUL in the length" the value reads as 4 when cut at the NUL and as 40 when the NUL is
    // skipped. The body is "<a/>" plus 36 spaces, 40 bytes, so it is complete either way and the
    // 400 cannot come from missing data.
    const Case cases[] = {
        {"NUL inside a value", nul("GET / HTTP/1.1\r\nHost: x\r\nX-A: ab", "cd\r\nX-B: 1\r\n\r\n"), "400"},
        {"NUL inside the last value", nul("GET / HTTP/1.1\r\nHost: x\r\nX-A: ab", "cd\r\n\r\n"), "400"},
        {"NUL ending the last value", nul("GET / HTTP/1.1\r\nHost: x\r\nX-A: ab", "\r\n\r\n"), "400"},
        {"NUL ending a value", nul("GET / HTTP/1.1\r\nX-A: ab", "\r\nHost: x\r\n\r\n"), "400"},
        {"NUL in the host", nul("GET / HTTP/1.1\r\nHost: x", "evil\r\n\r\n"), "400"},
        {"NUL in the length",
         nul("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4", "0\r\n\r\n<a/>" + std::string(36, ' ')), "400"},
        {"NUL after the version", nul("GET / HTTP/1.1", "x\r\nHost: x\r\n\r\n"), "400"},
        {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", "400"},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: a\r\n\r\n", "400"},
        {"HTTP/1.1 without any header", "GET / HTTP/1.1\r\n\r\n", "400"},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
        {"HTTP/1.0 with two Host headers", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", "400"},
        // Sound ones, in the forms the library has always taken.
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "200"},
        {"HTTP/1.0 with headers", "GET / HTTP/1.0\r\nX-A: a\r\n\r\n", "200"},
        {"bare line feeds", "GET /?a=1&b=%41 HTTP/1.1\nHost: x\nX-A: a\n\n", "200"},
        {"an empty line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "200"},
        {"a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n<a/>", "200"},
        {"empty and blank values", "GET / HTTP/1.1\r\nX-A:\r\nHost: x\r\nX-B:  1  \r\nX-C: \t\r\n\r\n", "200"},
    };
    // Counts the requests that should have reached the handler. It is compared after each case, so
    // a request that was refused and yet handed on shows up under its own name.
    int served = 0;
    for (const Case& c : cases) {
        test::TRawConnection peer("127.0.0.1", server.Server.Port());
        ASSERT_TRUE(peer.Send(c.request)) << c.name;
        const std::string answer = peer.ReadAnswer();
        EXPECT_EQ(test::TRawConnection::Status(answer), c.status) << c.name;
        if (std::string(c.status) == "200") {
            ++served;
        } else {
            // A refusal must also announce that the connection ends, so that the client does not
            // send its next request on it.
            EXPECT_EQ(test::TRawConnection::HeaderOf(answer, "Connection"), "close") << c.name;
        }
        EXPECT_EQ(server.Count(), served) << c.name;
    }
    // The values of the last one as the library always gave them.
    EXPECT_EQ(server.Last().Header("X-A"), "");
    // Leading blanks are dropped and trailing ones kept: "  1  " becomes "1  ".
    EXPECT_EQ(server.Last().Header("X-B"), "1  ");

    // A later request on a kept-alive connection, sent at once after the
    // first, is checked as the first was.
    test::TRawConnection peer("127.0.0.1", server.Server.Port());
    // Both requests go out in one send, so the bytes of the second can already be with the server
    // while it answers the first.
    ASSERT_TRUE(peer.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n" + nul("GET /2 HTTP/1.1\r\nHost: x", "y\r\n\r\n")));
    EXPECT_EQ(test::TRawConnection::Status(peer.ReadAnswer()), "200");
    EXPECT_EQ(test::TRawConnection::Status(peer.ReadAnswer()), "400");
    // Only /1 was added to the count; /2 was refused before the handler.
    EXPECT_EQ(server.Count(), served + 1);
}

TEST(HttpServer, ABodyDrippedByteByByteIsCutAtTheRequestDeadline)
{
    TTestServer server;
    // The header goes out in one piece and meets its own deadline, so the request deadline of two
    // seconds is what has to end the slow body.
    server.Server.SetHeaderTimeoutSec(1);
    server.Server.SetRequestTimeoutSec(2);
    server.Server.SetConnectionTimeoutSec(30);  // the idle timer alone would never fire
    server.Start();
    // There are 40 chunks of 6 bytes and no closing zero chunk. At 200 ms a byte they last 48
    // seconds, and the 100-byte body of the other case lasts 20, both well past the deadline and
    // the ten-second bound below.
    std::string chunks;  // one-byte chunks
    for (int i = 0; i < 40; ++i)
        chunks += "1\r\na\r\n";
    struct Case {
        const char* name;
        std::string header;
        std::string drip;  // sent a byte every 200 ms
    };
    const Case cases[] = {
        {"length", "POST /soap HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", std::string(100, 'a')},
        {"chunks", "POST /soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunks},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        test::TRawConnection slow("127.0.0.1", server.Server.Port());
        ASSERT_TRUE(slow.Send(c.header)) << c.name;
        slow.SetReadTimeout(std::chrono::milliseconds(200));
        bool cut = false;
        for (std::size_t i = 0; i < c.drip.size(); ++i) {
            if (!slow.Send(c.drip.substr(i, 1)) || slow.WaitClosed()) {
                cut = true;
                break;
            }
        }
        EXPECT_TRUE(cut) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    }
    // A body that was cut off is not handed on in part.
    EXPECT_EQ(server.Count(), 0);
    // A body in time is not cut, however the header came.
    EXPECT_EQ(test::TRawConnection::Status(
                  test::RawExchange("127.0.0.1", server.Server.Port(), test::HttpRequest("POST", "/soap", "<a/>"))),
              "200");
}

TEST(HttpServer, APeerRefusedAtAcceptHoldsNoSlot)
{
    TTestServer server;
    // Atomic because the server calls OnAccept on its own side while the test reads the number.
    std::atomic<int> asked{0};
    server.Server.OnAccept = [&asked](const std::string& aPeer) {
        ++asked;
        return aPeer == "127.0.0.1";
    };
    server.Server.SetConnectionLimit(2);
    server.Start();
    // Holding the refused connections keeps their client ends open to the end of the test. They
    // are held by pointer because TRawConnection cannot be copied.
    std::vector<std::unique_ptr<test::TRawConnection>> refused;
    for (int i = 0; i < 8; ++i) {
        refused.push_back(std::make_unique<test::TRawConnection>("127.0.0.1", server.Server.Port(), "127.0.0.2"));
        refused.back()->SetReadTimeout(std::chrono::seconds(5));
        EXPECT_TRUE(refused.back()->WaitClosed());
    }
    // Eight refused and still open on their side; the two slots are free.
    test::TRawConnection a("127.0.0.1", server.Server.Port()), b("127.0.0.1", server.Server.Port());
    ASSERT_TRUE(a.Send(test::HttpRequest("POST", "/soap", "<a/>")));
    ASSERT_TRUE(b.Send(test::HttpRequest("POST", "/soap", "<b/>")));
    EXPECT_EQ(test::TRawConnection::Status(a.ReadAnswer()), "200");
    EXPECT_EQ(test::TRawConnection::Status(b.ReadAnswer()), "200");
    // Eight refused and two admitted: OnAccept is asked once per connection, not once per request.
    EXPECT_EQ(asked.load(), 10);
}

TEST(HttpServer, WithEverySlotTakenANewcomerCutsAWaitingConnection)
{
    TTestServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.Handler = [released](const THttpRequest& aRequest) {
        if (aRequest.Path == "/hold")
            released.wait();
        return test::SoapAnswer("<ok/>");
    };
    server.Server.SetConnectionLimit(4);
    // As high as the total, so that the three idle connections from one address are not refused
    // for their number.
    server.Server.SetPerAddressLimit(4);
    server.Server.SetEvictWaiting(true, 200);
    server.Start();
    const std::uint16_t port = server.Server.Port();
    // One slot is being answered: never cut.
    test::TRawConnection held("127.0.0.1", port, "127.0.0.4");
    ASSERT_TRUE(held.Send(test::HttpRequest("POST", "/hold", "<h/>")));
    // The held request must be under way before the slots fill up, so that it counts as being
    // answered and not as waiting.
    ASSERT_TRUE(server.WaitForCount(1));
    // Three wait without a request, from one address.
    std::vector<std::unique_ptr<test::TRawConnection>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(std::make_unique<test::TRawConnection>("127.0.0.1", port, "127.0.0.2"));
    // A connect can succeed before the server has accepted it, so this gives the server time to
    // put all three into slots. With the held one that makes four, the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another address with no slot: the greedy address gives one up at once.
    EXPECT_EQ(test::TRawConnection::Status(
                  test::RawExchange("127.0.0.1", port, test::HttpRequest("POST", "/soap", "<a/>"), "127.0.0.3")),
              "200");
    // Exactly one of the three may go: none would mean the newcomer got in some other way, more
    // would mean it cost too much.
    int cut = 0;
    for (auto& c : idle) {
        c->SetReadTimeout(std::chrono::milliseconds(200));
        cut += c->WaitClosed() ? 1 : 0;
    }
    EXPECT_EQ(cut, 1);
    // Full again: a newcomer is served all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle.push_back(std::make_unique<test::TRawConnection>("127.0.0.1", port, "127.0.0.5"));
    idle.push_back(std::make_unique<test::TRawConnection>("127.0.0.1", port, "127.0.0.6"));
    idle.back()->SetReadTimeout(std::chrono::seconds(5));
    ASSERT_TRUE(idle.back()->Send(test::HttpRequest("POST", "/soap", "<b/>")));
    EXPECT_EQ(test::TRawConnection::Status(idle.back()->ReadAnswer()), "200");
    release.set_value();
    // The held call outlived both newcomers and still gets its answer.
    EXPECT_EQ(test::TRawConnection::Status(held.ReadAnswer()), "200");
}

}  // namespace
}  // namespace sorvik
