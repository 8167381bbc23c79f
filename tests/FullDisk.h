// Makes every write to a regular file past its current end fail with EFBIG,
// as a full disk does, for as long as it lives. Pipes and sockets are not
// affected, so the test's own output and loopback traffic go on.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace sorvik::testing {

class TFullDisk {
public:
    TFullDisk()
    {
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        rlimit limit = FOld;
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~TFullDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }
    TFullDisk(const TFullDisk&) = delete;
    TFullDisk& operator=(const TFullDisk&) = delete;

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = nullptr;
};

}  // namespace sorvik::testing
