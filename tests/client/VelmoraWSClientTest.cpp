// The client core: parameters, open and close, ping, the traffic trace.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "client/VelmoraWSClientThread.h"
#include "service/SoapErrors.h"

using namespace sorvik;
using namespace sorvik::testing;

namespace {

}  // namespace

TEST(ClientParams, LookupIgnoresCaseAndTakesTheFirstLine)
{
    TVelmoraWSClient client;
    // The lines cover a key in another case, a repeated key, a line without an equals sign, a
    // blank before a number, a value that is no number and an empty value. The last two make
    // ParamInt fall back to the caller's default.
    client.SetParams({"ba_id=first", "BA_ID=second", "NOEQUALS", "PULL_SESSION_MAX= 3", "PUSH_PORT=x", "EMPTY="});
    EXPECT_EQ(client.ParamValue("BA_ID"), "first");
    EXPECT_EQ(client.ParamValue("MISSING"), "");
    EXPECT_EQ(client.ParamInt("PULL_SESSION_MAX", 0), 3);
    EXPECT_EQ(client.ParamInt("PUSH_PORT", 80), 80);
    EXPECT_EQ(client.ParamInt("EMPTY", 7), 7);
    // No RECEIVE_MODE line was given, so the mode is 0.
    EXPECT_EQ(client.ReceiveMode(), 0);
}

TEST(ClientParams, ThreadParamAppliesNumberedKeysUpwards)
{
    TVelmoraWSClient client;
    // The value starts as the plain key's, or the default without one, and each numbered key up to
    // the receiver's own index then replaces it. Receiver 5 has no key of its own and keeps the
    // 2000 of _3. Receiver 4 takes the 3 of _2, because the x of _4 is no number and changes
    // nothing.
    client.SetParams({"PULL_SESSION_TIMESLOT=500", "PULL_SESSION_TIMESLOT_3=2000", "PULL_SESSION_START_LIMIT_2=3",
                      "PULL_SESSION_START_LIMIT_4=x"});
    struct Case {
        int index;
        const char* key;
        int def;
        int expected;
    };
    const Case cases[] = {
        {1, "PULL_SESSION_TIMESLOT", 1000, 500},  {2, "PULL_SESSION_TIMESLOT", 1000, 500},
        {3, "PULL_SESSION_TIMESLOT", 1000, 2000}, {5, "PULL_SESSION_TIMESLOT", 1000, 2000},
        {1, "PULL_SESSION_START_LIMIT", 0, 0},    {4, "PULL_SESSION_START_LIMIT", 0, 3},
        {2, "PULL_SESSION_MISSING", 42, 42},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.ThreadParam(c.index, c.key, c.def), c.expected) << c.key << "[" << c.index << "]";
}

// Extremes would start thousands of threads or wrap to a short timeout.
TEST(ClientParams, ReceiverCountAndTimeoutsAreCutToTheirRange)
{
    // One text is tried as both a receiver count and a timeout in seconds, as the limits differ:
    // 65 is cut to 64 receivers but stays 65 seconds. 4294968 s would be 4,294,968,000 ms, just
    // over what 32 bits hold, and would wrap to 704 ms; the limit of 86400 s prevents that. A
    // count of -1 is kept, so that the open can refuse it, while a timeout of -1 becomes 0.
    struct {
        const char* value;
        int sessions;
        int seconds;
    } cases[] = {
        {"3", 3, 3},   {"64", 64, 64}, {"65", 64, 65}, {"2147483647", 64, 86400}, {"4294968", 64, 86400},
        {"-1", -1, 0}, {"0", 0, 0},    {"x", 0, 7},
    };
    for (const auto& c : cases) {
        TVelmoraWSClient client;
        client.SetParams({std::string("PULL_SESSION_MAX=") + c.value, std::string("PULL_REQUEST_TIMEOUT=") + c.value});
        EXPECT_EQ(client.PullSessionMax(), c.sessions) << c.value;
        EXPECT_EQ(client.TimeoutSeconds("PULL_REQUEST_TIMEOUT", 7), c.seconds) << c.value;
    }
}

