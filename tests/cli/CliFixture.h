// sorvik-cli run in-process against the gateway simulator on loopback, with a
// settings file of its own in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "CliRun.h"

// A loopback port that the system chose and that is free again.
inline std::uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value initialisation leaves sin_port at 0, which tells bind to pick an unused port;
    // getsockname then writes the chosen one back into this struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The lines of a text.
inline std::vector<std::string> Lines(const std::string& aText)
{
    // A closing newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives
    // none, so the size can be compared with a number of printed rows.
    std::vector<std::string> lines;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class CliRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        sorvik::sim::TGatewaySim::TOptions options;
        options.Config.ReceiveHold = std::chrono::milliseconds(50);
        Sim = std::make_unique<sorvik::sim::TGatewaySim>(options);
        Sim->Start();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folder.
        Dir = std::filesystem::temp_directory_path() /
              ("sorvik-cli-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
        std::filesystem::create_directories(Dir);
        // The stream is local to SetUp, so the file is flushed and closed before the test body
        // makes its first Run.
        std::ofstream ini(Dir / "cli.ini");
        ini << "[VM_WS-Client]\nReceiverTimeout=1\n\n[VM_WS]\nBA_ID=CLI\nGATEWAY_URL=" << Sim->BaseURL()
            << "\nPULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n";
    }
    void TearDown() override
    {
        Sim.reset();
        std::filesystem::remove_all(Dir);
    }
    int Run(std::vector<std::string> aArgs, const std::atomic<bool>* aInterrupted = nullptr, bool aTerminal = false)
    {
        // Put in front here, before RunBare puts the program name in front of it: {"history"}
        // becomes sorvik-cli, -I:<Dir>/cli.ini, history.
        aArgs.insert(aArgs.begin(), "-I:" + (Dir / "cli.ini").string());
        return RunBare(std::move(aArgs), aInterrupted, aTerminal);
    }
    // Without the fixture's settings switch.
    int RunBare(std::vector<std::string> aArgs, const std::atomic<bool>* aInterrupted = nullptr, bool aTerminal = false)
    {
        aArgs.insert(aArgs.begin(), "sorvik-cli");
        // Out and Err hold the latest run only, so a test has to copy what it still needs before
        // it calls Run again.
        Out.str("");
        Err.str("");
        return sorvik::cli::RunCli(aArgs, Out, Err, aInterrupted, aTerminal);
    }
    // A file in the test's folder with this content; its path.
    std::string WriteFile(const std::string& aName, const std::string& aContent)
    {
        const std::filesystem::path path = Dir / aName;
        // The temporary stream closes at the end of this statement, so the content is on disk when
        // the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << aContent;
        return path.string();
    }

    std::unique_ptr<sorvik::sim::TGatewaySim> Sim;
    std::filesystem::path Dir;
    std::ostringstream Out, Err;
};
