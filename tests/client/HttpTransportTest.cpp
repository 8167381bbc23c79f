// The plain-HTTP behaviour of the SOAP transport against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <regex>
#include <thread>

#include "HttpTestSupport.h"
#include "service/HttpBinding.h"
#include "service/SoapErrors.h"

namespace sorvik {
namespace {

using test::SoapAnswer;
using test::TTestServer;
using test::TTracePiece;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs plain-HTTP exchanges and checks the returned body, the trace, the error and what the peer
// received. With the fixture, the server already listens and the transport points at it; a test
// sets the handler and hooks, posts, and then reads what the server recorded. Tests outside the
// fixture use a raw socket peer, or addresses that are refused before a connection is tried.
// Failures are told apart by exception type: a timeout, a cancellation or another transport error.
// Handlers run on the server's side while Post blocks, so a handler that waits holds the exchange
// open.
const std::string kRequest = "<?xml version=\"1.0\"?><Envelope>ping</Envelope>";
const std::string kAnswer = "<?xml version=\"1.0\"?><Envelope>pong</Envelope>";

class HttpTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The start comes first because the system picks the port then, and Url() needs it.
        Server.Start();
        Transport.SetURL(Server.Url());
    }
    TTestServer Server;
    THttpTransport Transport{"HTTP_PPGw"};
};

TEST_F(HttpTransportTest, PostsTheSoapRequestAndReturnsTheBody)
{
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(kAnswer); };
    EXPECT_EQ(Transport.Post("urn:test#ping", kRequest), kAnswer);

    const THttpRequest seen = Server.Last();
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Path, "/soap");
    EXPECT_EQ(seen.Body, kRequest);
    EXPECT_EQ(seen.Header("content-type"), "text/xml");
    // The action is sent inside double quotes, which SOAP 1.1 asks for: urn:test#ping goes out as
    // "urn:test#ping" with the quotes as part of the value.
    EXPECT_EQ(seen.Header("SOAPAction"), "\"urn:test#ping\"");
    EXPECT_EQ(seen.Header("Accept-Charset"), "utf-8");
    EXPECT_FALSE(seen.Header("User-Agent").empty());
    // libcurl can add Expect: 100-continue to a POST by itself, which makes the client wait for an
    // interim answer before it sends the body.
    EXPECT_EQ(seen.Headers.count("Expect"), 0u);
}

TEST_F(HttpTransportTest, TracesTheExchangeInOrder)
{
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(kAnswer); };
    std::vector<TTracePiece> pieces;
    test::RecordTrace(Transport, pieces);

    Transport.Post("urn:test#ping", kRequest);

    // Six pieces for a successful exchange: start line, request headers, request body, then status
    // line, answer headers and answer body. The other trace tests rely on the same numbering.
    ASSERT_EQ(pieces.size(), 6u);
    // The traced start line differs from the one on the wire: it has the full address instead of
    // the path, and after two spaces a bracket with the transport's name and a time down to
    // milliseconds.
    const std::regex startLine(
        R"(POST http://127\.0\.0\.1:\d+/soap HTTP/1\.1  \[HTTP_PPGw @ .+ \d\d:\d\d:\d\d\.\d{3}\]\r\n)");
    EXPECT_TRUE(std::regex_match(pieces[0].Text, startLine)) << pieces[0].Text;
    EXPECT_FALSE(pieces[0].Incoming);
    EXPECT_TRUE(pieces[0].Header);

    // The header lines as sent: no request line, each line ended by CR LF.
    EXPECT_FALSE(pieces[1].Incoming);
    EXPECT_TRUE(pieces[1].Header);
    EXPECT_THAT(pieces[1].Text, Not(StartsWith("POST")));
    EXPECT_THAT(pieces[1].Text, HasSubstr("Content-Type: text/xml\r\n"));
    EXPECT_THAT(pieces[1].Text, HasSubstr("SOAPAction: \"urn:test#ping\"\r\n"));
    EXPECT_THAT(pieces[1].Text, HasSubstr("Accept-Charset: utf-8\r\n"));
    EXPECT_THAT(pieces[1].Text, Not(HasSubstr("Expect:")));
    // The blank line that ends the headers on the wire is left out of the piece.
    EXPECT_THAT(pieces[1].Text, Not(HasSubstr("\r\n\r\n")));

    EXPECT_FALSE(pieces[2].Incoming);
    EXPECT_FALSE(pieces[2].Header);
    EXPECT_EQ(pieces[2].Text, kRequest);

    const std::regex statusLine(R"(HTTP/1\.1 200 OK  \[HTTP_PPGw @ .+\]\r\n)");
    EXPECT_TRUE(std::regex_match(pieces[3].Text, statusLine)) << pieces[3].Text;
    EXPECT_TRUE(pieces[3].Incoming);
    EXPECT_TRUE(pieces[3].Header);

    EXPECT_TRUE(pieces[4].Incoming);
    EXPECT_TRUE(pieces[4].Header);
    EXPECT_THAT(pieces[4].Text, HasSubstr("Content-Type: text/xml; charset=utf-8\r\n"));

    EXPECT_TRUE(pieces[5].Incoming);
    EXPECT_FALSE(pieces[5].Header);
    EXPECT_EQ(pieces[5].Text, kAnswer);
}

