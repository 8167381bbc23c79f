// The push listener under attack from loopback: peers that hold its slots
// with slow or idle requests from several addresses, with and without an
// allow list, bodies shaped to parse into large trees, items larger than an
// SMS. Through all of it the gateway's pushes are answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "../../tools/gateway-sim/GatewayPush.h"
#include "RawHttp.h"
#include "SimFixture.h"
#include "client/VelmoraWSPush.h"
#include "service/SoapCodec.h"

using namespace sorvik;
using namespace sorvik::testing;
using sorvik::test::HttpRequest;
using sorvik::test::TRawConnection;
using ::testing::HasSubstr;

namespace {

// Opens the client's push listener on a loopback port, sends it raw HTTP and checks statuses,
// bodies, log lines and memory. TextPush fills a queue item, PushOf turns it into an HTTP request,
// and the fixture's Push sends that on a new connection and returns the raw answer, while
// TSlowPeers can hold connections from a thread of its own. OpenPush has to come before either,
// because the port is known only once the client is open. Accepted messages are counted through
// OnProcessWSRequest, later than the answer, so tests wait for Processed. The last test opens no
// listener and checks the text or error that settings give.
std::string PushAction()
{
    // Ends in its own CRLF because it is handed to HttpRequest as a ready header line.
    return "SOAPAction: \"" + PushPPGwInfo().ActionFor("send") + "\"\r\n";
}

// Encodes the item with the simulator's own PushRequestOf, so the listener gets the same body here
// as from the simulated gateway.
std::string PushOf(const sim::TQueuedItem& aItem)
{
    return HttpRequest("POST", "/soap/PushPPGw", sim::PushRequestOf("AB", aItem), PushAction());
}

std::string TextPush(const std::string& aMsgID, const std::string& aText)
{
    sim::TQueuedItem item;
    item.MsgID = aMsgID;
    item.FromNumber = "4917000";
    item.ToNumber = "1234";
    item.Text = aText;
    return PushOf(item);
}

// A text push whose text element holds aRawText as it stands in the XML.
std::string RawTextPush(const std::string& aMsgID, const std::string& aRawText)
{
    sim::TQueuedItem item;
    item.MsgID = aMsgID;
    item.FromNumber = "4917000";
    item.ToNumber = "1234";
    item.Text = "@TEXT@";
    std::string body = sim::PushRequestOf("AB", item);
    body.replace(body.find("@TEXT@"), 6, aRawText);
    return HttpRequest("POST", "/soap/PushPPGw", body, PushAction());
}

// The faultstring of a SOAP fault answer; what was wrong with it otherwise.
std::string FaultOf(const std::string& aAnswer)
{
    try {
        ReadResponse(TRawConnection::Body(aAnswer), PushPPGwInfo(), "send");
    } catch (const ESoapFault& E) {
        return E.FaultCode == "SOAP-ENV:Server" ? E.what() : "fault code " + E.FaultCode;
    } catch (const std::exception& E) {
        return std::string("not a fault: ") + E.what();
    }
    return "not a fault";
}

// How a hostile peer holds a slot.
enum class TShape { SlowHeader, SlowBody, SlowChunks, Idle };

const char* ShapeName(TShape aShape)
{
    switch (aShape) {
    case TShape::SlowHeader: return "slow header";
    case TShape::SlowBody: return "slow body";
    case TShape::SlowChunks: return "slow chunks";
    case TShape::Idle: return "idle";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "?";
}

// Connections from 127.0.0.2 up, each sending its request a byte every
// 500 ms in one shape, opened again whenever the listener cuts one, as a
// real attacker would. Runs until destroyed, and never longer than a
// minute.
class TSlowPeers {
public:
    TSlowPeers(std::uint16_t aPort, int aAddresses, int aPerAddress, TShape aShape) : FPort(aPort), FShape(aShape)
    {
        for (int a = 0; a < aAddresses; ++a)
            for (int i = 0; i < aPerAddress; ++i)
                FSlots.push_back({"127.0.0." + std::to_string(2 + a), nullptr, 0});
        FThread = std::thread([this] { Run(); });
    }
    // The join waits for the current pass over the slots and then at most one 100 ms nap, since
    // Run tests FStop between naps.
    ~TSlowPeers()
    {
        FStop = true;
        FThread.join();
    }
    // The running thread holds this object's address, so the object must not be copied or moved.
    TSlowPeers(const TSlowPeers&) = delete;
    TSlowPeers& operator=(const TSlowPeers&) = delete;

    // The count as of the last finished pass, not a live one; 0 until the first pass ends.
    int Open() const { return FOpen.load(); }
    // Counts connections given up because they were closed or a send failed. The first opening of
    // a slot is not counted.
    int Reopened() const { return FReopened.load(); }

private:
    // A null Connection means the slot is opened in the current pass. Sent is the offset of the
    // next byte of the request and restarts at 0 with each new connection.
    struct TSlot {
        std::string Source;
        std::unique_ptr<TRawConnection> Connection;
        std::size_t Sent;
    };

    // At two bytes a second, about 120 bytes leave a connection in the one minute Run lasts, so
    // none of the slow shapes gets to its end. The header shape also lacks the closing blank line,
    // and the chunked one, 400 chunks of 6 bytes, lacks the final zero chunk.
    std::string Request() const
    {
        const std::string head = "POST /soap/PushPPGw HTTP/1.1\r\nHost: x\r\n";
        switch (FShape) {
        case TShape::SlowHeader: return head + "X-Slow: " + std::string(4000, 'a');
        case TShape::SlowBody: return head + "Content-Length: 4000\r\n\r\n" + std::string(4000, '<');
        case TShape::SlowChunks: {
            std::string request = head + "Transfer-Encoding: chunked\r\n\r\n";
            for (int i = 0; i < 400; ++i)
                request += "1\r\n<\r\n";
            return request;
        }
        // With an empty request Sent >= size() holds from the start, so Run connects and sends
        // nothing.
        case TShape::Idle: return {};
        }
        return {};
    }

    void Run()
    {
        const std::string request = Request();
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!FStop && std::chrono::steady_clock::now() < end) {
            int open = 0;
            for (TSlot& slot : FSlots) {
                if (slot.Connection) {
                    // WaitClosed serves as a poll here: with a 1 ms limit, 64 quiet connections
                    // cost a pass some 64 ms instead of blocking on the first.
                    slot.Connection->SetReadTimeout(std::chrono::milliseconds(1));
                    const bool closed = slot.Connection->WaitClosed();
                    // True also when there was nothing to send, so a false value means a failed
                    // send. Testing closed first keeps Send from being called on a closed
                    // connection.
                    const bool sent =
                        closed || slot.Sent >= request.size() || slot.Connection->Send(request.substr(slot.Sent, 1));
                    if (closed || !sent) {
                        slot.Connection.reset();
                        ++FReopened;
                    } else if (slot.Sent < request.size()) {
                        ++slot.Sent;
                    }
                }
                // Also taken right after the reset above, so a cut connection is replaced in the
                // same pass and the pressure on the listener does not pause.
                if (!slot.Connection) {
                    slot.Connection = std::make_unique<TRawConnection>("127.0.0.1", FPort, slot.Source);
                    slot.Sent = 0;
                }
                open += slot.Connection->Connected() ? 1 : 0;
            }
            // Published once per pass, so Open() does not show a half-counted round.
            FOpen = open;
            // Half a second in five naps, so that destruction need not wait out the whole pause.
            for (int i = 0; i < 5 && !FStop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const std::uint16_t FPort;
    const TShape FShape;
    std::vector<TSlot> FSlots;  // the thread's only
    std::atomic<bool> FStop{false};
    std::atomic<int> FOpen{0};
    std::atomic<int> FReopened{0};
    std::thread FThread;  // last: started once everything it uses exists
};

class PushHostile : public SimFixture {
protected:
    // The base SetUp runs first because the handler is set on its Client. The counter is atomic
    // since the handler runs on another thread than the test.
    void SetUp() override
    {
        SimFixture::SetUp();
        Client->OnProcessWSRequest = [this](TVelmoraWSClient*, std::unique_ptr<Message>&) { ++FProcessed; };
    }
    // Port 0 lets the system pick a free port, which PushPort() then reports. A failed ASSERT here
    // leaves only this helper; the calling test goes on.
    void OpenPush(std::vector<std::string> aExtra = {})
    {
        aExtra.insert(aExtra.begin(), {"RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0"});
        OpenWith(aExtra);
        ASSERT_NE(Client->PushPort(), 0);
    }
    // One push from the gateway's address on a fresh connection: its
    // answer, which must come within the listener's request limit.
    std::string Push(const std::string& aRequest)
    {
        TRawConnection gateway("127.0.0.1", Client->PushPort(), "127.0.0.1");
        gateway.SetReadTimeout(std::chrono::seconds(PushRequestTimeoutSec));
        // An empty result stands for no connection or a failed send, so the caller's check for a
        // status fails with the case's name.
        if (!gateway.Connected() || !gateway.Send(aRequest))
            return {};
        return gateway.ReadAnswer();
    }
    int Processed() const { return FProcessed.load(); }

private:
    std::atomic<int> FProcessed{0};
};

TEST_F(PushHostile, TheGatewayIsServedWhileSixtyFourSlowPeersHoldOn)
{
    // Four addresses, sixteen connections each: every slot the listener has.
    struct Case {
        TShape shape;
        bool allowList;
    };
    std::vector<Case> cases;
    for (bool allowList : {false, true})
        for (TShape shape : {TShape::SlowHeader, TShape::SlowBody, TShape::SlowChunks, TShape::Idle})
            cases.push_back({shape, allowList});
    // Runs on across the eight cases, as Processed() does: 3 after the first case, 24 after the
    // last. It also keeps the message ids distinct.
    int pushed = 0;
    for (const Case& c : cases) {
        const std::string name = std::string(ShapeName(c.shape)) + (c.allowList ? ", allow list" : ", no allow list");
        if (c.allowList)
            OpenPush({"PUSH_ALLOW=127.0.0.1"});
        else
            OpenPush();  // loopback: every local address may push
        {
            // The inner block ends the peers before the client is closed, so they do not keep
            // knocking on a closed port.
            TSlowPeers peers(Client->PushPort(), 4, static_cast<int>(PushPerAddressLimit), c.shape);
            // Let them take what they can.
            WaitUntil([&] { return peers.Open() >= 64 || peers.Reopened() > 64; }, std::chrono::seconds(5));
            // Longer than Run's half-second pause, so the peers are in the middle of their
            // requests when the pushes begin.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            for (int i = 0; i < 3; ++i) {
                const std::string answer = Push(TextPush("G" + std::to_string(pushed), "through"));
                EXPECT_EQ(TRawConnection::Status(answer), "200") << name << ", push " << i;
                EXPECT_THAT(TRawConnection::Body(answer), HasSubstr("SUCCESS")) << name;
                ++pushed;
            }
        }
        // The answer comes before the processing, so the count is awaited, even after the close.
        Client->Close();
        EXPECT_TRUE(WaitUntil([&] { return Processed() == pushed; })) << name;
        if (c.allowList) {
            // Refused at accept, and said in dated lines, not one a knock.
            int lines = 0;
            for (const auto& e : Log.OnChannel(chError))
                lines += e.Text.find("refused: not in PUSH_ALLOW") != std::string::npos ? 1 : 0;
            EXPECT_GE(lines, 1) << name;
            EXPECT_LE(lines, 12) << name;
        }
        // Clears the refusal lines so that the next case counts its own from zero.
        Log.Clear();
    }
}

TEST_F(PushHostile, SixtyFourBodiesOfTheWorstShapeParseWithinAMemoryCeiling)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory grows with every allocation and would be
    // counted in the peak; the ceiling is for the program as shipped.
    GTEST_SKIP() << "memory ceiling not measured under a sanitizer";
#endif
    OpenPush();
    // A body at the cap made of empty elements: the most tree per byte.
    const std::string prefix =
        "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><p:send xmlns:p=\"" +
        std::string(ServiceNamespace) + "/PushPPGw\"><mc>";
    const std::string suffix = "</mc></p:send></E:Body></E:Envelope>";
    std::string body = prefix;
    // Adds 4-byte elements while one more still fits beside the suffix, so the finished body is at
    // most 3 bytes short of PushMaxBodySize and is not refused for its length.
    while (body.size() + 4 + suffix.size() <= PushMaxBodySize)
        body += "<a/>";
    body += suffix;
    const std::string request = HttpRequest("POST", "/soap/PushPPGw", body, PushAction());

    // The peak resident size, counted from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Reads the VmHWM line of the process status. substr(6) drops the label, and stol skips the
    // blanks and stops before the unit, so "VmHWM:   51200 kB" gives 51200.
    const auto peakKb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return 0L;
    };
    const long before = peakKb();
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 16; ++i)
            senders.emplace_back([&, a] {
                TRawConnection peer("127.0.0.1", Client->PushPort(), "127.0.0." + std::to_string(2 + a));
                peer.SetReadTimeout(std::chrono::seconds(60));
                // Any answer counts, whatever its status: the point is that no sender is left
                // without one.
                if (peer.Connected() && peer.Send(request) && !peer.ReadAnswer().empty())
                    ++answered;
            });
    for (std::thread& t : senders)
        t.join();
    const long grownMb = (peakKb() - before) / 1024;
    EXPECT_EQ(answered.load(), 64);
    EXPECT_LT(grownMb, 150) << "peak grew by " << grownMb << " MB";
    // Each was answered; the gateway's push still is.
    EXPECT_EQ(TRawConnection::Status(Push(TextPush("after", "x"))), "200");
}

