// sorvik-cli end to end against the gateway simulator, in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "CliRun.h"

using namespace sorvik;
using namespace sorvik::cli;

namespace {

class CliRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::TGatewaySim::TOptions options;
        options.Config.ReceiveHold = std::chrono::milliseconds(50);
        Sim = std::make_unique<sim::TGatewaySim>(options);
        Sim->Start();
        Dir = std::filesystem::temp_directory_path() /
              ("sorvik-cli-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Dir);
        std::ofstream ini(Dir / "cli.ini");
        ini << "[VM_WS-Client]\nReceiverTimeout=1\n\n[VM_WS]\nBA_ID=CLI\nGATEWAY_URL=" << Sim->BaseURL()
            << "\nPULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n";
    }
    void TearDown() override
    {
        Sim.reset();
        std::filesystem::remove_all(Dir);
    }
    int Run(std::vector<std::string> aArgs)
    {
        aArgs.insert(aArgs.begin(), {"sorvik-cli", "-I:" + (Dir / "cli.ini").string()});
        Out.str("");
        Err.str("");
        return RunCli(aArgs, Out, Err);
    }

    std::unique_ptr<sim::TGatewaySim> Sim;
    std::filesystem::path Dir;
    std::ostringstream Out, Err;
};

}  // namespace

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
    std::istringstream lines(Out.str());
    std::string line, last;
    int sent = 0;
    while (std::getline(lines, line))
        if (line.rfind("Sent: Id:\"", 0) == 0) {
            ++sent;
            last = line.substr(10, line.size() - 11);
        }
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(Sim->State().Counters().Send, 3u);
    EXPECT_GT(std::filesystem::file_size(httpLog), 0u);
    EXPECT_GT(std::filesystem::file_size(log), 0u);

    EXPECT_EQ(Run({"listen", "--until-report", last, "--seconds", "60"}), ecSuccess) << Err.str();
    EXPECT_NE(Out.str().find("Status: \"ISUC_DELIVERED\" Id:\"" + last + "\""), std::string::npos) << Out.str();
    EXPECT_NE(Out.str().find("HTTP_RECEIVE_1: FiredCount: "), std::string::npos) << Out.str();
}

TEST_F(CliRun, ReceivePrintsAMessageAndExitCodesTellFailuresApart)
{
    sim::TQueuedItem item;
    item.Kind = sim::TItemKind::Binary;
    item.Data = std::string("\x01\xAB", 2);
    Sim->State().Enqueue("CLI", item);
    EXPECT_EQ(Run({"receive"}), ecSuccess) << Err.str();
    EXPECT_NE(Out.str().find("DCS:$F5 PID:$00 UDHI:0"), std::string::npos) << Out.str();
    EXPECT_NE(Out.str().find("\"01AB\""), std::string::npos) << Out.str();

    sim::TAccountSettings refuse;
    refuse.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "", 0});
    Sim->State().SetAccountSettings("CLI", refuse);
    EXPECT_EQ(Run({"ping"}), ecRefused);
    EXPECT_EQ(Err.str(), "sorvik-cli: the gateway refused: Simulated refusal\n");

    Sim->SetRefusing(true);
    EXPECT_EQ(Run({"send", "--to", "1", "--text", "x"}), ecTransport);
    EXPECT_EQ(Err.str().rfind("sorvik-cli: transport failure: ", 0), 0u) << Err.str();

    EXPECT_EQ(Run({"send", "--to"}), ecUsage);
}
