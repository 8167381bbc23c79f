// Submissions, the manual receive and the confirmation identifiers.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "HttpTestSupport.h"
#include "SimFixture.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

using namespace sorvik;
using namespace sorvik::testing;

namespace {

std::unique_ptr<TextSms> NewText(const std::string& aText, const std::string& aFrom = "42")
{
    // baID and msgID are left unset, because Send fills them in and the tests check that it does.
    auto sms = std::make_unique<TextSms>();
    SetSmsPayload(*sms, aText, false);
    sms->dataCodingScheme = 242;
    sms->toNumber = "4917011";
    sms->fromNumber = aFrom;
    SetSmsPriority(*sms, 2);
    SetSmsReportLevel(*sms, 3);
    return sms;
}

std::string LastSummary(sim::TGatewaySim& aSim, const std::string& aOperation)
{
    // The loop runs to the end on purpose: later entries overwrite earlier ones, so the newest
    // summary wins. Without a match the result is empty, and a search in it fails the caller's
    // check.
    std::string result;
    for (const auto& r : aSim.State().RequestLog())
        if (r.Operation == aOperation)
            result = r.Summary;
    return result;
}

}  // namespace

TEST_F(SimFixture, SendPrefixesTheAccountOnlyForTheCall)
{
    OpenWith();
    auto sms = NewText("hello");
    Client->Send(*sms);
    // The object shows the bare sender again after the call, while the simulator's log below has
    // it with the account in front: 42 went out as AB42.
    EXPECT_EQ(sms->fromNumber, "42");
    EXPECT_EQ(sms->baID, kAccount);
    EXPECT_NE(LastSummary(*Sim, "send").find("from=AB42"), std::string::npos) << LastSummary(*Sim, "send");
    // The identifier ends in a time of day with milliseconds, a colon and 18 random characters
    // from 0-9 and a-x, the alphabet that the RandomSuffix test checks.
    EXPECT_TRUE(std::regex_match(sms->msgID, std::regex(".+ \\d\\d:\\d\\d:\\d\\d\\.\\d{3}:[0-9a-x]{18}")))
        << sms->msgID;
    // the gateway queued a delivery report for the message
    EXPECT_EQ(Sim->State().Pending(kAccount), 1u);
}

TEST_F(SimFixture, SendRestoresTheSenderWhenTheCallFails)
{
    // Two ways to fail are tried on one object: an answer that refuses the message, and a gateway
    // that takes no connection. If the sender were not restored after the first, the second call
    // would prefix it again and give ABAB42.
    OpenWith({"PULL_REQUEST_TIMEOUT=5"});
    auto sms = NewText("x");
    sim::TAccountSettings refuse;
    refuse.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "send", 0});
    Sim->State().SetAccountSettings(kAccount, refuse);
    try {
        Client->Send(*sms);
        FAIL() << "no error";
    } catch (const EVelmoraWSError& E) {
        EXPECT_EQ(E.Operation(), "send");
    }
    EXPECT_EQ(sms->fromNumber, "42");

    // From here the failure is in the transport, so the error type changes from EVelmoraWSError to
    // ETransportError; the sender must be restored all the same.
    Sim->SetRefusing(true);
    EXPECT_THROW(Client->Send(*sms), ETransportError);
    EXPECT_EQ(sms->fromNumber, "42");
    Sim->SetRefusing(false);
}

TEST_F(SimFixture, SendOnAClosedClientTouchesNothing)
{
    // The client has not been opened. The check for that has to come before Send assigns an
    // identifier or changes the sender, which is why both fields are compared afterwards.
    auto sms = NewText("x");
    EXPECT_THROW(Client->Send(*sms), EConnectError);
    EXPECT_EQ(sms->msgID, "");
    EXPECT_EQ(sms->fromNumber, "42");
    EXPECT_THROW(Client->Receive(), EConnectError);
    EXPECT_THROW(Client->SimpleSend("t", "1", "2", 0, 0, false), EConnectError);
}