TEST_F(SimFixture, AnOpenSaysWhichStoredValuesWereCut)
{
    Client->SetParams({"BA_ID=AB", "GATEWAY_URL=" + Sim->BaseURL(), "RECEIVE_MODE=1", "PULL_SESSION_MAX=2147483647",
                       "PULL_REQUEST_TIMEOUT=4294968", "PULL_RECEIVE_TIMEOUT=-5"});
    Client->Open();
    EXPECT_EQ(Client->ReceiverCount(), 64u);
    // The ping puts the request timeout on the transport, so the next line can read it back in
    // milliseconds.
    Client->Ping();
    EXPECT_EQ(Client->Transport(1)->ReadTimeout(), 86400u * 1000u);
    std::vector<std::string> texts;
    for (const auto& e : Log.OnChannel(3))
        texts.push_back(e.Text);
    // The whole list is compared, so any further entry on channel 3 fails the test too. The
    // entries are in a fixed order that differs from the order of the lines given to SetParams.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "PULL_RECEIVE_TIMEOUT=-5 is out of range [0..86400]: 0 is used",
                         "PULL_REQUEST_TIMEOUT=4294968 is out of range [0..86400]: 86400 is used",
                         "PULL_SESSION_MAX=2147483647 is out of range [1..64]: 64 is used",
                     }));
    Client->Close();
}

TEST(ClientParams, ReceiverTimeoutZeroMeansInfinite)
{
    TVelmoraWSClient client;
    // A new client reports 0, but setting 0 stores the largest 32-bit value. An untouched timeout
    // and one set to 0 are therefore different states.
    EXPECT_EQ(client.ReceiverTimeout(), 0u);
    client.SetReceiverTimeout(0);
    EXPECT_EQ(client.ReceiverTimeout(), 4294967295u);
    client.SetReceiverTimeout(250);
    EXPECT_EQ(client.ReceiverTimeout(), 250u);
}

TEST_F(SimFixture, OpenCreatesTransportsByModeAndCloseReleasesThem)
{
    // Without a RECEIVE_MODE line the client gets its three transports for calls and no receivers.
    OpenWith();
    EXPECT_TRUE(Client->HasTransports());
    EXPECT_EQ(Client->ReceiverCount(), 0u);
    EXPECT_EQ(Client->Transport(1)->Name(), "HTTP_PPGw");
    EXPECT_EQ(Client->Transport(2)->Name(), "HTTP_GatewayManager");
    EXPECT_EQ(Client->Transport(3)->Name(), "HTTP_SimpleSmsGtw");
    // fixed while open, and the old value stays
    EXPECT_EQ(ErrorOf([&] { Client->SetParams({}); }), "Connection is active");
    EXPECT_EQ(Client->ParamValue("BA_ID"), kAccount);
    Client->SetReceiverTimeout(100);  // allowed while open
    Client->Close();
    EXPECT_FALSE(Client->HasTransports());

    // The same client can be opened again after a close, and the parameters can be changed in
    // between. Mode 5 creates no receivers, unlike mode 1.
    OpenWith({"RECEIVE_MODE=5"});
    EXPECT_EQ(Client->ReceiverCount(), 0u);
    Client->Close();
}

TEST_F(SimFixture, PullModeWithoutSessionMaxFailsTheOpen)
{
    // An empty entry adds no line, which tests the missing parameter. A text that is not a number
    // fails the open in the same way as 0 or a negative count.
    for (const char* bad : {"", "PULL_SESSION_MAX=0", "PULL_SESSION_MAX=-2", "PULL_SESSION_MAX=many"}) {
        std::vector<std::string> extra{"RECEIVE_MODE=1"};
        if (*bad)
            extra.push_back(bad);
        auto params = BaseParams();
        params.insert(params.end(), extra.begin(), extra.end());
        Client->SetParams(params);
        EXPECT_EQ(ErrorOf([&] { Client->Open(); }), "PULL_SESSION_MAX parameter does not in range [1..Max])") << bad;
        // A failed open must leave nothing behind. If the client stayed active, SetParams would
        // raise "Connection is active" in the next round.
        EXPECT_FALSE(Client->Active());
        EXPECT_FALSE(Client->HasTransports());
    }
}

TEST_F(SimFixture, PingNeedsAnOpenClientAndChecksTheAnswer)
{
    Client->SetParams(BaseParams());
    EXPECT_EQ(ErrorOf([&] { Client->Ping(); }), "Connection is inactive");
    // The counter shows that the call was stopped in the client and no request went out.
    EXPECT_EQ(Sim->State().Counters().Ping, 0u);

    Client->Open();
    EXPECT_NO_THROW(Client->Ping());
    EXPECT_EQ(Sim->State().Counters().Ping, 1u);

    sim::TAccountSettings refuse;
    refuse.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "ping", 0});
    Sim->State().SetAccountSettings(kAccount, refuse);
    try {
        Client->Ping();
        FAIL() << "no error";
    } catch (const EVelmoraWSError& E) {
        EXPECT_EQ(E.Operation(), "ping");
        EXPECT_STREQ(E.what(), "Simulated refusal");
        // ASSERT and not EXPECT, because the next line reads through the pointer.
        ASSERT_NE(E.GetResponse(), nullptr);
        EXPECT_EQ(E.GetResponse()->code, "EAPP_REFUSED");
    }
}

