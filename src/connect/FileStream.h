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

    // Opens aFileName for writing, creating it empty if missing, after
    // closing the file held so far; the stream's state is cleared. With
    // aDenyWrite, an exclusive advisory lock is taken on a regular file, and
    // the open fails while another holder has the file; a device, pipe or
    // socket is shared by nature and never locked. Raises EConnectError and
    // stays closed then. One stream can serve many files in turn, which spares
    // building a stream at every open.
    void Open(const std::string& aFileName, bool aDenyWrite);
    // Closes the file, which releases its lock; nothing happens when closed.
    void Close() noexcept;
    bool IsOpen() const { return FFd >= 0; }
    // The open file is a regular file: only such a file has a size that
    // grows with the writes and can be renamed into a history.
    bool IsRegular() const { return FRegular; }

    std::int64_t Size() const;
    const std::string& FileName() const { return FFileName; }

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
    TBuffer FBuffer;
};

}  // namespace sorvik
