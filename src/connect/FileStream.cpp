#include "connect/FileStream.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connect/Exceptions.h"

namespace sorvik {

namespace {

std::string OpenErrorText(const std::string& aFileName, const std::string& aReason)
{
    return "Cannot open file \"" + aFileName + "\". " + aReason;
}

}  // namespace

TFileStream::TFileStream() : std::ostream(nullptr)
{
    rdbuf(&FBuffer);
}

TFileStream::TFileStream(const std::string& aFileName, bool aDenyWrite) : TFileStream()
{
    Open(aFileName, aDenyWrite);
}

TFileStream::~TFileStream()
{
    // FBuffer is a member and dies before the ostream base does, so the base must let go of it
    // first.
    rdbuf(nullptr);
    Close();
}

void TFileStream::Open(const std::string& aFileName, bool aDenyWrite)
{
    Close();
    if (!good())
        clear();
    const bool trusted = FKnownRegular && FTrustedOpens < TrustedReopens && aFileName == FFileName;
    FKnownRegular = false;
    if (!trusted)
        FFileName = aFileName;
    // A log holds what was sent and received: a file made here is its
    // user's alone, whatever the umask. One that exists keeps its mode.
    const int fd = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EConnectError(OpenErrorText(aFileName, std::strerror(errno)));
    auto isRegular = [&](bool& aRegular) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            throw EConnectError(OpenErrorText(aFileName, std::strerror(err)));
        }
        aRegular = S_ISREG(st.st_mode);
    };
    bool regular = true;
    if (!trusted)
        isRegular(regular);
    if (aDenyWrite && regular) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        int err = rc != 0 ? errno : 0;
        // Taken on trust, the name may have become a device since, which
        // another logger holds open as well.
        if (rc != 0 && err == EWOULDBLOCK && trusted) {
            isRegular(regular);
            if (!regular)
                rc = 0;
        }
        if (rc != 0) {
            ::close(fd);
            throw EConnectError(OpenErrorText(
                aFileName, err == EWOULDBLOCK ? "The file is being written by another process" : std::strerror(err)));
        }
    }
    FFd = fd;
    FRegular = regular;
    FKnownRegular = regular;
    FTrustedOpens = trusted ? FTrustedOpens + 1 : 0;
    FBuffer.SetFd(fd);
}

void TFileStream::Close() noexcept
{
    if (FFd < 0)
        return;
    // Detached before the close, since the system may reuse the descriptor number and a late write
    // would then land in another file.
    FBuffer.SetFd(-1);
    ::close(FFd);  // releases the lock with the descriptor
    FFd = -1;
    FRegular = false;
}

std::int64_t TFileStream::RegularSize()
{
    struct stat st {};
    if (::fstat(FFd, &st) != 0)
        throw EConnectError("Cannot read the size of file \"" + FFileName + "\". " + std::strerror(errno));
    FRegular = S_ISREG(st.st_mode);
    FKnownRegular = FRegular;
    FTrustedOpens = 0;
    return FRegular ? static_cast<std::int64_t>(st.st_size) : -1;
}

int TFileStream::PermissionBits() const
{
    struct stat st {};
    if (FFd < 0 || ::fstat(FFd, &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool TFileStream::SetPermissionBits(int aBits)
{
    return FFd >= 0 && ::fchmod(FFd, static_cast<mode_t>(aBits)) == 0;
}

std::streamsize TFileStream::TBuffer::xsputn(const char* aData, std::streamsize aCount)
{
    std::streamsize done = 0;
    while (done < aCount) {
        // write may take only part of the data, so the loop goes on from where it stopped. On an
        // error the short count makes the ostream set badbit.
        const ssize_t n = ::write(FFd, aData + done, static_cast<std::size_t>(aCount - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += n;
    }
    return done;
}

TFileStream::TBuffer::int_type TFileStream::TBuffer::overflow(int_type aChar)
{
    // An eof argument carries no character to write, and nothing is buffered, so this reports
    // success.
    if (traits_type::eq_int_type(aChar, traits_type::eof()))
        return traits_type::not_eof(aChar);
    const char c = traits_type::to_char_type(aChar);
    return xsputn(&c, 1) == 1 ? aChar : traits_type::eof();
}

TFileStream::TBuffer::pos_type TFileStream::TBuffer::seekoff(off_type aOffset, std::ios_base::seekdir aDir,
                                                             std::ios_base::openmode)
{
    // Every write lands at the end of the file anyway; the logger's seek to
    // the end before its first write costs no system call then.
    if (aOffset == 0 && aDir == std::ios_base::end)
        return pos_type(off_type(0));
    const int whence = aDir == std::ios_base::beg ? SEEK_SET : aDir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(FFd, static_cast<off_t>(aOffset), whence);
    return pos < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(pos));
}

TFileStream::TBuffer::pos_type TFileStream::TBuffer::seekpos(pos_type aPos, std::ios_base::openmode aMode)
{
    return seekoff(off_type(aPos), std::ios_base::beg, aMode);
}

}  // namespace sorvik
