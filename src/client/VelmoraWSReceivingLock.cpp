/*
 * Guards a store with a non-blocking flock on a file beside it, kept for as long as the descriptor
 * stays open. The process id in the file only serves the error message.
 */
#include "client/VelmoraWSReceivingLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connect/TextHelpers.h"
#include "store/StoreError.h"

namespace sorvik {

namespace {

// The holder's process id as it wrote it; 0 when it cannot be read.
int ReadHolder(int aFd)
{
    // One byte is kept back, so the text always ends in a zero for atoi: "4711" and a line feed
    // give 4711.
    char text[32] = {};
    const ssize_t n = pread(aFd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    return std::atoi(text);
}

}  // namespace

TVelmoraWSReceivingLock::~TVelmoraWSReceivingLock()
{
    Release();
}

void TVelmoraWSReceivingLock::Take(const std::string& aStoreFile)
{
    // Going on would release the lock for a moment, in which another process could take it.
    if (FFd >= 0 && FStoreFile == aStoreFile)
        return;
    Release();
    const std::string lockFile = LockFileOf(aStoreFile);
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw EStoreError(aStoreFile, FormatText(SStoreLockFailed, {lockFile, std::string(std::strerror(errno))}));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, as ReadHolder and close may change errno.
        const int error = errno;
        const int holder = ReadHolder(fd);
        close(fd);
        if (error == EWOULDBLOCK)
            throw EStoreError(aStoreFile, FormatText(SStoreHeldBy, {holder}));
        throw EStoreError(aStoreFile, FormatText(SStoreLockFailed, {lockFile, std::string(std::strerror(error))}));
    }
    // Written only once the lock is held, so a refused process never overwrites the holder's id.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the holder's id is not told.
    }
    FFd = fd;
    FStoreFile = aStoreFile;
}

void TVelmoraWSReceivingLock::Release()
{
    if (FFd < 0)
        return;
    close(FFd);  // ends the lock
    FFd = -1;
    FStoreFile.clear();
}

}  // namespace sorvik