TEST_F(HttpTransportTest, TracesOnlyTheErrorAfterAFailedExchange)
{
    Server.Handler = [](const THttpRequest&) {
        THttpResponse fault = SoapAnswer("<Fault/>");
        fault.Status = 500;
        return fault;
    };
    std::vector<TTracePiece> pieces;
    test::RecordTrace(Transport, pieces);

    EXPECT_THROW(Transport.Post("urn:test#ping", kRequest), ETransportError);

    // The three request pieces are followed by one error piece in place of the three answer
    // pieces. The fault body is not traced, and the error line has no bracket with name and time.
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_THAT(pieces[0].Text, StartsWith("POST "));
    EXPECT_EQ(pieces[2].Text, kRequest);
    EXPECT_TRUE(pieces[3].Incoming);
    EXPECT_TRUE(pieces[3].Header);
    EXPECT_EQ(pieces[3].Text, "HTTP/1.1 500 Internal Server Error\r\n");
}

TEST_F(HttpTransportTest, ARefusedConnectionIsTracedWithTheRequestItWouldHaveSent)
{
    // SetUp has already stored the address, so the transport now points at a port where nothing
    // listens.
    Server.Server.Stop();
    std::vector<TTracePiece> pieces;
    test::RecordTrace(Transport, pieces);

    EXPECT_THROW(Transport.Post("urn:test#ping", kRequest), ETransportError);

    ASSERT_EQ(pieces.size(), 4u);
    // Nothing was sent, so the header and body pieces must come from the prepared request and not
    // from bytes seen on the wire.
    EXPECT_THAT(pieces[1].Text, HasSubstr("SOAPAction: \"urn:test#ping\"\r\n"));
    EXPECT_EQ(pieces[2].Text, kRequest);
    // The first letter is left off so that both "Connect" and "connect" match.
    EXPECT_THAT(pieces[3].Text, HasSubstr("onnect"));
}

TEST_F(HttpTransportTest, AFailingTraceHookDoesNotAffectTheExchange)
{
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(kAnswer); };
    int calls = 0;
    Transport.OnTrace = [&calls](bool, bool, std::istream&) {
        ++calls;
        throw std::runtime_error("log full");
    };
    EXPECT_EQ(Transport.Post("urn:test#ping", kRequest), kAnswer);
    // The hook throws on its first call, yet it is called for all six pieces: an exception neither
    // ends the exchange nor switches the trace off.
    EXPECT_EQ(calls, 6);
}

TEST_F(HttpTransportTest, ConnectedFiresOncePerNewConnection)
{
    bool closeNext = false;
    Server.Handler = [&closeNext](const THttpRequest&) {
        THttpResponse answer = SoapAnswer(kAnswer);
        if (closeNext)
            answer.Headers.emplace_back("Connection", "close");
        return answer;
    };
    int connected = 0;
    // Starts at -1 so that a hook that did not run can be told from one that ran before the first
    // request, which stores 0.
    int postsSeenAtConnect = -1;
    Transport.OnConnected = [&](THttpTransport& aSender) {
        EXPECT_EQ(&aSender, &Transport);
        ++connected;
        postsSeenAtConnect = Server.Count();  // the request has not gone out yet
    };

    Transport.Post("a", kRequest);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(postsSeenAtConnect, 0);
    Transport.Post("a", kRequest);  // same connection
    EXPECT_EQ(connected, 1);

    closeNext = true;
    Transport.Post("a", kRequest);  // the server closes after this answer
    closeNext = false;
    Transport.Post("a", kRequest);
    EXPECT_EQ(connected, 2);
    // The fourth post needs a new connection, and the hook runs before its request goes out, so
    // the server has seen three.
    EXPECT_EQ(postsSeenAtConnect, 3);
}

