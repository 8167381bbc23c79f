// An append-only file stream over a POSIX descriptor: each write of the
// stream is one write at the end of the file (no buffering), and the
// descriptor can carry an advisory lock that keeps other loggers from
// writing the same file. Positions are not reported: a seek to the end
// answers 0.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace sorvik {

class TFileStream : public std::ostream {
public:
    // Opens aFileName for writing, creating it empty if missing. With
    // aDenyWrite, an exclusive advisory lock is taken, and the open fails
    // while another holder has the file. Raises EConnectError.
    TFileStream(const std::string& aFileName, bool aDenyWrite);
    ~TFileStream() override;

    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::int64_t Size() const;
    const std::string& FileName() const { return FFileName; }

private:
    class TBuffer : public std::streambuf {
    public:
        explicit TBuffer(int aFd) : FFd(aFd) {}

    protected:
        std::streamsize xsputn(const char* aData, std::streamsize aCount) override;
        int_type overflow(int_type aChar) override;
        pos_type seekoff(off_type aOffset, std::ios_base::seekdir aDir, std::ios_base::openmode aMode) override;
        pos_type seekpos(pos_type aPos, std::ios_base::openmode aMode) override;

    private:
        int FFd;  // owned by the enclosing stream
    };

    std::string FFileName;
    int FFd = -1;  // owned, closed by the destructor
    std::unique_ptr<TBuffer> FBuffer;
};

}  // namespace sorvik
