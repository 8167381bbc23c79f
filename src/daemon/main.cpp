// sorvikd: the service without a window.
#include <iostream>

#include "connect/Exceptions.h"
#include "daemon/Daemon.h"
#include "settings/CmdLine.h"

namespace {
void ReportUncaught(const std::exception& E)
{
    std::cerr << "<2>sorvikd: " << E.what() << "\n";
}
}  // namespace

int main(int argc, char** argv)
{
    sorvik::InitCmdLine(argc, argv);
    sorvik::SetUncaughtErrorHandler(&ReportUncaught);
    // The range stops before argv[argc], the null pointer that ends the array and could not become
    // a std::string; the program name stays as element 0.
    return sorvik::daemon::RunDaemon(std::vector<std::string>(argv, argv + argc), std::cout);
}
