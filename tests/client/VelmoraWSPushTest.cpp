// The push listener: where it listens, who may push, the routing, the
// delivery of pushed messages, hostile peers, and the simulator's pushers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../../fuzz/PushListenerInput.h"
#include "RawHttp.h"
#include "SimFixture.h"
#include "client/VelmoraWSPush.h"
#include "service/SoapCodec.h"
#include "service/SoapXml.h"

using namespace sorvik;
using namespace sorvik::testing;
using sorvik::test::HttpRequest;
using sorvik::test::RawExchange;
using sorvik::test::TRawConnection;
using ::testing::HasSubstr;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a wrong name shows up only
// as an unexpected answer in the test that posts it.
std::string Golden(const std::string& aName)
{
    std::ifstream in(std::string(SORVIK_GOLDEN_DIR) + "/" + aName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives a whole header line, with the quotes around the action and the closing CRLF, so that it
// can be handed to HttpRequest as it is.
std::string PushAction()
{
    return "SOAPAction: \"" + PushPPGwInfo().ActionFor("send") + "\"\r\n";
}

// The simulator's own PushRequestOf builds the envelope, so the posted requests have the shape its
// pushers send. The message id is the caller's, which lets a test find the same id in the answer
// and in Processed().
std::string TextPush(const std::string& aMsgID, const std::string& aText)
{
    sim::TQueuedItem item;
    item.MsgID = aMsgID;
    item.FromNumber = "4917000";
    item.ToNumber = "1234";
    item.Text = aText;
    return sim::PushRequestOf("AB", item);
}

// ---- where the listener listens and who may push

TEST(PushEndpoint, PortOrAddressAndPort)
{
    struct Case {
        const char* value;
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"", "", 80},
        {"8090", "", 8090},
        {" 8090 ", "", 8090},
        {"1", "", 1},
        {"65535", "", 65535},
        {"127.0.0.1:8090", "127.0.0.1", 8090},
        {"[::1]:8090", "::1", 8090},
        {"0.0.0.0:0", "0.0.0.0", 0},
    };
    for (const Case& c : cases) {
        const TPushEndpoint endpoint = ParsePushEndpoint(c.value);
        EXPECT_EQ(endpoint.Address, c.address) << c.value;
        EXPECT_EQ(endpoint.Port, c.port) << c.value;
    }
    // Each of these once bound port 80 (or 21110) of every address silently.
    for (const char* bad : {"x",
                            "abc",
                            "8090abc",
                            "1e3",
                            "21126,21127",
                            "0x5276",
                            "$5276",
                            "0",
                            "+8090",
                            "8090 8091",
                            "1234567890123456789012345678901234",
                            "70000",
                            "65536",
                            "-1",
                            "127.0.0.1:",
                            "127.0.0.1:x",
                            "127.0.0.1:65536",
                            "127.0.0.1:80x",
                            "host:80",
                            "[::1]8090",
                            "::1",
                            "[nothing]:80",
                            "1.2.3:80"})
        EXPECT_EQ(ErrorOf([&] { ParsePushEndpoint(bad); }),
                  "PUSH_PORT=" + std::string(bad) +
                      " is not a port (1 to 65535), or an address and a port (127.0.0.1:8090, [::1]:8090)")
            << bad;
    // The settings error also names its parameter in Key(), apart from the message text, so a
    // caller can tell which setting to point at.
    try {
        ParsePushEndpoint("abc");
        FAIL() << "accepted";
    } catch (const EVelmoraWSSettingsError& E) {
        EXPECT_EQ(E.Key(), "PUSH_PORT");
    }
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackAddress("127.3.4.5"));
    EXPECT_TRUE(IsLoopbackAddress("::1"));
    EXPECT_FALSE(IsLoopbackAddress(""));
    EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(IsLoopbackAddress("::"));
    EXPECT_FALSE(IsLoopbackAddress("192.0.2.1"));
}

