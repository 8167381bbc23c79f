// The program: the settings module first, then the application object, the
// data module and the main window; at the end the same in reverse, the
// settings written back last.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "SorvikVersion.h"
#include "app/SingleInstance.h"
#include "app/dm_Sorvik.h"
#include "app/fm_Sorvik.h"
#include "settings/AuxProj.h"
#include "settings/CmdLine.h"

namespace {

constexpr const char* kUsage = R"(Usage: sorvik [-I:FILE] [Qt options]

The Velmora Sorvik window: connects to the SMS gateway web service with the
account of the settings file, submits text and binary messages (once or up
to 999 times), pings the gateway, receives messages and delivery reports,
answers by keyword, and logs all of it, the HTTP traffic included.

Options:
  -I:FILE    the settings file (also /I:FILE, in either case; the first one
             wins). Default: sorvik.ini beside the program when there is one,
             else $XDG_CONFIG_HOME/velmora-sorvik/sorvik.ini
             ($HOME/.config/velmora-sorvik/sorvik.ini when that is unset).
  --help     print this text and exit
  --version  print the version and exit
)";

// What the program does when asked about itself: answered here, before any
// settings file is read and before a display is needed.
enum class TInfoRequest { None, Help, Version };

TInfoRequest InfoRequest(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return TInfoRequest::Help;
        if (std::strcmp(argv[i], "--version") == 0)
            return TInfoRequest::Version;
    }
    return TInfoRequest::None;
}

// Whether Qt has a window system to open on: without one it would abort.
bool HasDisplay(int argc, char** argv)
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value)
            return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    return false;
}

constexpr const char* kNoDisplay =
    "sorvik: no display: neither DISPLAY nor WAYLAND_DISPLAY is set (sorvik-cli works without one)\n";

}  // namespace

int main(int argc, char** argv)
{
    switch (InfoRequest(argc, argv)) {
    case TInfoRequest::Help: std::fputs(kUsage, stdout); return 0;
    case TInfoRequest::Version: std::printf("sorvik %s\n", sorvik::SorvikVersion); return 0;
    case TInfoRequest::None: break;
    }
    if (!HasDisplay(argc, argv)) {
        std::fputs(kNoDisplay, stderr);
        return 1;
    }
    try {
        sorvik::InitCmdLine(argc, argv);
        sorvik::TAuxProjScope settings;
        QApplication app(argc, argv);
        QApplication::setApplicationName(QString::fromUtf8(sorvik::SAppTitle));
        QApplication::setApplicationDisplayName(QString::fromUtf8(sorvik::SAppTitle));
        QApplication::setApplicationVersion(QString::fromUtf8(sorvik::SorvikVersion));
        // One window per settings file: a second start brings the first
        // forward and ends.
        sorvik::TSingleInstance instance(sorvik::DefaultProjectIniName());
        if (!instance.Claim())
            return 0;
        int result = 0;
        {
            sorvik::TSorvikDM dm;
            sorvik::TSorvikForm form(dm);
            instance.OnRaise = [&form] {
                form.showNormal();
                form.raise();
                form.activateWindow();
            };
            form.show();
            result = QApplication::exec();
            instance.OnRaise = nullptr;
        }
        return result;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "sorvik: %s\n", E.what());
        return 1;
    }
}