TEST_F(SimFixture, PingTraceArrivesInOrderOnItsChannels)
{
    OpenWith();
    Client->Ping();
    const auto entries = Log.Entries();
    // Entries in a row on one channel are folded into one, so the result shows the order of the
    // channels and not how many pieces each part was logged in.
    std::vector<int> channels;
    for (const auto& e : entries)
        if (channels.empty() || channels.back() != e.Channel)
            channels.push_back(e.Channel);
    EXPECT_EQ(channels, (std::vector<int>{0x2A, 0x0A, 0x29, 0x09}));
    ASSERT_FALSE(entries.empty());
    const std::string& startLine = entries.front().Text;
    // rfind with position 0 can match only at the very start, so this tests a prefix. The rest of
    // the line is left open because it varies from run to run.
    EXPECT_EQ(startLine.rfind("POST " + Sim->BaseURL() + "/sorvik/services/PPGwPort HTTP/1.1  [HTTP_PPGw @ ", 0), 0u)
        << startLine;
    EXPECT_EQ(startLine.substr(startLine.size() - 3), "]\r\n");
    for (const auto& e : entries) {
        if (e.Channel == 0x29 && e.Text.rfind("HTTP/", 0) == 0) {
            EXPECT_NE(e.Text.find("  [HTTP_PPGw @ "), std::string::npos) << e.Text;
        }
    }
    bool sawDocument = false;
    for (const auto& e : Log.OnChannel(0x0A))
        sawDocument = sawDocument || e.Text.find("<ping") != std::string::npos;
    EXPECT_TRUE(sawDocument);
}

TEST_F(SimFixture, TransportFailuresReachTheCallerUnchanged)
{
    OpenWith();
    struct Case {
        sim::TFaultKind kind;
        const char* expected;  // start of the message
    };
    const Case cases[] = {
        {sim::TFaultKind::Http500, "HTTP/1.1 500"},
        {sim::TFaultKind::Empty, "Invalid HTTP Response: Length is 0"},
        {sim::TFaultKind::Html,
         "Received content of invalid Content-Type setting: text/html - SOAP expects \"text/xml\""},
    };
    // Each message is compared by its beginning only. ADD_FAILURE lets the loop go on to the next
    // kind of fault, where FAIL would end the test.
    for (const Case& c : cases) {
        sim::TAccountSettings settings;
        settings.Faults.push_back({c.kind, 1.0, "", 0});
        Sim->State().SetAccountSettings(kAccount, settings);
        try {
            Client->Ping();
            ADD_FAILURE() << "no error for " << sim::FaultName(c.kind);
        } catch (const ETransportError& E) {
            EXPECT_EQ(std::string(E.what()).rfind(c.expected, 0), 0u) << E.what();
        }
    }
    // a fault in a 2xx answer is a SOAP fault, not a transport error
    sim::TAccountSettings fault200;
    fault200.Faults.push_back({sim::TFaultKind::Fault200, 1.0, "", 0});
    Sim->State().SetAccountSettings(kAccount, fault200);
    EXPECT_THROW(Client->Ping(), ESoapFault);
    // the error of a failed exchange is traced on channel 41 first
    bool traced = false;
    // The log has not been cleared since the loop, so the status line of its Http500 round must
    // still be there even though that call ended in an exception.
    for (const auto& e : Log.OnChannel(0x29))
        traced = traced || e.Text.rfind("HTTP/1.1 500", 0) == 0;
    EXPECT_TRUE(traced);
}

TEST_F(SimFixture, DestroyingAnOpenPullClientLogsEveryReceiversStatistics)
{
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=3"});
    EXPECT_EQ(Client->ReceiverCount(), 3u);
    // There is no Close before this: the destructor has to stop the receivers itself. The log is
    // read only afterwards, when their closing entries are complete.
    Client.reset();
    const auto stats = Log.OnChannel(4);
    // Three receivers with two entries each make six, in the order of their numbers: for i = 1,
    // entries 2 and 3 belong to HTTP_RECEIVE_2.
    ASSERT_EQ(stats.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "HTTP_RECEIVE_" + std::to_string(i + 1) + ": ";
        EXPECT_EQ(stats[2 * i].Text.rfind(name + "FiredCount: ", 0), 0u) << stats[2 * i].Text;
        EXPECT_EQ(stats[2 * i + 1].Text.rfind(name + "Running ", 0), 0u) << stats[2 * i + 1].Text;
    }
}