TEST(PushAllowList, AddressesAndNetworks)
{
    const TPushAllowList list =
        TPushAllowList::Parse("203.0.113.0/24, 127.0.0.1;10.1.0.0/17 2001:db8::/32,::ffff:198.51.100.9");
    struct Case {
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"203.0.113.7", true},
        {"203.0.114.7", false},
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"10.1.127.255", true},
        {"10.1.128.0", false},
        {"2001:db8::1", true},
        {"2001:db9::1", false},
        {"::ffff:127.0.0.1", false},  // the server names mapped peers as IPv4 before asking
        {"198.51.100.9", true},       // listed in the mapped form
        {"", false},
        {"garbage", false},
    };
    // A peer that is empty or no address at all is turned away without an exception, so the check
    // fails closed.
    for (const Case& c : cases)
        EXPECT_EQ(list.Allows(c.peer), c.allowed) << c.peer;

    EXPECT_TRUE(TPushAllowList::Parse("::ffff:10.0.0.0/104").Allows("10.9.9.9"));
    EXPECT_FALSE(TPushAllowList::Parse("::ffff:10.0.0.0/104").Allows("11.0.0.1"));
    // "*" serves everyone, on purpose; nothing at all is a mistake.
    EXPECT_TRUE(TPushAllowList::Parse("*").Everyone());
    EXPECT_TRUE(TPushAllowList::Parse("*").Allows("198.51.100.1"));
    EXPECT_TRUE(TPushAllowList::Parse("0.0.0.0/0").Allows("198.51.100.1"));
    EXPECT_FALSE(TPushAllowList::Parse("0.0.0.0/0").Allows("2001:db8::1"));
    for (const char* nothing : {"", ",", " , ", ";;", "\t"})
        EXPECT_EQ(ErrorOf([&] { TPushAllowList::Parse(nothing); }),
                  "PUSH_ALLOW='" + std::string(nothing) + "' names no address or network")
            << nothing;
    // The bad entry follows a good one, so one unreadable entry fails the whole list instead of
    // being skipped, and the message quotes that entry alone. Prefix lengths are checked per
    // family: 33 is too long for IPv4, 129 for IPv6.
    for (const char* bad : {"example.org", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::1/129", "1.2.3.4/-1"})
        EXPECT_EQ(ErrorOf([&] { TPushAllowList::Parse(std::string("127.0.0.1,") + bad); }),
                  "PUSH_ALLOW: '" + std::string(bad) + "' is not an address or a network")
            << bad;
}

// ---- the listener as the client opens it

class PushFixture : public SimFixture {
protected:
    // The handlers are set before a test opens the client, since they may run on the client's
    // threads as soon as it listens. They write the records under FLock, and the accessors below
    // read them under the same lock.
    void SetUp() override
    {
        SimFixture::SetUp();
        Client->OnPushNotice = [this](TVelmoraWSClient*, const std::string& aNotice) {
            std::lock_guard<std::mutex> lock(FLock);
            ++FNotices[aNotice];
        };
        Client->OnProcessWSRequest = [this](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
            std::lock_guard<std::mutex> lock(FLock);
            FProcessed.push_back(aMsg->msgID);
            // Messages that are not text leave just their id, so FTexts can be shorter than
            // FProcessed and the two must not be matched by index.
            if (const auto* text = dynamic_cast<const TextSms*>(aMsg.get()))
                FTexts.push_back(text->text);
        };
    }
    // Port 0 lets the system pick a free port, so tests need no fixed one; the real number comes
    // from Client->PushPort() after the open. A failing ASSERT returns from this helper only, and
    // the calling test goes on.
    void OpenPush(std::vector<std::string> aExtra = {})
    {
        aExtra.insert(aExtra.begin(), {"RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0"});
        OpenWith(aExtra);
        ASSERT_NE(Client->PushPort(), 0);
    }
    // aSource is the local address the connection comes from. The allow list and per-address tests
    // use other 127.x.x.x addresses here to play several peers on one machine.
    std::string Exchange(const std::string& aRequest, const std::string& aSource = {})
    {
        return RawExchange("127.0.0.1", Client->PushPort(), aRequest, aSource);
    }
    int Notices(const std::string& aNotice)
    {
        // The lock is needed even for this query: operator[] inserts a zero for a notice that has
        // not been seen yet, so it can change the map.
        std::lock_guard<std::mutex> lock(FLock);
        return FNotices[aNotice];
    }
    // Returns a copy made under the lock, so a test can compare it while further messages are
    // still arriving.
    std::vector<std::string> Processed()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FProcessed;
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FTexts;
    }

private:
    std::mutex FLock;
    std::map<std::string, int> FNotices;  // guarded by FLock
    std::vector<std::string> FProcessed;  // guarded by FLock
    std::vector<std::string> FTexts;      // guarded by FLock
};

