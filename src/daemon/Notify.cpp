/*
 * Passes service state to systemd as text through sd_notify. The constructor reads the environment
 * once, and Send drops every message when NOTIFY_SOCKET is unset or empty.
 */
#include "daemon/Notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace sorvik::daemon {

TNotify::TNotify()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    FEnabled = socket && *socket;
    if (!FEnabled)
        return;
    std::uint64_t usec = 0;
    // Microseconds to half as many milliseconds: 30000000 / 2000 gives 15000.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        FWatchdog = std::chrono::milliseconds(usec / 2000);
}

void TNotify::Send(const std::string& aState)
{
    if (FEnabled)
        sd_notify(0, aState.c_str());
}

void TNotify::Ready(const std::string& aStatus)
{
    Send("READY=1\nSTATUS=" + aStatus);
}

void TNotify::Alive()
{
    Send("WATCHDOG=1");
}

void TNotify::Stopping()
{
    Send("STOPPING=1");
}

void TNotify::Status(const std::string& aStatus)
{
    Send("STATUS=" + aStatus);
}

}  // namespace sorvik::daemon