TEST_F(SimFixture, TwoThreadsSendingAtOnceTakeTurns)
{
    OpenWith();
    sim::TAccountSettings slow;
    // The added latency keeps each exchange under way long enough for the other thread to run into
    // it.
    slow.LatencyMs = 30;
    Sim->State().SetAccountSettings(kAccount, slow);
    // Each pass builds its own message, because Send changes the object during the call. An
    // exception leaving this function would end the whole test program, since std::thread does not
    // hand it on to join().
    auto worker = [this] {
        for (int i = 0; i < 3; ++i) {
            auto sms = NewText("t");
            Client->Send(*sms);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Whole exchanges never interleave in the trace: 42, 10, 41, 9 each time.
    std::vector<int> channels;
    // One exchange may log several entries in a row on a channel, so runs of the same channel are
    // folded into one. Neighbouring exchanges do not merge, as one ends on 9 and the next starts
    // on 42.
    for (const auto& e : Log.Entries())
        if (channels.empty() || channels.back() != e.Channel)
            channels.push_back(e.Channel);
    // 2 threads x 3 messages x 4 channels = 24. This must be an ASSERT: with a count that is not a
    // multiple of 4, the iterators below would run past the end.
    ASSERT_EQ(channels.size(), 24u);
    for (std::size_t i = 0; i < channels.size(); i += 4)
        EXPECT_EQ(std::vector<int>(channels.begin() + i, channels.begin() + i + 4), (std::vector<int>{42, 10, 41, 9}));
}

TEST_F(SimFixture, SimpleSendConvertsValidityAndPriority)
{
    OpenWith();
    // The validity is given in days and sent in seconds: 1/24 of a day is 3600. The priority 2
    // goes out as 3, and the sender gets the account prefix as it does in Send.
    Client->SimpleSend("hi", "4917", "77", 1.0 / 24, 2, true);
    const std::string summary = LastSummary(*Sim, "sendSms");
    EXPECT_NE(summary.find("from=AB77"), std::string::npos) << summary;
    EXPECT_NE(summary.find("validity=3600"), std::string::npos) << summary;
    EXPECT_NE(summary.find("priority=3"), std::string::npos) << summary;
    EXPECT_NE(summary.find("intruder=true"), std::string::npos) << summary;
    // Zero stays 0 and -1 goes out as -1, not as a day's worth of negative seconds (-86400).
    // 5/1440 of a day is five minutes, 300 seconds.
    for (auto [days, seconds] : {std::pair{0.0, "validity=0"}, {-1.0, "validity=-1"}, {5.0 / 1440, "validity=300"}}) {
        Client->SimpleSend("hi", "4917", "77", days, 0, false);
        EXPECT_NE(LastSummary(*Sim, "sendSms").find(seconds), std::string::npos) << days;
    }

    sim::TAccountSettings refuse;
    refuse.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "sendSms", 0});
    Sim->State().SetAccountSettings(kAccount, refuse);
    try {
        Client->SimpleSend("hi", "4917", "77", 0, 0, false);
        FAIL() << "no error";
    } catch (const EVelmoraWSError& E) {
        // The error names the call SendSimpleSms, although the operation in the simulator's fault
        // and request log is sendSms. Its text is the answer's code, where ping and receive give
        // the answer's message.
        EXPECT_EQ(E.Operation(), "SendSimpleSms");
        EXPECT_STREQ(E.what(), "EAPP_REFUSED");
        ASSERT_NE(E.GetResponse(), nullptr);
        EXPECT_EQ(E.GetResponse()->code, "EAPP_REFUSED");
    }
}

// A manual receive confirms what it returns, so the gateway does not hand
// it out again; a peek leaves it with the gateway.
TEST_F(SimFixture, ReceiveConfirmsWhatItReturnsAndAPeekDoesNot)
{
    OpenWith();
    EnqueueText("first");
    // With false the message is returned but not confirmed, so it still counts as pending and the
    // Confirm counter stays at 0.
    std::unique_ptr<Message> peeked = Client->Receive(false);
    auto* text = dynamic_cast<TextSms*>(peeked.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "first");
    EXPECT_EQ(Sim->State().Counters().Confirm, 0u);
    EXPECT_EQ(Sim->State().Pending(kAccount), 1u);

    // After the peek the message is out for delivery, and the fixture's redelivery time of 60 s
    // would hold it back. Zero makes it available to the next receive at once.
    auto config = Sim->State().Config();
    config.RedeliverAfter = std::chrono::milliseconds(0);
    Sim->State().SetConfig(config);
    std::unique_ptr<Message> msg = Client->Receive();
    text = dynamic_cast<TextSms*>(msg.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "first");
    EXPECT_EQ(Sim->State().Counters().Confirm, 1u);
    EXPECT_EQ(Sim->State().Pending(kAccount), 0u);
    // empty queue: the held call ends with an empty container, which is nothing
    EXPECT_EQ(Client->Receive(), nullptr);
}