// Runs the whole table against one open listener. Paths match without regard to case but as a
// whole, so /PushPPGw/send/more is not found. The plain send path answers 200 and gives a notice
// without delivering a message; delivery needs the SOAP path.
TEST_F(PushFixture, RoutingTable)
{
    OpenPush({"PUSH_TARGET_NAMESPACE=urn:sorvik-push"});
    struct Case {
        std::string request;
        const char* status;
        const char* notice;   // expected once, or null
        std::string bodyHas;  // empty: an empty body
    };
    const Case cases[] = {
        {HttpRequest("POST", "/PushPPGw/send", "<x/>"), "200", "OnSendAction", ""},
        {HttpRequest("GET", "/pushppgw/SEND"), "200", "OnSendAction", ""},
        {HttpRequest("GET", "/"), "404", nullptr, "Not found"},
        {HttpRequest("GET", "/anything/else"), "404", nullptr, "Not found"},
        {HttpRequest("POST", "/PushPPGw/send/more", "<x/>"), "404", nullptr, "Not found"},
        {HttpRequest("HEAD", "/PushPPGw/send"), "200", "OnSendAction", ""},
        {HttpRequest("GET", "/wsdl"), "200", nullptr, "targetNamespace=\"urn:sorvik-push\""},
        {HttpRequest("GET", "/WSDL/PushPPGw"), "200", nullptr, "<portType name=\"PushPPGw\">"},
        {HttpRequest("POST", "/soap/PushPPGw", Golden("push_request.xml"), PushAction()), "200", "INVOKED send",
         "SUCCESS"},
        {HttpRequest("POST", "/soap/PushPPGw", "not xml"), "500", nullptr, "<faultcode>SOAP-ENV:Server</faultcode>"},
        {HttpRequest("GET", "/soap"), "500", nullptr, "No interface  registered for URL '/soap'"},
        {HttpRequest("PUT", "/soap/PushPPGw", Golden("push_request.xml")), "405", nullptr, "Method not allowed"},
        {HttpRequest("DELETE", "/PushPPGw/send"), "405", nullptr, "Method not allowed"},
    };
    for (const Case& c : cases) {
        // Several cases expect the same notice, so the count is compared with its value just
        // before the request. The GET on /pushppgw/SEND finds OnSendAction at 1 and expects 2; the
        // later HEAD finds 2 and expects 3.
        const int before = c.notice ? Notices(c.notice) : 0;
        const std::string answer = Exchange(c.request);
        const std::string line = c.request.substr(0, c.request.find('\r'));
        EXPECT_EQ(TRawConnection::Status(answer), c.status) << line;
        if (c.notice) {
            EXPECT_EQ(Notices(c.notice), before + 1) << line;
        }
        // An empty expectation needs its own branch: HasSubstr("") matches any body, so it could
        // not show that the body is empty.
        if (c.bodyHas.empty())
            EXPECT_EQ(TRawConnection::Body(answer), "") << line;
        else
            EXPECT_THAT(TRawConnection::Body(answer), HasSubstr(c.bodyHas)) << line;
        // Holds for the 200 answers with an empty body too.
        if (std::string(c.status) == "200") {
            EXPECT_EQ(TRawConnection::HeaderOf(answer, "Content-Type"), "text/xml") << line;
        }
    }
    EXPECT_EQ(TRawConnection::HeaderOf(Exchange(HttpRequest("PUT", "/x")), "Allow"), "GET, POST, HEAD");
    // Only the SOAP call delivered anything: the forward-referenced golden
    // push, once.
    ASSERT_TRUE(WaitUntil([&] { return Processed().size() == 1; }));
    EXPECT_EQ(Processed(), std::vector<std::string>{"GW-4711"});
    EXPECT_EQ(Texts(), std::vector<std::string>{"STATUS"});
    // Counting once more after Close shows that closing neither repeats the delivery nor brings up
    // another message.
    Client->Close();
    EXPECT_EQ(Processed().size(), 1u);
}

