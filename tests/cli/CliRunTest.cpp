// sorvik-cli end to end against the gateway simulator, in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CliFixture.h"

using namespace sorvik;
using namespace sorvik::cli;

TEST_F(CliRun, ListenInPushModePrintsPushedMessagesAndNotices)
{
    const std::uint16_t port = FreePort();
    // The messages are queued before a push target is set, so they wait in the simulator until the
    // listener has its port open.
    for (const char* text : {"one", "two", "three"}) {
        sim::TQueuedItem item;
        item.FromNumber = "4917";
        item.ToNumber = "CLI1";
        item.Text = text;
        Sim->State().Enqueue("CLI", item);
    }
    // The simulator tries again every 20 ms until the listener is up.
    Sim->SetPushTarget("CLI", "http://127.0.0.1:" + std::to_string(port) + "/soap/PushPPGw",
                       std::chrono::milliseconds(20));
    // The run ends at the third message because of --max 3; the 60 seconds only bound a run in
    // which a push never comes.
    EXPECT_EQ(Run({"listen", "--param", "RECEIVE_MODE=2", "--param", "PUSH_PORT=127.0.0.1:" + std::to_string(port),
                   "--param", "PUSH_ALLOW=127.0.0.1", "--max", "3", "--seconds", "60"}),
              ecSuccess)
        << Err.str() << Out.str();
    Sim->SetPushTarget("CLI", "");
    const std::string out = Out.str();
    EXPECT_NE(out.find("Listening for pushes on port " + std::to_string(port) + "\n"), std::string::npos) << out;
    for (const char* text : {"one", "two", "three"})
        EXPECT_NE(out.find(std::string("\"") + text + "\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Notice: INVOKED send\n"), std::string::npos) << out;
    EXPECT_EQ(Sim->State().Counters().Receive, 0u);  // nothing was polled
}

TEST_F(CliRun, PingSendAndListenUntilTheReport)
{
    EXPECT_EQ(Run({"ping"}), ecSuccess) << Err.str();
    EXPECT_EQ(Out.str(), "Ping: OK\n");

    const std::string log = (Dir / "general.log").string();
    const std::string httpLog = (Dir / "http.log").string();
    EXPECT_EQ(Run({"--log", log, "--http-log", httpLog, "send", "--to", "4917", "--from", "5", "--text", "hi",
                   "--count", "3"}),
              ecSuccess)
        << Err.str();
    // Each copy prints its own line. The loop counts the lines that carry an id and keeps the id
    // of the last one for the listen below.
    std::istringstream lines(Out.str());
    std::string line, last;
    int sent = 0;
    while (std::getline(lines, line))
        if (line.rfind("Sent: Id:\"", 0) == 0) {
            ++sent;
            // The prefix Sent: Id:" is 10 characters long and the closing quote is one more, so 11
            // come off the length. For an id abc the line has 14 characters and substr(10, 3)
            // gives abc. This holds only while the id ends the line, as it does for a single
            // number; with several numbers the line goes on with the number.
            last = line.substr(10, line.size() - 11);
        }
    EXPECT_EQ(sent, 3);
    // The gateway's own count must agree with the printed lines, so a line printed without a call
    // would show up here.
    EXPECT_EQ(Sim->State().Counters().Send, 3u);
    EXPECT_GT(std::filesystem::file_size(httpLog), 0u);
    EXPECT_GT(std::filesystem::file_size(log), 0u);

    // Waiting for the report on the last copy lets the listen end by itself; the 60 seconds are
    // only the upper bound.
    EXPECT_EQ(Run({"listen", "--until-report", last, "--seconds", "60"}), ecSuccess) << Err.str();
    EXPECT_NE(Out.str().find("Status: \"ISUC_DELIVERED\" Id:\"" + last + "\""), std::string::npos) << Out.str();
    EXPECT_NE(Out.str().find("HTTP_RECEIVE_1: FiredCount: "), std::string::npos) << Out.str();
}

TEST_F(CliRun, ReceivePrintsAMessageAndExitCodesTellFailuresApart)
{
    sim::TQueuedItem item;
    item.Kind = sim::TItemKind::Binary;
    item.Data = std::string("\x01\xAB", 2);
    // Two raw bytes, which the command must print as the hex digits 01AB since they are not
    // readable text.
    Sim->State().Enqueue("CLI", item);
    EXPECT_EQ(Run({"receive"}), ecSuccess) << Err.str();
    EXPECT_NE(Out.str().find("DCS:$F5 PID:$00 UDHI:0"), std::string::npos) << Out.str();
    EXPECT_NE(Out.str().find("\"01AB\""), std::string::npos) << Out.str();

    sim::TAccountSettings refuse;
    refuse.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "", 0});
    // From here on the test walks through the kinds of failure: an answer that refuses, no answer
    // at all, and a command line that is incomplete. Each must give a different exit code.
    Sim->State().SetAccountSettings("CLI", refuse);
    EXPECT_EQ(Run({"ping"}), ecRefused);
    EXPECT_EQ(Err.str(), "sorvik-cli: the gateway refused: Simulated refusal\n");

    // The refusing fault set above is still in place, yet the result must now be a transport
    // failure, because no answer comes back to be read as a refusal.
    Sim->SetRefusing(true);
    EXPECT_EQ(Run({"send", "--to", "1", "--text", "x"}), ecTransport);
    EXPECT_EQ(Err.str().rfind("sorvik-cli: transport failure: ", 0), 0u) << Err.str();

    // The option stands without its value, so the command fails on its arguments before the
    // gateway matters.
    EXPECT_EQ(Run({"send", "--to"}), ecUsage);
}