TEST_F(PushHostile, ItemsLargerThanAnSmsAreRefusedWithAFault)
{
    OpenPush();
    const std::string euro = "\xE2\x82\xAC";  // three octets, one character
    // 160 euro signs are 480 octets, so accepting them shows that the limit counts characters, not
    // octets. One more "x" makes 161.
    std::string text160, text161;
    for (int i = 0; i < 160; ++i)
        text160 += euro;
    text161 = text160 + "x";
    // The limit is on data and header together: 134 + 6 = 140 octets fits, 135 + 6 = 141 does not.
    const auto binary = [](std::size_t aData, std::size_t aHeader) {
        sim::TQueuedItem item;
        item.Kind = sim::TItemKind::Binary;
        item.MsgID = "B" + std::to_string(aData) + "-" + std::to_string(aHeader);
        item.FromNumber = "4917000";
        item.ToNumber = "1234";
        item.Data = std::string(aData, '\x01');
        item.Header = std::string(aHeader, '\x05');
        return PushOf(item);
    };
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* bodyHas;
    };
    const Case cases[] = {
        {"160 characters", TextPush("T160", text160), "200", "SUCCESS"},
        {"161 characters", TextPush("T161", text161), "500",
         "The pushed text has 161 characters, more than an SMS holds (160)"},
        // Refused by its announced length before the body is read: the
        // first kilobyte of it is all that is sent.
        {"4 MB of text", TextPush("T4M", std::string(4 * 1024 * 1024, 'a')).substr(0, 1024), "413", ""},
        {"140 octets", binary(134, 6), "200", "SUCCESS"},
        {"141 octets", binary(135, 6), "500",
         "The pushed data and header have 141 octets, more than an SMS holds (140)"},
    };
    for (const Case& c : cases) {
        const std::string answer = Push(c.request);
        EXPECT_EQ(TRawConnection::Status(answer), c.status) << c.name;
        EXPECT_THAT(TRawConnection::Body(answer), HasSubstr(c.bodyHas)) << c.name;
    }
    Client->Close();
    // Two of the five get SUCCESS, T160 and B134-6; a refused item must not reach the application.
    EXPECT_TRUE(WaitUntil([&] { return Processed() == 2; }));
}