// Drives the web module without a server or a connection: Prepare takes the parameter from the
// client, and Dispatch turns a hand-made request into an answer.
TEST(PushModule, TheDescriptionFollowsTheTargetNamespaceAtEachRequest)
{
    // The module reads the parameter as each request is prepared; a closed
    // client lets the test change it between two requests.
    TVelmoraWSClient client;
    THttpRequest request;
    request.Method = "GET";
    request.Path = "/wsdl";
    // The description's service location is built from this header, port included, so a peer
    // fetching it is pointed at the address it used itself.
    request.Headers.emplace("Host", "push.example:8090");
    for (const char* ns : {"urn:first", "urn:second"}) {
        client.SetParams({std::string("PUSH_TARGET_NAMESPACE=") + ns});
        TVelmoraWSPushWebModule module;
        module.Prepare(client);
        const THttpResponse answer = module.Dispatch(request);
        EXPECT_EQ(answer.Status, 200);
        TXmlDocument doc = TXmlDocument::Parse(answer.Body);  // well-formed, no DOCTYPE
        ASSERT_TRUE(doc.Root());
        EXPECT_THAT(answer.Body, HasSubstr(std::string("targetNamespace=\"") + ns + "\""));
        EXPECT_THAT(answer.Body, HasSubstr("location=\"http://push.example:8090/soap/PushPPGw\""));
        EXPECT_THAT(answer.Body, HasSubstr("<soap:binding style=\"rpc\""));
    }
    // Without the parameter the description still declares a namespace.
    client.SetParams({});
    TVelmoraWSPushWebModule module;
    module.Prepare(client);
    EXPECT_THAT(module.Dispatch(request).Body, HasSubstr(std::string("targetNamespace=\"") + ServiceNamespace + "\""));
    // A Host header that is no host name never reaches the document.
    for (const char* host : {"evil\"><x y=\"",
                             "pu\xc6"
                             "090",
                             "a/b"}) {
        // emplace does not replace an entry that is already there, so the earlier Host has to be
        // erased first.
        request.Headers.erase("Host");
        request.Headers.emplace("Host", host);
        const THttpResponse answer = module.Dispatch(request);
        EXPECT_EQ(answer.Status, 200) << host;
        // Such a header is no reason to refuse the request: the answer stays 200 and the location
        // falls back to localhost without a port. The first value would otherwise close the
        // attribute and add one of its own.
        EXPECT_THAT(answer.Body, HasSubstr("location=\"http://localhost/soap/PushPPGw\"")) << host;
    }
}

TEST_F(PushFixture, DeliveryAnswersByWhatTheApplicationDid)
{
    enum TDoes { dNothing, dAbort, dFail };
    struct Case {
        const char* name;
        TDoes does;
        const char* status;
        const char* bodyHas;
    };
    // Returning and EAbort both answer 200, so the pusher counts the message as done, though an
    // aborted one is dropped. Any other exception, here a runtime_error, becomes a SOAP fault with
    // its text, and the pusher keeps the message.
    const Case cases[] = {
        {"no objection", dNothing, "200", "<type xsi:type=\"xsd:string\">SUCCESS</type>"},
        {"silent abort", dAbort, "200", "dropped by the application"},
        {"failure", dFail, "500", "<faultstring>disk full</faultstring>"},
    };
    // Set before the open: the connection threads read the event.
    std::atomic<int> does{dNothing};
    Client->OnReceivedWSRequest = [&does](TVelmoraWSClient*, TVelmoraWSClientThread* aThread, std::unique_ptr<Message>&,
                                          bool&) {
        // A pushed message is handed over with a null thread, so a handler that serves pushes
        // cannot rely on having one.
        EXPECT_EQ(aThread, nullptr);
        if (does.load() == dAbort)
            throw EAbort();
        if (does.load() == dFail)
            throw std::runtime_error("disk full");
    };
    OpenPush();
    int n = 0;
    for (const Case& c : cases) {
        does.store(c.does);
        const std::string id = "P" + std::to_string(++n);
        const std::string answer = Exchange(HttpRequest("POST", "/soap/PushPPGw", TextPush(id, c.name), PushAction()));
        EXPECT_EQ(TRawConnection::Status(answer), c.status) << c.name;
        EXPECT_THAT(TRawConnection::Body(answer), HasSubstr(c.bodyHas)) << c.name;
        // An answer for an accepted or dropped message refers back to the pushed id; a fault is
        // not expected to.
        if (c.does != dFail) {
            EXPECT_THAT(TRawConnection::Body(answer), HasSubstr(">" + id + "</refMsgID>")) << c.name;
        }
    }
    Client->Close();
    ASSERT_TRUE(WaitUntil([&] { return !Processed().empty(); }));
    // The ids are P1, P2 and P3 in case order. P2 was dropped by the abort and P3 refused with a
    // fault, so neither reaches OnProcessWSRequest.
    EXPECT_EQ(Processed(), std::vector<std::string>{"P1"});
}

