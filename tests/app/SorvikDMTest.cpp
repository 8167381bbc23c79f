// The data module: what each open reads, what the receivers' messages show,
// the auto-reply, the status bar's time connected and the reconnect check.
#include <gtest/gtest.h>

#include <QTimer>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "../QtTestApp.h"
#include "AppFixture.h"

#include <QMessageBox>

#include "connect/LogTerm.h"

using namespace sorvik;
using sorvik::testing::EndsWith;
using sorvik::testing::TAppFixture;

namespace {

TEST(ConnectedTime, EachPieceIsLeftOutWhenItsNumberIsZero)
{
    constexpr double Second = 1.0 / 86400;
    const struct {
        double Days;
        const char* Shown;
    } cases[] = {
        {0.4 * Second, ""},
        {59 * Second, "59 s"},
        {3600 * Second, "1 h "},
        {61 * Second, "1 min 1 s"},
        {1 + 3661 * Second, "1 d 1 h 1 min 1 s"},
        {1 + 5 * Second, "1 d 5 s"},
        {2.0, "2 d "},
        {23 * 3600 * Second + 59 * 60 * Second + 59.9996 * Second, "23 h 59 min 59 s"},
        {-5 * Second, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatConnectedTime(c.Days), c.Shown) << c.Days;
}

TEST(ConnectedTime, ReceiveModeNamesAndAModeOutsideThem)
{
    EXPECT_EQ(ReceiveModeName(0), "manual");
    EXPECT_EQ(ReceiveModeName(1), "pull");
    EXPECT_EQ(ReceiveModeName(2), "push");
    EXPECT_EQ(ReceiveModeName(7), "7");
}

class SorvikDM : public TAppFixture {};

// An account the gateway would refuse every call of is refused at Connect,
// before a store is made for it.
TEST_F(SorvikDM, AnEmptyAccountIsRefusedAtConnect)
{
    WriteSettings("[VM_WS-Client]\nStoreFile=" + (Dir / "store.db") + "\n[VM_WS]\nBA_ID= \n");
    StartApp();
    Click(Form->ConnectButton);
    Settle();
    EXPECT_FALSE(DM->SorvikClient()->Active());
    EXPECT_GE(LineIndex(SEmptyBaId), 0) << Dump();
    EXPECT_GE(LineIndex("Failed"), 0) << Dump();
    EXPECT_FALSE(std::filesystem::exists(Dir / "store.db"));
    EXPECT_TRUE(Form->ConnectButton->isEnabled());
    EXPECT_TRUE(Errors.empty()) << Dump();
}

TEST_F(SorvikDM, ASettingsFileWithOnlyTheAccountOpensInManualModeWithDefaults)
{
    WriteSettings("[VM_WS]\nBA_ID=AB\nGATEWAY_URL=" + Sim->BaseURL() + "\n");
    StartApp();
    EXPECT_FALSE(DM->Timer1()->isActive());
    EXPECT_TRUE(DM->Timer2()->isActive());
    Connect();
    EXPECT_EQ(DM->SorvikClient()->ReceiverTimeout(), 15000u);
    EXPECT_EQ(DM->Logger()->LogFile(), "NUL");
    EXPECT_EQ(DM->HTTPLogger()->LogFile(), "NUL");
    EXPECT_EQ(DM->SorvikClient()->Params().size(), 2u);
    EXPECT_EQ(DM->ReconnectTimeout(), 60);
    EXPECT_TRUE(DM->Timer1()->isActive());
    const int connecting = LineIndex("Connecting as BA-ID: \"AB\"");
    const int connected = LineIndex("Connected: receive mode: \"manual\"");
    EXPECT_GE(connecting, 0) << Dump();
    EXPECT_GT(connected, connecting) << Dump();
}

TEST_F(SorvikDM, OpensAndClosesInTurnKeepTimer1AndTheLogInStep)
{
    WriteSettings(SimSettings(0, "LogFile.MaxSize=4096\nLogFile.RotateCount=65539\n"));
    StartApp();
    for (int round = 0; round < 2; ++round) {
        Connect();
        EXPECT_TRUE(DM->Timer1()->isActive());
        Click(Form->DisconnectButton);
        EXPECT_FALSE(DM->SorvikClient()->Active());
        EXPECT_FALSE(DM->Timer1()->isActive());
    }
    // Both loggers share the size limit; the rotate count keeps its low 16 bits.
    for (TFileTermLogger* logger : {DM->Logger(), DM->HTTPLogger()}) {
        EXPECT_EQ(logger->MaxFileSize(), 4096);
        EXPECT_EQ(logger->RotateCount(), 3);
    }
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round)
        expected.insert(expected.end(),
                        {"Connecting as BA-ID: \"AB\"", "Connected: receive mode: \"manual\"", "Disconnected"});
    const auto lines = GeneralLog();
    ASSERT_EQ(lines.size(), expected.size()) << Dump();
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(EndsWith(lines[i], expected[i])) << lines[i];
}

TEST_F(SorvikDM, TheStatusBarShowsTheAccountAndTheTimeConnected)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    DM->SetConnectedAt(DM->ConnectedAt() - (3600.0 + 2) / 86400);
    DM->Timer1Timer();
    EXPECT_EQ(Form->StatusPanel0->text().toStdString(), "AB");
    EXPECT_EQ(Form->StatusPanel1->text().toStdString(), "1 h 2 s");
    Click(Form->DisconnectButton);
    // The account stays after a close; the time connected ends with it.
    EXPECT_EQ(Form->StatusPanel0->text().toStdString(), "AB");
    EXPECT_EQ(Form->StatusPanel1->text().toStdString(), "");
}