TEST_F(PushHostile, AMalformedEnvelopeIsAnsweredWithTheFaultOfAnInvalidRequest)
{
    OpenPush();
    const std::string good = sim::PushRequestOf("AB", [] {
        sim::TQueuedItem item;
        item.MsgID = "M1";
        item.Text = "x";
        return item;
    }());
    const std::string bodies[] = {
        "",
        "<<<",
        "<a>",
        good.substr(0, good.size() / 2),
        "<!DOCTYPE E:Envelope>" + good.substr(good.find("<SOAP-ENV:Envelope")),
    };
    for (const std::string& body : bodies) {
        const std::string answer = Push(HttpRequest("POST", "/soap/PushPPGw", body, PushAction()));
        EXPECT_EQ(TRawConnection::Status(answer), "500") << body;
        EXPECT_EQ(TRawConnection::HeaderOf(answer, "Content-Type"), "text/xml") << body;
        EXPECT_EQ(FaultOf(answer), "Invalid SOAP request") << body;
    }
    Client->Close();
    EXPECT_EQ(Processed(), 0);
}

// What an SMS text may not hold, pushed in the forms XML has for it: each
// is answered with a fault, and nothing reaches the application.
TEST_F(PushHostile, TextsNoSmsMayHoldAreRefusedWithAFault)
{
    OpenPush();
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"NUL as a reference", "a&#0;b"},
        {"NUL as a hex reference", "a&#x0;b"},
        {"raw NUL", std::string("a\0b", 3)},
        {"ESC as a reference", "a&#27;[2Jb"},
        {"raw ESC", "a\x1b[2Jb"},
        {"BEL as a reference", "a&#7;b"},
        {"malformed UTF-8",
         "a\xC3\x28"
         "b"},
        {"a lone continuation byte",
         "a\x80"
         "b"},
        {"overlong slash",
         "a\xC0\xAF"
         "b"},
        {"surrogate in UTF-8",
         "a\xED\xA0\x80"
         "b"},
        {"lead byte above F4",
         "a\xF5\x80\x80\x80"
         "b"},
        {"cut character", "a\xE2\x82"},
        {"surrogate as a reference", "a&#xD800;b"},
        {"low surrogate as a reference", "a&#56320;b"},
        {"beyond U+10FFFF", "a&#x110000;b"},
        {"U+FFFE as a reference", "a&#xFFFE;b"},
        {"U+FFFF in UTF-8",
         "a\xEF\xBF\xBF"
         "b"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string answer = Push(RawTextPush("H" + std::to_string(i++), c.text));
        EXPECT_EQ(TRawConnection::Status(answer), "500") << c.name;
        EXPECT_EQ(FaultOf(answer), "Invalid SOAP request") << c.name;
    }
    // The listener still takes a good one, and only that one is handed on.
    EXPECT_EQ(TRawConnection::Status(Push(TextPush("good", "fine"))), "200");
    Client->Close();
    EXPECT_TRUE(WaitUntil([&] { return Processed() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Processed(), 1);
}

TEST_F(PushHostile, ExposureIsExplicit)
{
    struct Case {
        std::vector<std::string> params;
        const char* said;  // the line for the general log, or the error
    };
    const Case cases[] = {
        {{"PUSH_PORT=127.0.0.1:8090"}, "Pushes are served from this machine only (listening on 127.0.0.1)"},
        {{"PUSH_PORT=[::1]:8090"}, "Pushes are served from this machine only (listening on ::1)"},
        {{"PUSH_PORT=127.0.0.1:8090", "PUSH_ALLOW=127.0.0.2"}, "Pushes are served only from PUSH_ALLOW: 127.0.0.2"},
        {{"PUSH_PORT=8090", "PUSH_ALLOW=203.0.113.0/24; 127.0.0.1"},
         "Pushes are served only from PUSH_ALLOW: 203.0.113.0/24, 127.0.0.1"},
        {{"PUSH_PORT=8090", "PUSH_ALLOW=*"}, "Pushes are served from every address (PUSH_ALLOW=*)"},
        {{"PUSH_PORT=8090"},
         "PUSH_ALLOW is not set: a listener on every address, beyond this machine, needs PUSH_ALLOW (addresses and "
         "networks, or * to serve every address)"},
        {{"PUSH_PORT=0.0.0.0:8090"}, "PUSH_ALLOW is not set: a listener on 0.0.0.0, beyond this machine"},
        {{"PUSH_PORT=127.0.0.1:8090", "PUSH_ALLOW="}, "PUSH_ALLOW='' names no address or network"},
        {{"PUSH_PORT=8090", "PUSH_ALLOW=,"}, "PUSH_ALLOW=',' names no address or network"},
        {{"PUSH_PORT=8090abc"}, "PUSH_PORT=8090abc is not a port"},
    };
    for (const Case& c : cases) {
        // A new client for each case, so no parameter carries over from the one before.
        TVelmoraWSClient client;
        client.SetParams(c.params);
        std::string said;
        try {
            // The client is not opened. The text is asked of a temporary application, and a
            // settings error lands in the same string, so one comparison covers both outcomes.
            said = TVelmoraWSPushWebApplication(client).ExposureText();
        } catch (const EVelmoraWSSettingsError& E) {
            said = E.what();
        }
        EXPECT_THAT(said, HasSubstr(c.said)) << c.params.back();
    }
}

}  // namespace