// Open either succeeds as a whole or leaves the client closed with no transports and no push
// application. That is what lets the second half set other parameters on the same client and try
// again.
TEST_F(PushFixture, APortInUseFailsTheOpenAndLeavesNothing)
{
    // Holds a port of its own for the length of the test, so the client's attempt to bind the same
    // one must fail.
    THttpServer occupant;
    occupant.Start();
    Client->SetParams({"RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:" + std::to_string(occupant.Port())});
    const std::string error = ErrorOf([&] { Client->Open(); });
    EXPECT_EQ(error,
              "Cannot listen on port " + std::to_string(occupant.Port()) + " (127.0.0.1): Address already in use");
    EXPECT_FALSE(Client->Active());
    EXPECT_FALSE(Client->HasTransports());
    EXPECT_EQ(Client->PushApplication(), nullptr);
    // A malformed allow list fails the same way, before anything listens.
    Client->SetParams({"RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0", "PUSH_ALLOW=somewhere"});
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }), "PUSH_ALLOW: 'somewhere' is not an address or a network");
    EXPECT_FALSE(Client->Active());
}

TEST_F(PushFixture, ConnectionsAreRefusedAfterClose)
{
    OpenPush();
    // Read before the close, because the push application that holds the port is gone afterwards.
    const std::uint16_t port = Client->PushPort();
    EXPECT_TRUE(TRawConnection("127.0.0.1", port).Connected());
    Client->Close();
    EXPECT_EQ(Client->PushApplication(), nullptr);
    TRawConnection after("127.0.0.1", port);
    EXPECT_FALSE(after.Connected());
    // A refused connection proves that the listening socket itself is closed; a listener that
    // accepted and then cut the peer would let it connect first.
    EXPECT_EQ(after.ConnectError(), ECONNREFUSED);
}