// A received message is shown; with auto-reply on, a body equal to the
// keyword (ASCII letters in any case) is answered once, from the address it
// was sent to, to its sender.
TEST_F(SorvikDM, AutoReplyAnswersABodyEqualToTheKeyword)
{
    const struct {
        const char* Body;
        bool Enabled;
        bool Answered;
    } cases[] = {
        {"hello", true, true},
        {"HeLLo", true, true},
        {"hello there", true, false},
        {"hello", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        WriteSettings(SimSettings(1, "", "",
                                  std::string("AutoReply.Enebled=") + (c.Enabled ? "1" : "0") +
                                      "\nAutoReply.KeyWord=hello\nAutoReply.ReplyText=Hi back\n"));
        StartApp();
        EXPECT_EQ(Form->KeyWord->text().toStdString(), "HELLO");
        Sim->State().ResetCounters();
        const std::string id = EnqueueText(c.Body, "4917000", "AB77");
        Connect();
        ASSERT_TRUE(WaitForLine(std::string("\"") + c.Body + "\"")) << Dump();
        const int received = LineIndex(std::string("\"") + c.Body + "\"");
        EXPECT_NE(GeneralLog()[static_cast<std::size_t>(received)].find("Received: Id:\"" + id +
                                                                        "\" OA:\"4917000\" DA:\"AB77\" DCS:$"),
                  std::string::npos)
            << Dump();
        ASSERT_TRUE(WaitFor([&] { return Sim->State().Pending(kAccount) == 0; })) << Dump();
        // The reply follows the confirmation: wait for it (or give it time
        // to show that none comes) before the close would break it.
        if (c.Answered)
            EXPECT_TRUE(WaitFor([&] { return Sim->State().Counters().SendSms >= 1; })) << Dump();
        else
            EXPECT_FALSE(
                WaitFor([&] { return LineIndex("Auto-reply: \"Hi back\"") >= 0; }, std::chrono::milliseconds(300)));
        Click(Form->DisconnectButton);
        if (c.Answered) {
            EXPECT_GT(LineIndex("Auto-reply: \"Hi back\""), received) << Dump();
            const auto sent = Requests("sendSms");
            ASSERT_EQ(sent.size(), 1u) << Dump();
            EXPECT_NE(sent[0].Summary.find("to=4917000 from=AB77 text=Hi back"), std::string::npos) << sent[0].Summary;
            EXPECT_NE(sent[0].Summary.find("intruder=true"), std::string::npos) << sent[0].Summary;
        } else {
            EXPECT_EQ(LineIndex("Auto-reply: \"Hi back\""), -1) << Dump();
            EXPECT_TRUE(Requests("sendSms").empty());
        }
        Form.reset();
        DM.reset();
    }
}

TEST_F(SorvikDM, BinaryMessagesAndReportsAreShown)
{
    WriteSettings(SimSettings(1));
    StartApp();
    sim::TQueuedItem binary;
    binary.Kind = sim::TItemKind::Binary;
    binary.FromNumber = "111";
    binary.ToNumber = "AB2";
    binary.Data = std::string("\x01\xAB", 2);
    Sim->State().Enqueue(kAccount, binary);
    sim::TQueuedItem delivered;
    delivered.Kind = sim::TItemKind::Report;
    delivered.RefMsgID = "M-1";
    Sim->State().Enqueue(kAccount, delivered);
    sim::TQueuedItem failed = delivered;
    failed.RefMsgID = "M-2";
    failed.Type = "FAILURE";
    failed.Code = "EDEL_FAILED";
    Sim->State().Enqueue(kAccount, failed);
    Connect();
    ASSERT_TRUE(WaitFor([&] { return Sim->State().Pending(kAccount) == 0; })) << Dump();
    ASSERT_TRUE(WaitForLine("Id:\"M-1\" \"delivered\"")) << Dump();
    Click(Form->DisconnectButton);

    const auto lines = GeneralLog();
    const std::string binaryLine = lines.at(static_cast<std::size_t>(LineIndex("\"01AB\"")));
    EXPECT_NE(binaryLine.find("OA:\"111\" DA:\"AB2\" DCS:$"), std::string::npos) << binaryLine;
    EXPECT_NE(binaryLine.find(" PID:$00 UDHI:0 Stamp:\""), std::string::npos) << binaryLine;
    EXPECT_GE(LineIndex("Status: \"ISUC_DELIVERED\" Id:\"M-1\" \"delivered\""), 0) << Dump();
    // A failed report is shown too, as the command line prints it.
    EXPECT_GE(LineIndex("Status (FAILURE): \"EDEL_FAILED\" Id:\"M-2\" \"delivered\""), 0) << Dump();
}

// The auto-reply's failure: a transport error logs only "Failed", a refusal
// its message and then "Failed".
TEST_F(SorvikDM, AFailedAutoReplyIsLoggedAndGoesNoFurther)
{
    const struct {
        sim::TFaultKind Fault;
        bool MessageLogged;
    } cases[] = {{sim::TFaultKind::Reset, false}, {sim::TFaultKind::NotSuccess, true}};
    for (const auto& c : cases) {
        WriteSettings(
            SimSettings(1, "", "", "AutoReply.Enebled=1\nAutoReply.KeyWord=PING\nAutoReply.ReplyText=pong\n"));
        StartApp();
        sim::TAccountSettings faults;
        faults.Faults.push_back({c.Fault, 1.0, "sendSms", 0});
        Sim->State().SetAccountSettings(kAccount, faults);
        EnqueueText("ping");
        Connect();
        ASSERT_TRUE(WaitForLine("Failed")) << Dump();
        const int failed = LineIndex("Failed");
        const int reply = LineIndex("Auto-reply: \"pong\"");
        ASSERT_GE(reply, 0);
        EXPECT_EQ(failed - reply, c.MessageLogged ? 2 : 1) << Dump();
        EXPECT_TRUE(Errors.empty());
        Click(Form->DisconnectButton);
        Form.reset();
        DM.reset();
    }
}

// Disconnecting while the queue thread is sending an auto-reply: the close
// breaks the call and waits for it; nothing is used after it is released.
TEST_F(SorvikDM, DisconnectWhileAnAutoReplyIsSent)
{
    WriteSettings(SimSettings(1, "", "", "AutoReply.Enebled=1\nAutoReply.KeyWord=PING\nAutoReply.ReplyText=pong\n"));
    StartApp();
    sim::TAccountSettings slow;
    slow.Faults.push_back({sim::TFaultKind::Timeout, 1.0, "sendSms", 5000});
    Sim->State().SetAccountSettings(kAccount, slow);
    for (int round = 0; round < 3; ++round) {
        EnqueueText("ping");
        Connect();
        ASSERT_TRUE(WaitForLine("Auto-reply: \"pong\"")) << Dump();
        ASSERT_TRUE(WaitFor([&] { return Sim->State().Counters().SendSms > static_cast<unsigned>(round); }));
        const auto before = std::chrono::steady_clock::now();
        Click(Form->DisconnectButton);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
        EXPECT_FALSE(DM->SorvikClient()->Active());
    }
    // The window goes first, as at the program's end; the module's own
    // close then finds the client closed.
    Form.reset();
    DM.reset();
}

TEST_F(SorvikDM, AnArmedReconnectReopensAfterTheDelayAndConnectCancelsIt)
{
    WriteSettings(SimSettings(0, "ReconnectTimeout=0\n"));
    StartApp();
    Connect();
    Click(Form->DisconnectButton);
    DM->ArmReconnect();
    EXPECT_TRUE(DM->ReconnectPending());
    EXPECT_EQ(Form->StatusPanel2->text().toStdString(), "Reconnect in 0 s");
    ASSERT_TRUE(WaitFor([&] { return DM->SorvikClient()->Active() && !Form->JobRunning(); })) << Dump();
    EXPECT_FALSE(DM->ReconnectPending());
    EXPECT_EQ(Form->StatusPanel2->text().toStdString(), "");
    EXPECT_EQ(CountLines("Connected: receive mode: \"manual\""), 2);

    // A longer delay: pending on the status bar until Connect cancels it.
    Click(Form->DisconnectButton);
    WriteSettings(SimSettings(0, "ReconnectTimeout=30\n"));
    Connect();
    Click(Form->DisconnectButton);
    DM->ArmReconnect();
    EXPECT_EQ(Form->StatusPanel2->text().toStdString(), "Reconnect in 30 s");
    Connect();
    EXPECT_FALSE(DM->ReconnectPending());
}

// Push mode end to end: the simulator pushes, the listener delivers, the
// window shows the message, answers the keyword and shows the notices in
// one box with a count.
TEST_F(SorvikDM, APushedMessageIsShownAndAnswered)
{
    WriteSettings(SimSettings(2, "", "PUSH_PORT=127.0.0.1:0\nPUSH_ALLOW=127.0.0.1\n",
                              "AutoReply.Enebled=1\nAutoReply.KeyWord=HELLO\nAutoReply.ReplyText=Hi back\n"));
    StartApp();
    Connect();
    EXPECT_GE(LineIndex("Connected: receive mode: \"push\""), 0) << Dump();
    const std::uint16_t port = DM->SorvikClient()->PushPort();
    ASSERT_NE(port, 0);
    EnqueueText("hello", "4917000", "AB5");
    Sim->SetPushTarget(kAccount, "http://127.0.0.1:" + std::to_string(port) + "/soap/PushPPGw");
    ASSERT_TRUE(WaitFor([&] { return Sim->State().Counters().SendSms == 1; })) << Dump();
    EXPECT_GE(LineIndex("Auto-reply: \"Hi back\""), 0) << Dump();
    EXPECT_NE(Requests("sendSms").at(0).Summary.find("to=4917000 from=AB5 text=Hi back"), std::string::npos);
    ASSERT_TRUE(WaitForLine("Push: INVOKED send")) << Dump();
    Sim->SetPushTarget(kAccount, "");
    Click(Form->DisconnectButton);
}

// A push port that another program holds fails the open, names the port,
// and arms the reconnect, which opens once the port is free.
TEST_F(SorvikDM, ABusyPushPortIsRetriedAfterTheDelay)
{
    // Another program's listener on a port of the system's choice.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    WriteSettings(SimSettings(2, "ReconnectTimeout=0\n", "PUSH_PORT=127.0.0.1:" + std::to_string(port) + "\n"));
    StartApp();
    Click(Form->ConnectButton);
    Settle();
    EXPECT_FALSE(DM->SorvikClient()->Active());
    EXPECT_GE(CountContaining("Cannot listen on port " + std::to_string(port)), 1) << Dump();
    EXPECT_GE(LineIndex("Failed"), 0);
    EXPECT_TRUE(DM->ReconnectPending());
    ::close(holder);
    ASSERT_TRUE(WaitFor([&] { return DM->SorvikClient()->Active() && !Form->JobRunning(); })) << Dump();
    EXPECT_FALSE(DM->ReconnectPending());
    Click(Form->DisconnectButton);
}

// A gateway that does not answer: Connect opens (the receivers and the
// reconnect go on by themselves) but says so at once with the reason, and
// the status bar shows since when; in pull mode the receivers tell when it
// answers again.
TEST_F(SorvikDM, ConnectToAStoppedGatewaySaysWhyAndTheStatusBarShowsTheHealth)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const std::uint16_t port = Sim->Port();
        WriteSettings(SimSettings(mode));
        StartApp();
        Sim->Stop();
        const auto before = std::chrono::steady_clock::now();
        Connect();
        ASSERT_TRUE(WaitFor([&] { return CountContaining("Gateway unreachable: ") > 0; })) << Dump();
        // Well within the request timeout of 10 s: a refused connection is known at once.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        EXPECT_EQ(CountContaining("Gateway unreachable: "), 1) << Dump();
        EXPECT_EQ(Form->StatusPanel1->text().toStdString().rfind("gateway unreachable since ", 0), 0u)
            << Form->StatusPanel1->text().toStdString();
        EXPECT_TRUE(DM->GatewayUnreachable());

        sim::TGatewaySim::TOptions options;
        options.Port = port;
        options.Config.ReceiveHold = std::chrono::milliseconds(50);
        Sim = std::make_unique<sim::TGatewaySim>(options);
        Sim->Start();
        if (mode == 1) {
            ASSERT_TRUE(WaitForLine(SGatewayReachable)) << Dump();
        } else {
            Click(Form->Button4);
            Settle();
            EXPECT_GE(LineIndex(SGatewayReachable), 0) << Dump();
        }
        DM->Timer1Timer();
        EXPECT_EQ(Form->StatusPanel1->text().toStdString().find("unreachable"), std::string::npos);
        EXPECT_EQ(CountContaining("Gateway unreachable: "), 1) << Dump();
        Click(Form->DisconnectButton);
        Form.reset();
        DM.reset();
        AuxProjFinalize();
    }
}

TEST_F(SorvikDM, TheErrorHeaderIsPutOnlyBeforeErrorTexts)
{
    WriteSettings("");
    StartApp();
    std::string error = "bad";
    DM->SorvikClientFormatLog(3, error);
    EXPECT_EQ(error.rfind("ERROR @ ", 0), 0u);
    EXPECT_TRUE(EndsWith(error, ":\r\nbad")) << error;
    std::string info = "fine";
    DM->SorvikClientFormatLog(1, info);
    EXPECT_EQ(info, "fine");
}

}  // namespace