TEST_F(HttpTransportTest, ReadTimeoutSetAtConnectFailsAsTimeout)
{
    Server.Handler = [this](const THttpRequest&) {
        // Waiting for the stop instead of sleeping lets the server's shutdown at the end of the
        // test release this handler at once.
        Server.Server.WaitForStop(std::chrono::seconds(60));  // never answers in time
        return SoapAnswer(kAnswer);
    };
    // The limit is set from inside the running exchange and must already hold for it: the post has
    // to fail after about 200 ms, not at its next call.
    Transport.OnConnected = [](THttpTransport& aSender) { aSender.SetReadTimeout(200); };
    std::vector<TTracePiece> pieces;
    test::RecordTrace(Transport, pieces);

    try {
        Transport.Post("a", kRequest);
        FAIL() << "no timeout";
    } catch (const ETransportTimeout& E) {
        EXPECT_STREQ(E.what(), SReadTimeout);
    }
    EXPECT_EQ(Transport.ReadTimeout(), 200u);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().Text, std::string(SReadTimeout) + "\r\n");
}

// One answer that Post must turn into an error. Answer is a function, so the response is built
// when the request arrives. Name ends up in the test's name and must be unique there.
struct TFailureCase {
    const char* Name;
    std::function<THttpResponse()> Answer;
    const char* Message;  // part of the error's message
};

// What ctest shows of a case beside its name, instead of its bytes.
void PrintTo(const TFailureCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

class HttpTransportFailureTest : public HttpTransportTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(HttpTransportFailureTest, FailsAsTransportErrorButNotAsTimeout)
{
    const TFailureCase& c = GetParam();
    Server.Handler = [&c](const THttpRequest&) { return c.Answer(); };
    // Both limits are shared by the cases: 10 seconds is long enough that no case should reach it,
    // and the cap of 1000 bytes is what the bodies of 800 and 1001 bytes are measured against.
    Transport.SetReadTimeout(10000);
    Transport.SetMaxAnswerSize(1000);
    try {
        Transport.Post("a", kRequest);
        FAIL() << "no error";
    } catch (const ETransportTimeout& E) {
        FAIL() << "a timeout: " << E.what();
    } catch (const ETransportError& E) {
        EXPECT_THAT(E.what(), HasSubstr(c.Message));
    }
}

// An empty aContentType leaves the header out altogether instead of sending it without a value.
THttpResponse WithStatus(int aStatus, const std::string& aContentType, const std::string& aBody)
{
    THttpResponse response;
    response.Status = aStatus;
    if (!aContentType.empty())
        response.Headers.emplace_back("Content-Type", aContentType);
    response.Body = aBody;
    return response;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTransportFailureTest,
    ::testing::Values(
        TFailureCase{"Status500", [] { return WithStatus(500, "text/xml", "<Fault/>"); },
                     "HTTP/1.1 500 Internal Server Error"},
        TFailureCase{"RedirectNotFollowed",
                     [] {
                         THttpResponse r = WithStatus(302, "text/xml", "<moved/>");
                         // Following this address would lead to another port and end in a
                         // different error, so the expected 302 line shows that the redirect was
                         // not followed.
                         r.Headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
                         return r;
                     },
                     "HTTP/1.1 302 Found"},
        TFailureCase{"EmptyBody", [] { return WithStatus(200, "text/xml", ""); }, SInvalidHttpLength},
        TFailureCase{"TextHtml", [] { return WithStatus(200, "text/html", "<html/>"); },
                     "Received content of invalid Content-Type setting: text/html - SOAP expects \"text/xml\""},
        TFailureCase{"ResetMidResponse",
                     [] {
                         // The 800 bytes stay below the cap of 1000, so the broken transfer is
                         // what fails and not the size check.
                         THttpResponse r = WithStatus(200, "text/xml", std::string(800, 'x'));
                         r.ResetMidBody = true;
                         return r;
                     },
                     "transfer closed"},
        TFailureCase{"AnswerOverTheCap", [] { return WithStatus(200, "text/xml", std::string(1001, 'x')); },
                     "Answer body exceeds the limit of 1000 bytes"}),
    [](const ::testing::TestParamInfo<TFailureCase>& aInfo) { return aInfo.param.Name; });

TEST_F(HttpTransportTest, AnAnswerAtTheCapPasses)
{
    // The cap is inclusive: 1000 bytes pass here, while the failure cases show 1001 being refused.
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(std::string(1000, 'x')); };
    Transport.SetMaxAnswerSize(1000);
    EXPECT_EQ(Transport.Post("a", kRequest).size(), 1000u);
}