TEST_F(PushFixture, WithoutPushPortItListensOnPort80OfEveryAddress)
{
    // Every address is beyond this machine: not without PUSH_ALLOW.
    Client->SetParams({"RECEIVE_MODE=2"});
    EXPECT_THAT(ErrorOf([&] { Client->Open(); }),
                HasSubstr("PUSH_ALLOW is not set: a listener on every address, beyond this machine, needs PUSH_ALLOW"));
    EXPECT_FALSE(Client->Active());
    Client->SetParams({"RECEIVE_MODE=2", "PUSH_ALLOW=*"});
    // Port 80 may be taken or need privileges the test run lacks, so a failure here skips the
    // rest. The refusal without PUSH_ALLOW above has been checked by then in either case.
    const std::string error = ErrorOf([&] { Client->Open(); });
    // ErrorOf gives this text when nothing was thrown.
    if (error != "(no error)")
        GTEST_SKIP() << "port 80 is not available here: " << error;
    EXPECT_EQ(Client->PushPort(), 80);
    EXPECT_EQ(TRawConnection::Status(RawExchange("127.0.0.1", 80, HttpRequest("GET", PushSendPath))), "200");
    // The open says who is served.
    bool said = false;
    for (const auto& e : Log.OnChannel(chError))
        said = said || e.Text.find(SPushServesEveryone) != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(PushFixture, AnAddressAndPortListensOnThatAddressOnly)
{
    OpenPush();
    const std::uint16_t port = Client->PushPort();
    EXPECT_EQ(TRawConnection::Status(Exchange(HttpRequest("GET", PushSendPath))), "200");
    EXPECT_FALSE(TRawConnection("127.0.0.2", port).Connected());
    Client->Close();

    Client->SetParams({"RECEIVE_MODE=2", "PUSH_PORT=[::1]:0"});
    const std::string error = ErrorOf([&] { Client->Open(); });
    if (error != "(no error)")
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    EXPECT_EQ(TRawConnection::Status(RawExchange("::1", Client->PushPort(), HttpRequest("GET", PushSendPath))), "200");
    // The same check across families: a listener on ::1 does not take IPv4 connections on its
    // port.
    EXPECT_FALSE(TRawConnection("127.0.0.1", Client->PushPort()).Connected());
}

TEST_F(PushFixture, OnlyAllowedAddressesArePushedFrom)
{
    OpenPush({"PUSH_ALLOW=127.0.0.2, 10.0.0.0/8"});
    const std::string push = HttpRequest("POST", "/soap/PushPPGw", TextPush("A1", "hi"), PushAction());
    // Refused at accept: closed before a byte is read, holding no slot.
    EXPECT_EQ(Exchange(push, "127.0.0.1"), "");
    // No notice means that the refused push never got as far as the routing.
    EXPECT_EQ(Notices(SInvokedSend), 0);
    EXPECT_EQ(TRawConnection::Status(Exchange(push, "127.0.0.2")), "200");
    Client->Close();
    ASSERT_TRUE(WaitUntil([&] { return !Processed().empty(); }));
    EXPECT_EQ(Processed(), std::vector<std::string>{"A1"});
    // One dated line, ending its line.
    int logged = 0;
    for (const auto& e : Log.OnChannel(chError))
        if (e.Text.find("Push from 127.0.0.1 refused: not in PUSH_ALLOW\r\n") != std::string::npos) {
            ++logged;
            EXPECT_THAT(e.Text, ::testing::MatchesRegex("[0-9].* Push from 127.0.0.1 refused: not in PUSH_ALLOW\r\n"));
        }
    EXPECT_EQ(logged, 1);
}

// ---- hostile peers: each is answered or cut off, and others are still served

TEST_F(PushFixture, HostileRequestsAreAnsweredOrCutOff)
{
    OpenPush();
    // This reference is good only while the client is open, as PushApplication() is null after
    // Close. The checks below show that the listener's limits really reach the server it runs on.
    const THttpServer& server = Client->PushApplication()->Server();
    EXPECT_EQ(server.HeaderTimeoutSec(), PushHeaderTimeoutSec);
    EXPECT_EQ(server.ConnectionTimeoutSec(), PushIdleTimeoutSec);
    EXPECT_EQ(server.PerAddressLimit(), PushPerAddressLimit);
    EXPECT_EQ(server.ConnectionLimit(), PushConnectionLimit);
    EXPECT_EQ(server.MaxBodySize(), PushMaxBodySize);
    EXPECT_EQ(server.RequestTimeoutSec(), PushRequestTimeoutSec);
    EXPECT_TRUE(server.EvictWaiting());

    // The document type declares an external entity and the message text refers to it. The request
    // must be refused as a whole, with the same fault as undecodable XML, and D1 must not appear
    // among the processed ids at the end.
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + TextPush("D1", "&e;");
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* bodyHas;
    };
    // The oversize request announces one byte more than the limit but sends a single byte of body,
    // so the 413 has to come from the announced length, not from counting what arrived. The nil
    // container is well-formed SOAP for the right action; it is refused because there is no
    // message inside.
    const Case cases[] = {
        {"undecodable", HttpRequest("POST", "/soap/PushPPGw", "<E:Envelope xmlns:E=\"x\"><", PushAction()), "500",
         "Invalid SOAP request"},
        {"doctype", HttpRequest("POST", "/soap/PushPPGw", doctype, PushAction()), "500", "Invalid SOAP request"},
        {"oversize",
         "POST /soap/PushPPGw HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(PushMaxBodySize + 1) +
             "\r\n\r\n<",
         "413", ""},
        {"wrong action", HttpRequest("POST", "/soap/PushPPGw", TextPush("W1", "x"), "SOAPAction: \"urn:other\"\r\n"),
         "500", "No interface  registered for soap action"},
        {"nil container",
         HttpRequest("POST", "/soap/PushPPGw",
                     "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><E:Body><p:send xmlns:p=\"" +
                         std::string(ServiceNamespace) +
                         "/PushPPGw\"><mc i:nil=\"true\"/></p:send></E:Body></E:Envelope>",
                     PushAction()),
         "500", "The pushed container holds no message"},
    };
    for (const Case& c : cases) {
        const std::string answer = Exchange(c.request);
        EXPECT_EQ(TRawConnection::Status(answer), c.status) << c.name;
        // Unlike in the routing table, an empty bodyHas checks nothing here, since any body
        // contains the empty string. The oversize case rests on its status alone.
        EXPECT_THAT(TRawConnection::Body(answer), HasSubstr(c.bodyHas)) << c.name;
    }

    // Many connections from one address: those over the limit are cut at
    // once, and another address is still served meanwhile.
    std::vector<std::unique_ptr<TRawConnection>> flood;
    // Opens four connections more than one address may hold, and sends nothing on any of them.
    for (unsigned i = 0; i < PushPerAddressLimit + 4; ++i)
        flood.push_back(std::make_unique<TRawConnection>("127.0.0.1", Client->PushPort()));
    int cut = 0;
    for (auto& c : flood) {
        // A connection that was cut reports it at once; one still held waits out the 100 ms and
        // counts as open. The loop therefore takes about PushPerAddressLimit times 100 ms.
        c->SetReadTimeout(std::chrono::milliseconds(100));
        cut += c->WaitClosed() ? 1 : 0;
    }
    EXPECT_EQ(cut, 4);
    EXPECT_EQ(TRawConnection::Status(
                  Exchange(HttpRequest("POST", "/soap/PushPPGw", TextPush("OK1", "after"), PushAction()), "127.0.0.3")),
              "200");
    // Destroying the connections closes the peer's ends, but the server frees their places some
    // time later, hence the repeated attempts below.
    flood.clear();
    // And once they are gone, the flooding address is served again.
    ASSERT_TRUE(WaitUntil([&] {
        return TRawConnection::Status(
                   Exchange(HttpRequest("POST", "/soap/PushPPGw", TextPush("OK2", "again"), PushAction()))) == "200";
    }));
    Client->Close();
    ASSERT_TRUE(WaitUntil([&] { return Processed().size() >= 2; }));
    // The attempts all carried the id OK2, so this exact list also shows that an attempt cut off
    // at the limit delivered nothing.
    EXPECT_EQ(Processed(), (std::vector<std::string>{"OK1", "OK2"}));
}

