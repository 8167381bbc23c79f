// Tells systemd how the service stands (READY=1, WATCHDOG=1, STOPPING=1),
// only when it was started with a notification socket (NOTIFY_SOCKET).
#pragma once

#include <chrono>
#include <string>

namespace sorvik::daemon {

class TNotify {
public:
    TNotify();
    bool Enabled() const { return FEnabled; }
    // How often to say WATCHDOG=1: half the watchdog's time, or zero when
    // no watchdog watches.
    std::chrono::milliseconds WatchdogInterval() const { return FWatchdog; }
    void Ready(const std::string& aStatus);
    void Alive();
    void Stopping();
    void Status(const std::string& aStatus);

private:
    void Send(const std::string& aState);
    bool FEnabled = false;
    std::chrono::milliseconds FWatchdog{0};
};

}  // namespace sorvik::daemon