TEST_F(SimFixture, ReceiveGivesNothingOnAReadTimeoutButFailsOnOtherErrors)
{
    OpenWith({"PULL_RECEIVE_TIMEOUT=1"});
    sim::TAccountSettings late;
    late.Faults.push_back({sim::TFaultKind::Timeout, 1.0, "receive", 3000});
    Sim->State().SetAccountSettings(kAccount, late);
    EXPECT_EQ(Client->Receive(), nullptr);

    // A broken exchange must not look like an empty queue. An HTTP 500 raises ETransportError, and
    // a refusing answer further down raises EVelmoraWSError with the gateway's own text.
    sim::TAccountSettings broken;
    broken.Faults.push_back({sim::TFaultKind::Http500, 1.0, "receive", 0});
    Sim->State().SetAccountSettings(kAccount, broken);
    EXPECT_THROW(Client->Receive(), ETransportError);

    sim::TAccountSettings refused;
    refused.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "receive", 0});
    Sim->State().SetAccountSettings(kAccount, refused);
    try {
        Client->Receive();
        FAIL() << "no error";
    } catch (const EVelmoraWSError& E) {
        EXPECT_EQ(E.Operation(), "receive");
        EXPECT_STREQ(E.what(), "Simulated refusal");
    }
}

TEST_F(SimFixture, SuccessfulStatusAnswerToReceiveIsReturned)
{
    OpenWith();
    sim::TQueuedItem status;
    status.Kind = sim::TItemKind::Report;  // a Response without refMsgID
    Sim->State().Enqueue(kAccount, status);
    std::unique_ptr<Message> msg = Client->Receive();
    // A status answer counts as a message when it reports success; one that refuses raises an
    // error, as the test above shows. The cast gives null both for no message and for another
    // kind, so one ASSERT covers the two.
    auto* response = dynamic_cast<Response*>(msg.get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type_, "SUCCESS");
    EXPECT_EQ(response->refMsgID, "");
}

TEST(ClientIds, ConfirmationIdentifiersByKind)
{
    TextSms sms;
    sms.baID = "A";
    sms.msgID = "m1";
    Response report;
    report.baID = "B";
    report.msgID = "r1";
    report.refMsgID = "m0";
    MessageContainer other;
    // A text is confirmed by its own msgID, but a report by the msgID of the message it refers to:
    // m0, not r1. Without a message both parts are empty.
    EXPECT_EQ(TVelmoraWSClient::ConfirmIds(&sms), (std::pair<std::string, std::string>{"A", "m1"}));
    EXPECT_EQ(TVelmoraWSClient::ConfirmIds(&report), (std::pair<std::string, std::string>{"B", "m0"}));
    EXPECT_EQ(TVelmoraWSClient::ConfirmIds(nullptr), (std::pair<std::string, std::string>{}));
}

TEST(ClientIds, RandomSuffixUsesThirtyFourCharacters)
{
    // 200 suffixes of 18 characters make 3600, about 106 for each of the 34 characters if they are
    // drawn evenly. A missing character then means a range cut short, not bad luck; 0, 9, a and x
    // are the ends of the two ranges.
    std::string all;
    for (int i = 0; i < 200; ++i)
        all += TVelmoraWSClient::RandomSuffix(18);
    EXPECT_EQ(all.size(), 3600u);
    EXPECT_EQ(all.find_first_not_of("0123456789abcdefghijklmnopqrstuvwx"), std::string::npos);
    for (char c : std::string("09ax"))
        EXPECT_NE(all.find(c), std::string::npos) << c;
}