// ---- the simulator pushes

TEST_F(PushFixture, EightPushersAThousandEachProcessedOnceInOrder)
{
    constexpr int kPushers = 8;
    constexpr int kEach = 1000;
    OpenPush();
    const std::string url = "http://127.0.0.1:" + std::to_string(Client->PushPort()) + "/soap/PushPPGw";
    std::map<std::string, std::vector<std::string>> expected;  // account -> ids in queue order
    // All queues are filled before the first push target is set, so expected is complete and no
    // longer changes once messages start to arrive.
    for (int p = 0; p < kPushers; ++p) {
        const std::string account = "PUSH" + std::to_string(p);
        for (int i = 0; i < kEach; ++i)
            expected[account].push_back(EnqueueText("m" + std::to_string(i), account));
    }
    for (const auto& [account, ids] : expected)
        Sim->SetPushTarget(account, url);
    ASSERT_TRUE(WaitUntil([&] { return Processed().size() >= kPushers * kEach; }, std::chrono::seconds(300)));
    // A message can be processed before the simulator has read the SUCCESS and removed the item.
    // Waiting for empty queues as well keeps the counters below from being read too early.
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().PendingTotal() == 0; }));
    // An empty target ends the pushing for that account.
    for (const auto& [account, ids] : expected)
        Sim->SetPushTarget(account, "");
    Client->Close();

    const std::vector<std::string> processed = Processed();
    EXPECT_EQ(processed.size(), static_cast<std::size_t>(kPushers * kEach));
    // Each pusher's order: the processed ids of one account, in processing
    // order, are its queue order. Ids are unique across accounts.
    std::map<std::string, std::string> accountOf;
    for (const auto& [account, ids] : expected)
        for (const std::string& id : ids)
            accountOf[id] = account;
    std::map<std::string, std::vector<std::string>> seen;
    // at() throws for an id that was never queued, so a stray message fails the test instead of
    // being filed under an empty account.
    for (const std::string& id : processed)
        seen[accountOf.at(id)].push_back(id);
    // Comparing the maps checks three things at once: nothing is missing, nothing came twice, and
    // each account kept its order. Accounts may interleave freely: a1, b1, a2 passes for queues
    // a1, a2 and b1, while a2, a1 fails.
    EXPECT_EQ(seen, expected);
    const sim::TCounters counters = Sim->State().Counters();
    EXPECT_EQ(counters.PushSuccess, static_cast<std::uint64_t>(kPushers * kEach));
    // A push that finds the handler too far behind (a loaded machine) is
    // answered with a fault and pushed again, not handled: each such push
    // is one send more, and nothing else.
    EXPECT_EQ(Notices(SInvokedSend), kPushers * kEach + static_cast<int>(counters.PushFailed));
}