TEST_F(HttpTransportTest, ARefusedConnectionIsATransportErrorNotATimeout)
{
    Server.Server.Stop();
    // Even with a short read timeout set, a refused connection must not be reported as a timeout,
    // since no connection came about to read from.
    Transport.SetReadTimeout(100);
    try {
        Transport.Post("a", kRequest);
        FAIL() << "no error";
    } catch (const ETransportTimeout&) {
        FAIL() << "a timeout";
    } catch (const ETransportError& E) {
        EXPECT_THAT(E.what(), HasSubstr("onnect"));
    }
}

// A probe reports what its transfer did instead of throwing, and leaves the
// handle as a Post needs it.
TEST_F(HttpTransportTest, AProbeReportsTheTransferAndLeavesPostsAlone)
{
    const std::string port = std::to_string(Server.Server.Port());
    TTransportProbe probe = Transport.Probe();
    EXPECT_EQ(probe.Error, "");
    EXPECT_EQ(probe.CurlCode, 0);
    EXPECT_EQ(probe.Address, "127.0.0.1");
    EXPECT_EQ(std::to_string(probe.Port), port);
    EXPECT_THAT(probe.Tried, ::testing::ElementsAre("127.0.0.1:" + port));
    EXPECT_TRUE(probe.Answered);
    EXPECT_FALSE(probe.Handshaken);
    EXPECT_EQ(Server.Last().Method, "HEAD");

    // The probe sent a HEAD request without a body on the same handle. If that setting stayed
    // behind, this post would go out with the wrong method or lose its body.
    EXPECT_EQ(Transport.Post("a", kRequest), "<ok/>");
    EXPECT_EQ(Server.Last().Method, "POST");
    EXPECT_EQ(Server.Last().Body, kRequest);

    Server.Server.Stop();
    // With the listener gone the probe still returns normally. The address stays empty because no
    // connection was made, while the error number and the libcurl log lines tell what was tried.
    probe = Transport.Probe();
    EXPECT_NE(probe.CurlCode, 0);
    EXPECT_EQ(probe.Address, "");
    EXPECT_EQ(probe.OsErrno, ECONNREFUSED);
    EXPECT_THAT(probe.Error, HasSubstr("onnect"));
    EXPECT_THAT(probe.Info, ::testing::Contains(HasSubstr("Trying 127.0.0.1:" + port)));

    // The flag is set before the probe begins, so it must be noticed without a change during the
    // transfer. A probe puts the cancellation into Error where Post throws it.
    const std::atomic<bool> interrupted{true};
    EXPECT_EQ(Transport.Probe(&interrupted).Error, SExchangeCancelled);
    Transport.Cancel();
    EXPECT_EQ(Transport.Probe().Error, SExchangeCancelled);
}

