#include "app/IniFileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "app/IniFileError.h"

namespace sorvik {

namespace {

[[noreturn]] void RaiseRead(const std::string& aPath, int aErr) {
    throw EIniFileError(FormatIniError(SIniReadError, {aPath, std::strerror(aErr)}));
}

[[noreturn]] void RaiseWrite(const std::string& aPath, int aErr) {
    throw EIniFileError(FormatIniError(SIniWriteError, {aPath, std::strerror(aErr)}));
}

// Closes the descriptor it holds when it goes out of scope.
class TFd {
public:
    explicit TFd(int aFd) : FFd(aFd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    int Get() const { return FFd; }
    // Closes now and reports the result, which for a written file can carry
    // the last write error.
    int Close() {
        const int Rc = ::close(FFd);
        FFd = -1;
        return Rc;
    }

private:
    int FFd;
};

// The file a write must replace: through symbolic links, so that the link
// stays and its target gets the new content.
std::string WriteTarget(const std::string& aPath) {
    namespace fs = std::filesystem;
    fs::path Path = aPath;
    for (int Hops = 0; Hops < 40; ++Hops) {
        std::error_code Ec;
        if (!fs::is_symlink(Path, Ec)) return Path.string();
        fs::path Target = fs::read_symlink(Path, Ec);
        if (Ec) return Path.string();
        Path = Target.is_absolute() ? Target : Path.parent_path() / Target;
    }
    return Path.string();  // a loop of links: the rename then reports what is wrong
}

// Name of the temporary file: beside the target, and short enough for any
// file system even when the target's own name is at the length limit.
std::string TempName(const std::string& aTarget) {
    static std::atomic<unsigned> Counter{0};
    static const unsigned Seed = std::random_device{}();
    namespace fs = std::filesystem;
    const fs::path Target = aTarget;
    std::string Base = Target.filename().string().substr(0, 200);
    char Suffix[64];
    std::snprintf(Suffix, sizeof Suffix, ".%ld.%08x.tmp", static_cast<long>(::getpid()),
                  Seed + Counter.fetch_add(1) * 2654435761u);
    return (Target.parent_path() / ("." + Base + Suffix)).string();
}

void WriteAll(int aFd, const std::string& aText, const std::string& aPath) {
    const char* P = aText.data();
    std::size_t Left = aText.size();
    while (Left > 0) {
        const ssize_t N = ::write(aFd, P, Left);
        if (N < 0) {
            if (errno == EINTR) continue;
            RaiseWrite(aPath, errno);
        }
        P += N;
        Left -= static_cast<std::size_t>(N);
    }
}

}  // namespace

bool ReadIniFileText(const std::string& aPath, std::string& aText) {
    aText.clear();
    int Fd;
    do {
        Fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        RaiseRead(aPath, errno);
    }
    TFd File(Fd);
    char Buffer[65536];
    for (;;) {
        const ssize_t N = ::read(File.Get(), Buffer, sizeof Buffer);
        if (N < 0) {
            if (errno == EINTR) continue;
            const int Err = errno;
            aText.clear();
            RaiseRead(aPath, Err);
        }
        if (N == 0) break;
        aText.append(Buffer, static_cast<std::size_t>(N));
    }
    return true;
}

void WriteIniFileText(const std::string& aPath, const std::string& aText) {
    const std::string Target = WriteTarget(aPath);

    // Replacing by rename needs only the folder's permission; a file its
    // owner made read-only must stay unwritten all the same.
    struct stat Old {};
    const bool Exists = ::stat(Target.c_str(), &Old) == 0;
    if (Exists && ::access(Target.c_str(), W_OK) != 0) RaiseWrite(aPath, errno);
    if (Exists && S_ISDIR(Old.st_mode)) RaiseWrite(aPath, EISDIR);

    std::string Temp;
    int Fd = -1;
    for (int Try = 0; Try < 100 && Fd < 0; ++Try) {
        Temp = TempName(Target);
        // 0666 less the umask, as for any new file; an existing file's bits below
        Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd < 0 && errno != EEXIST && errno != EINTR) RaiseWrite(aPath, errno);
    }
    if (Fd < 0) RaiseWrite(aPath, EEXIST);

    TFd File(Fd);
    try {
        if (Exists && ::fchmod(File.Get(), Old.st_mode & 07777) != 0) RaiseWrite(aPath, errno);
        WriteAll(File.Get(), aText, aPath);
        if (::fsync(File.Get()) != 0) RaiseWrite(aPath, errno);
        if (File.Close() != 0) RaiseWrite(aPath, errno);
        if (::rename(Temp.c_str(), Target.c_str()) != 0) RaiseWrite(aPath, errno);
    } catch (...) {
        ::unlink(Temp.c_str());
        throw;
    }

    // Make the rename itself durable. The new content is already in place
    // whatever happens here, and some file systems refuse to sync a folder,
    // so a failure does not undo or fail the write.
    const std::string Dir = std::filesystem::path(Target).parent_path().string();
    const int DirFd = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFd >= 0) {
        TFd DirFile(DirFd);
        (void)::fsync(DirFile.Get());
    }
}

}  // namespace sorvik