// Connections are reused across kinds of call; each call still reads with
// the timeout of its own kind.
TEST_F(SimFixture, EachCallReadsWithTheTimeoutOfItsKindOnAReusedConnection)
{
    // The delay of 2.5 s used below lies between the two timeouts, 1 s for a receive and 5 s for a
    // request, so the result of a call tells which of them was in force. The list is written out
    // in full because the lookup takes the first line of a key, and OpenWith puts its extras after
    // the base timeouts.
    Client->SetParams({"BA_ID=" + std::string(kAccount), "GATEWAY_URL=" + Sim->BaseURL(), "PULL_RECEIVE_TIMEOUT=1",
                       "PULL_REQUEST_TIMEOUT=5"});
    Client->Open();
    auto delay = [this](const char* aOperation) {
        sim::TAccountSettings late;
        late.Faults.push_back({sim::TFaultKind::Timeout, 1.0, aOperation, 2500});
        Sim->State().SetAccountSettings(kAccount, late);
    };

    EXPECT_EQ(Client->Receive(), nullptr);  // the connection is made by a receive
    delay("send");
    auto sms = NewText("late but in time");
    EXPECT_NO_THROW(Client->Send(*sms));  // 2.5 s is within the request timeout

    Sim->State().ClearFaults();
    Client->Ping();  // the connection is now a request's
    EnqueueText("too late");
    delay("receive");
    // Had the 5 s of the ping stayed on the connection, the late answer would have been read and
    // the queued text returned instead of nothing.
    EXPECT_EQ(Client->Receive(), nullptr);  // 2.5 s is beyond the receive timeout
    // The value is in milliseconds and shows the timeout of the latest call, here a receive.
    EXPECT_EQ(Client->Transport(1)->ReadTimeout(), 1000u);
}

TEST_F(SimFixture, StatusSelectorWithoutAnAnswerFailsTheReceive)
{
    test::TTestServer server;
    // The selector announces a Response, but the element that should hold it is absent. That has
    // to be an error, since null would tell the caller that the queue was empty.
    server.Handler = [](const THttpRequest&) {
        return test::SoapAnswer(
            "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
            "<receiveResponse xmlns=\"http://sorvik.velmora.example\"><receiveReturn><selector>Response</selector>"
            "</receiveReturn></receiveResponse></S:Body></S:Envelope>");
    };
    // The server is started before its port is read for the URL.
    server.Start();
    Client->SetParams({"BA_ID=AB", "GATEWAY_URL=http://127.0.0.1:" + std::to_string(server.Server.Port())});
    Client->Open();
    try {
        Client->Receive();
        FAIL() << "an answer without its status was taken for no message";
    } catch (const EVelmoraWSError& E) {
        EXPECT_EQ(E.Operation(), "receive");
        EXPECT_STREQ(E.what(), "The gateway sent no answer object to receive");
    }
}

TEST_F(SimFixture, AMessageLargerThanAMegabyteIsReadAndConfirmable)
{
    OpenWith();
    // 1536 x 1024 = 1,572,864 characters, so a limit of one megabyte on the answer would show
    // here. Receive also confirms the message before it returns, so a failing confirmation would
    // end the test too.
    const std::string big(1536 * 1024, 'x');
    EnqueueText(big);
    auto msg = Client->Receive();
    auto* text = dynamic_cast<TextSms*>(msg.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text.size(), big.size());
}

TEST_F(SimFixture, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent)
{
    OpenWith();
    // In UTF-8 the byte E9 opens a sequence of three bytes, and here the string ends after it. It
    // stands last in the literal because a hex escape would swallow any hex digits that follow.
    auto sms = NewText("caf\xE9");
    try {
        Client->Send(*sms);
        FAIL() << "sent";
    } catch (const ESoapError& E) {
        EXPECT_NE(std::string(E.what()).find("The text of \"text\" is not valid UTF-8"), std::string::npos) << E.what();
    }
    // The refusal comes while the request is being written, after the call has begun, so the
    // sender has to be restored on this path as well. The counters prove that neither operation
    // reached the gateway.
    EXPECT_EQ(sms->fromNumber, "42");
    EXPECT_THROW(Client->SimpleSend("caf\xE9", "4917000", "1", 0, 0, false), ESoapError);
    EXPECT_EQ(Sim->State().Counters().Send, 0u);
    EXPECT_EQ(Sim->State().Counters().SendSms, 0u);
}
