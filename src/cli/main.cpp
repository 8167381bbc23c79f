// sorvik-cli: the command-line front end over the client.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "CliRun.h"
#include "connect/Exceptions.h"
#include "settings/CmdLine.h"
#include "tapi/TAPICom.h"

namespace {
// The handler only stores this flag, since little else may be done inside a signal handler; the
// run reads it and ends in its own time.
std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int)
{
    gInterrupted.store(true);
}
void ReportUncaught(const std::exception& E)
{
    std::cerr << "sorvik-cli: " << E.what() << "\n";
}
}  // namespace

int main(int argc, char** argv)
{
    sorvik::InitCmdLine(argc, argv);
    sorvik::SetUncaughtErrorHandler(&ReportUncaught);
    sorvik::TTAPILineScope tapiLine("Velmora Sorvik");
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return sorvik::cli::RunCli(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr, &gInterrupted,
                               ::isatty(STDOUT_FILENO) == 1);
}