TEST_F(PushFixture, ClosingWhilePushedToKeepsEveryAnsweredMessage)
{
    OpenPush();
    const std::string url = "http://127.0.0.1:" + std::to_string(Client->PushPort()) + "/soap/PushPPGw";
    std::set<std::string> all;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 500; ++i)
            all.insert(EnqueueText("m", "C" + std::to_string(p)));
    for (int p = 0; p < 4; ++p)
        Sim->SetPushTarget("C" + std::to_string(p), url, std::chrono::milliseconds(20));
    // 200 of the 2000 messages are enough to show that pushing is under way, while most of the
    // queue is still there when Close comes.
    ASSERT_TRUE(WaitUntil([&] { return Processed().size() >= 200; }));
    Client->Close();
    // Items the simulator removed were answered SUCCESS: each of them has
    // been processed, or is queued and processed after the close.
    const std::size_t pending = Sim->State().PendingTotal();
    for (int p = 0; p < 4; ++p)
        Sim->SetPushTarget("C" + std::to_string(p), "");
    // Counted after the pushers were told to stop. If 1700 of the 2000 items are still pending,
    // 300 were answered SUCCESS, and at least those 300 must turn up as processed.
    const std::size_t removed = all.size() - Sim->State().PendingTotal();
    // The number can only fall between the two readings: an answer already on its way may still
    // remove an item, but nothing is queued again.
    EXPECT_LE(Sim->State().PendingTotal(), pending);
    // At least, not exactly: a message may have been taken over while its answer was lost in the
    // close, and its item then stays pending in the simulator.
    ASSERT_TRUE(WaitUntil([&] { return Processed().size() >= removed; }));
    const std::vector<std::string> processed = Processed();
    // The set drops repeated ids, so equal sizes mean that no message was processed twice.
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()).size(), processed.size());
}

TEST_F(PushFixture, TheSimulatorDeliversAgainAfterAFault)
{
    std::atomic<int> refusals{2};
    Client->OnReceivedWSRequest = [&](TVelmoraWSClient*, TVelmoraWSClientThread*, std::unique_ptr<Message>&, bool&) {
        // fetch_sub returns the value before the subtraction: the first two pushes see 2 and 1 and
        // are refused, the third sees 0 and passes. Later calls would only take the counter
        // further below zero.
        if (refusals.fetch_sub(1) > 0)
            throw std::runtime_error("not now");
    };
    OpenPush();
    const std::string id = EnqueueText("retry me", "R");
    Sim->SetPushTarget("R", "http://127.0.0.1:" + std::to_string(Client->PushPort()) + "/soap/PushPPGw",
                       std::chrono::milliseconds(10));
    ASSERT_TRUE(WaitUntil([&] { return Processed().size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending("R") == 0; }));
    Sim->SetPushTarget("R", "");
    Client->Close();
    // The message was pushed three times under one id but handed on once, since a refused push
    // leaves nothing behind in the client.
    EXPECT_EQ(Processed(), std::vector<std::string>{id});
    const sim::TCounters counters = Sim->State().Counters();
    EXPECT_EQ(counters.PushFailed, 2u);
    EXPECT_EQ(counters.PushSuccess, 1u);
}

// The fuzz target's seed corpus (and every finding added to it) replays
// through the same handling as the target.
TEST(PushListenerFuzz, SeedCorpusReplays)
{
    // One client, never opened, serves all inputs, so no socket is involved.
    TVelmoraWSClient client;
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(SORVIK_FUZZ_CORPUS_DIR) + "/push_listener")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // There is no expectation on the result: an input passes when the handling returns without
        // an exception or a crash.
        fuzz::HandlePushListenerInput(client, text.str());
        ++files;
    }
    // Without this an empty corpus directory would pass as a success; a missing one already makes
    // the iterator throw.
    EXPECT_GT(files, 0u);
}

}  // namespace
