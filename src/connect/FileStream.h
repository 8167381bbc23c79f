// An append-only file stream over a POSIX descriptor: each write of the
// stream is one write at the end of the file (no buffering), and the
// descriptor can carry an advisory lock that keeps other loggers from
// writing the same file. Positions are not reported: a seek to the end
// answers 0.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace sorvik {

class TFileStream : public std::ostream {
public:
    // A closed stream; Open gives it a file.
    TFileStream();
    // Opens aFileName at once, as Open does.
    TFileStream(const std::string& aFileName, bool aDenyWrite);
    ~TFileStream() override;

    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Opens aFileName for writing, creating it empty (mode 0600, whatever
    // the umask) if missing, after
    // closing the file held so far; the stream's state is cleared. With
    // aDenyWrite, an exclusive advisory lock is taken on a regular file, and
    // the open fails while another holder has the file; a device, pipe or
    // socket is shared by nature and is not locked. Raises EConnectError and
    // stays closed then. One stream can serve many files in turn, which spares
    // building a stream at every open.
    //
    // Asking what kind of file a name is costs a system call, as dear as the
    // write itself, and a logger that opens its file for every text would pay
    // it every time. So a name that was a regular file when this stream last
    // opened it is taken to be one again without asking, for up to
    // TrustedReopens opens in a row. Should another program have put a
    // device or pipe in its place meanwhile, those opens lock it; a lock
    // refused on such a name makes the stream look, and a device then opens
    // unlocked. RegularSize always looks.
    void Open(const std::string& aFileName, bool aDenyWrite);
    static constexpr unsigned TrustedReopens = 63;
    // Closes the file, which releases its lock; nothing happens when closed.
    void Close() noexcept;
    bool IsOpen() const { return FFd >= 0; }
    // The open file is a regular file: only such a file has a size that
    // grows with the writes and can be renamed into a history.
    bool IsRegular() const { return FRegular; }

    // The size of the open file, or -1 when it is no regular file (a device
    // or pipe has no size that grows with the writes). It asks the system
    // afresh and corrects IsRegular by the answer.
    std::int64_t RegularSize();
    const std::string& FileName() const { return FFileName; }

    // The permission bits of the open file, -1 when closed or not known.
    int PermissionBits() const;
    // Gives the open file the permission bits aBits; false when closed or
    // refused (another user's file).
    bool SetPermissionBits(int aBits);

private:
    class TBuffer : public std::streambuf {
    public:
        void SetFd(int aFd) { FFd = aFd; }

    protected:
        std::streamsize xsputn(const char* aData, std::streamsize aCount) override;
        int_type overflow(int_type aChar) override;
        pos_type seekoff(off_type aOffset, std::ios_base::seekdir aDir, std::ios_base::openmode aMode) override;
        pos_type seekpos(pos_type aPos, std::ios_base::openmode aMode) override;

    private:
        int FFd = -1;  // owned by the enclosing stream
    };

    std::string FFileName;
    int FFd = -1;  // owned, closed by Close and the destructor
    bool FRegular = false;
    // FFileName was a regular file when last asked, FTrustedOpens opens ago
    // (each open since took it on trust).
    bool FKnownRegular = false;
    unsigned FTrustedOpens = 0;
    TBuffer FBuffer;
};

}  // namespace sorvik