// A raw TCP peer on loopback for what a well-behaved HTTP server never does:
// it accepts and then answers as aTalk says (aTalk gets the connection and
// a flag that says the test is over), or with a null aTalk never accepts.
class TRawPeer {
public:
    using TTalk = std::function<void(int aSocket, const std::atomic<bool>& aDone)>;
    TRawPeer(TTalk aTalk, int aBacklog = 8) : FTalk(std::move(aTalk))
    {
        // The port is left at 0 in the address, so bind lets the system choose one, and
        // getsockname then writes it back into the same structure. Connections can queue from
        // listen onwards, before the thread reaches accept.
        FListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(FListener, aBacklog);
        socklen_t length = sizeof address;
        getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        if (FTalk)
            FThread = std::thread([this] {
                // Serves a single connection and then ends. A negative result means that the
                // listener was shut down while waiting, and aTalk is not called.
                const int connection = accept(FListener, nullptr, nullptr);
                if (connection >= 0) {
                    FTalk(connection, FDone);
                    close(connection);
                }
            });
    }
    // The flag goes first so that a running aTalk can leave its loop. The listener is closed only
    // after the join, because the thread may still be using its descriptor until then.
    ~TRawPeer()
    {
        FDone = true;
        shutdown(FListener, SHUT_RDWR);  // ends a pending accept
        if (FThread.joinable())
            FThread.join();
        close(FListener);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/soap"; }
    int Port() const { return FPort; }

private:
    TTalk FTalk;
    int FListener = -1;
    int FPort = 0;
    std::atomic<bool> FDone{false};
    // Declared last, so that the members the thread uses are set up before it can start.
    std::thread FThread;
};

// Sleeps in steps of 10 ms, so a peer reacts to the end of the test within about one step even
// when aTime is a minute.
void SleepUnlessDone(const std::atomic<bool>& aDone, std::chrono::milliseconds aTime)
{
    const auto until = std::chrono::steady_clock::now() + aTime;
    while (!aDone && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Every exchange ends: a peer that never answers, one that drips its answer
// a byte at a time (which keeps the idle timeout from firing), and one that
// never accepts the connection.
TEST(HttpTransportBounds, EveryExchangeEndsWithinItsLimits)
{
    THttpTransport transport("HTTP_PPGw");
    transport.SetAnswerMargin(600);

    TRawPeer silent([](int aSocket, const std::atomic<bool>& aDone) {
        char buffer[4096];
        (void)recv(aSocket, buffer, sizeof buffer, 0);
        SleepUnlessDone(aDone, std::chrono::seconds(60));
    });
    transport.SetURL(silent.Url());
    transport.SetReadTimeout(0);  // no idle limit: only the deadline ends it
    try {
        transport.Post("a", kRequest);
        FAIL() << "a silent peer held the call";
    } catch (const ETransportTimeout& E) {
        // The limit is 600 ms, but the text gives whole seconds, so it reads 1 and not 0.
        EXPECT_STREQ(E.what(), "The answer was not complete within 1 seconds");
    }

    TRawPeer drip([](int aSocket, const std::atomic<bool>& aDone) {
        char buffer[4096];
        (void)recv(aSocket, buffer, sizeof buffer, 0);
        // Announces 1000 bytes, which at one byte every 50 ms would take about 50 seconds. Each
        // gap is far below the idle timeout of 400 ms, so only the overall deadline can end the
        // exchange.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1000\r\n\r\n";
        (void)send(aSocket, head.data(), head.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 1000 && !aDone; ++i) {
            // Once the client has given up, sending fails and ends the loop. MSG_NOSIGNAL turns
            // that into an error result; without it SIGPIPE would kill the test process.
            if (send(aSocket, "x", 1, MSG_NOSIGNAL) != 1)
                break;
            SleepUnlessDone(aDone, std::chrono::milliseconds(50));
        }
    });
    transport.SetURL(drip.Url());
    transport.SetReadTimeout(400);
    try {
        transport.Post("a", kRequest);
        FAIL() << "a dripping peer held the call";
    } catch (const ETransportTimeout& E) {
        EXPECT_THAT(E.what(), StartsWith("The answer was not complete within"));
    }

    // A backlog of one that nobody accepts: once it is full, connections
    // wait in the handshake.
    TRawPeer full(nullptr, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a blocking connect would hang the test itself as soon as the queue
        // is full. The sockets stay open until the end so that they keep their places.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(full.Port()));
        (void)connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }
    // Gives the kernel time to finish the handshakes that still fit, so the queue is full before
    // the transport tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    transport.SetURL(full.Url());
    transport.SetConnectTimeout(500);
    // The large margin keeps the answer deadline out of the way; the connect timeout of 500 ms
    // must end this call, and its text again shows 1 second.
    transport.SetAnswerMargin(60000);
    try {
        transport.Post("a", kRequest);
        FAIL() << "a full accept queue held the call";
    } catch (const ETransportTimeout&) {
        FAIL() << "a connection never made is no read timeout";
    } catch (const ETransportError& E) {
        EXPECT_THAT(E.what(), StartsWith("No connection to " + full.Url() + " within 1 seconds"));
    }
    for (int s : fillers)
        close(s);
}

// No server runs here: both posts must fail on the mismatch of scheme and setting, not on a
// connection attempt. The number in the message is the current method, 0 while SetTls has not been
// called and 2 afterwards.
TEST(HttpTransportBounds, TheSchemeAndTheTlsSettingMustAgree)
{
    THttpTransport transport("HTTP_PPGw");
    transport.SetURL("https://127.0.0.1:9/soap");
    try {
        transport.Post("a", kRequest);
        FAIL() << "no error";
    } catch (const ETransportError& E) {
        EXPECT_STREQ(E.what(),
                     "The gateway address https://127.0.0.1:9/soap is https but TLS is off "
                     "(PULL_SSL_METHOD=0): set PULL_SSL_METHOD to 1 or use an http address");
    }
    TTlsOptions tls;
    tls.Method = 2;
    transport.SetTls(tls);
    transport.SetURL("http://127.0.0.1:9/soap");
    try {
        transport.Post("a", kRequest);
        FAIL() << "no error";
    } catch (const ETransportError& E) {
        EXPECT_STREQ(E.what(),
                     "The gateway address http://127.0.0.1:9/soap is plain http but TLS is on "
                     "(PULL_SSL_METHOD=2): use an https address or set PULL_SSL_METHOD to 0");
    }
}

TEST_F(HttpTransportTest, AnExchangeNobodyWatchesIsNotTraced)
{
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(kAnswer); };
    std::vector<TTracePiece> pieces;
    test::RecordTrace(Transport, pieces);
    bool wanted = false;
    Transport.OnTraceWanted = [&wanted] { return wanted; };
    // OnTrace is set, but OnTraceWanted returns false, so the exchange succeeds without producing
    // a single piece.
    EXPECT_EQ(Transport.Post("a", kRequest), kAnswer);
    EXPECT_TRUE(pieces.empty());
    wanted = true;  // asked again at every exchange
    EXPECT_EQ(Transport.Post("a", kRequest), kAnswer);
    EXPECT_EQ(pieces.size(), 6u);
}

TEST_F(HttpTransportTest, CancelBreaksAHeldExchangeAndStaysUntilReset)
{
    Server.Handler = [this](const THttpRequest&) {
        Server.Server.WaitForStop(std::chrono::seconds(60));  // a long-poll that never ends by itself
        return SoapAnswer(kAnswer);
    };
    auto call = std::async(std::launch::async, [this] { return Transport.Post("a", kRequest); });
    // Cancelling before the request has arrived would test only the refusal to start; waiting for
    // the count makes sure that an exchange is really being held.
    ASSERT_TRUE(Server.WaitForCount(1));
    Transport.Cancel();
    // get() rethrows in this thread what Post threw in the other one.
    EXPECT_THROW(call.get(), ETransportCancelled);

    // Sticky: no new exchange starts.
    EXPECT_THROW(Transport.Post("a", kRequest), ETransportCancelled);
    EXPECT_EQ(Server.Count(), 1);

    Transport.ResetCancel();
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(kAnswer); };
    // The first handler is still waiting for the server to stop, so this answer also depends on
    // the server handling a second request beside it.
    EXPECT_EQ(Transport.Post("a", kRequest), kAnswer);
}

TEST_F(HttpTransportTest, InterceptorSeesEveryByteBothWays)
{
    struct TRecorder : ITrafficIntercept {
        std::string Out, In;
        // The view is only borrowed for the call, so the bytes are copied into the recorder's own
        // string.
        void Sent(std::string_view aBytes) override { Out.append(aBytes); }
        void Received(std::string_view aBytes) override { In.append(aBytes); }
    } recorder;
    Server.Handler = [](const THttpRequest&) { return SoapAnswer(kAnswer); };
    Transport.SetIntercept(&recorder);
    Transport.Post("urn:test#ping", kRequest);

    // These are the bytes on the wire: the request line has just the path, unlike the trace with
    // its full address, and the blank line before the body is present.
    EXPECT_THAT(recorder.Out, StartsWith("POST /soap HTTP/1.1\r\n"));
    EXPECT_THAT(recorder.Out, HasSubstr("SOAPAction: \"urn:test#ping\"\r\n"));
    EXPECT_THAT(recorder.Out, HasSubstr("\r\n\r\n" + kRequest));
    EXPECT_THAT(recorder.In, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(recorder.In, HasSubstr("\r\n\r\n" + kAnswer));
}

TEST_F(HttpTransportTest, KeepsCookiesBetweenCalls)
{
    Server.Handler = [](const THttpRequest&) {
        THttpResponse answer = SoapAnswer(kAnswer);
        answer.Headers.emplace_back("Set-Cookie", "session=abc123; Path=/");
        return answer;
    };
    Transport.Post("a", kRequest);
    EXPECT_EQ(Server.Last().Header("Cookie"), "");
    Transport.Post("a", kRequest);
    // Only the name and value come back; Path belongs to the client's own cookie store and is not
    // sent.
    EXPECT_EQ(Server.Last().Header("Cookie"), "session=abc123");
}

TEST(HttpTransportOptions, RefusesATlsMethodOutsideTheKnownOnes)
{
    THttpTransport transport("HTTP_PPGw");
    TTlsOptions tls;
    tls.Method = 5;
    // The TLS tests use methods 1 to 4, so 5 is the first value above them. SetTls itself throws,
    // before any address is set or a post is made.
    EXPECT_THROW(transport.SetTls(tls), ETransportError);
}

}  // namespace
}  // namespace sorvik