TEST_F(CliRun, SettingsSwitchChoosesTheFileAsTheWindowDoes)
{
    // A second settings file whose gateway nobody answers on.
    const std::string good = (Dir / "cli.ini").string();
    const std::string dead = (Dir / "dead.ini").string();
    // Nothing is expected to listen on port 1 of the local machine, so a ping that succeeds proves
    // the good file was chosen.
    std::ofstream(dead) << "[VM_WS]\nBA_ID=CLI\nGATEWAY_URL=http://127.0.0.1:1\n";
    const std::vector<std::string> cases[] = {
        {"-I:" + good, "-I:" + dead, "ping"},        // the first one wins
        {"-I:", "--settings", good, "ping"},         // an empty name chooses nothing
        {"--settings", dead, "/i:" + good, "ping"},  // the switch wins over --settings
    };
    // Each case names the good file in the place that should win. Picking the dead file would turn
    // the exit code into a transport failure.
    for (const auto& args : cases) {
        EXPECT_EQ(RunBare(args), ecSuccess) << testing::PrintToString(args) << Err.str();
        EXPECT_EQ(Out.str(), "Ping: OK\n");
    }
}

TEST_F(CliRun, VersionAndBlankNumber)
{
    EXPECT_EQ(RunBare({"--version"}), ecSuccess);
    EXPECT_EQ(Out.str(), std::string("sorvik-cli ") + SORVIK_EXPECTED_VERSION + "\n");

    // A number made only of a blank is an argument error with its own message, found before any
    // call is made.
    EXPECT_EQ(Run({"send", "--to", " ", "--text", "x"}), ecUsage);
    EXPECT_EQ(Err.str(), "sorvik-cli: Phone number is empty\n");
    EXPECT_EQ(Sim->State().Counters().Send, 0u);
}

TEST_F(CliRun, InterruptBreaksTheCallInFlight)
{
    // The gateway holds every answer far longer than the test waits.
    sim::TAccountSettings slow;
    // An uninterrupted call would take 8 seconds, well over the 3 seconds allowed below, so a
    // command that waits for its answer cannot pass.
    slow.LatencyMs = 8000;
    Sim->State().SetAccountSettings("CLI", slow);
    const std::vector<std::string> commands[] = {{"ping"},
                                                 {"send", "--to", "1", "--text", "x", "--count", "5"},
                                                 {"send", "--to", "1", "--to", "2", "--text", "x"},
                                                 {"receive"},
                                                 {"check"}};
    for (const auto& command : commands) {
        // The simulator's counter runs on across the commands, so only the difference belongs to
        // this one.
        const auto sentBefore = Sim->State().Counters().Send;
        // A fresh flag for each command; the interrupter thread sets it while Run is reading it,
        // hence the atomic.
        std::atomic<bool> interrupted{false};
        std::thread interrupter([&] {
            // The pause gives the command time to get into its call, so that the break hits a wait
            // and not the start-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            interrupted = true;  // as the signal handler does
        });
        const auto start = std::chrono::steady_clock::now();
        const int code = Run(command, &interrupted);
        const auto took = std::chrono::steady_clock::now() - start;
        // The thread holds a reference to the flag and must end before the flag goes out of scope;
        // a thread object destroyed while still joinable would end the whole process.
        interrupter.join();
        EXPECT_EQ(code, ecOther) << command[0] << ": " << Err.str();
        EXPECT_EQ(Err.str(), "sorvik-cli: interrupted\n") << command[0];
        EXPECT_LT(took, std::chrono::seconds(3)) << command[0];
        // One send may have reached the gateway before the break. For the commands with several
        // copies or numbers, a second one would mean that the loop went on after the interrupt.
        EXPECT_LE(Sim->State().Counters().Send - sentBefore, 1u) << command[0];  // no copy after the break
    }
}

TEST_F(CliRun, ListenThatNeverReachedTheGatewayIsATransportFailure)
{
    Sim->SetRefusing(true);
    // The listen runs its full second without a single successful call. It must then report
    // failure instead of the success of a listen that merely heard nothing, and still print its
    // counters.
    EXPECT_EQ(Run({"listen", "--seconds", "1"}), ecTransport) << Out.str();
    EXPECT_EQ(Err.str(), "sorvik-cli: transport failure: no call reached the gateway\n");
    EXPECT_NE(Out.str().find("HTTP_RECEIVE_1: FiredCount: "), std::string::npos) << Out.str();
}
