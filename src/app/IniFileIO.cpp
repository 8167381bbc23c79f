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

[[noreturn]] void RaiseRead(const std::string& aPath, const std::string& aReason) {
    throw EIniFileError(FormatIniError(SIniReadError, {aPath, aReason}));
}

[[noreturn]] void RaiseRead(const std::string& aPath, int aErr) { RaiseRead(aPath, std::strerror(aErr)); }

[[noreturn]] void RaiseWrite(const std::string& aPath, const std::string& aReason) {
    throw EIniFileError(FormatIniError(SIniWriteError, {aPath, aReason}));
}

[[noreturn]] void RaiseWrite(const std::string& aPath, int aErr) { RaiseWrite(aPath, std::strerror(aErr)); }

const std::string& TooLarge() {
    static const std::string Text = "larger than " + std::to_string(MaxIniFileSize) + " bytes";
    return Text;
}

// What may be read or replaced as a settings file. A device, a pipe or a
// socket is not: /dev/zero would be read until memory runs out, a pipe
// without writer would block the program for ever, and replacing one by
// rename would swap a device node for a plain file.
void CheckReadKind(const std::string& aPath, const struct stat& aStat) {
    if (S_ISDIR(aStat.st_mode)) RaiseRead(aPath, EISDIR);
    if (!S_ISREG(aStat.st_mode)) RaiseRead(aPath, SIniNotRegular);
    if (aStat.st_size > static_cast<off_t>(MaxIniFileSize)) RaiseRead(aPath, TooLarge());
}

void CheckWriteKind(const std::string& aPath, const struct stat& aStat) {
    if (S_ISDIR(aStat.st_mode)) RaiseWrite(aPath, EISDIR);
    if (!S_ISREG(aStat.st_mode)) RaiseWrite(aPath, SIniNotRegular);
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

// Whether a failure to create the new file or to rename it comes from the
// folder (or the mount) rather than from the content: then the file may
// still be rewritten where it is.
bool FolderRefuses(int aErr) {
    return aErr == EACCES || aErr == EPERM || aErr == EROFS || aErr == EBUSY || aErr == EXDEV;
}

// The atomic way: the text goes into a new file beside the target, is
// flushed to the disk and then renamed over the target. Returns 0 when done,
// or the error when the folder refuses (nothing changed then); raises for
// any other failure. aOld: the existing file's status, nullptr when new.
int ReplaceByRename(const std::string& aTarget, const std::string& aPath, const std::string& aText,
                    const struct stat* aOld) {
    std::string Temp;
    int Fd = -1;
    for (int Try = 0; Try < 100 && Fd < 0; ++Try) {
        Temp = TempName(aTarget);
        // 0666 less the umask, as for any new file; an existing file's bits below
        Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd < 0 && errno != EEXIST && errno != EINTR) {
            if (FolderRefuses(errno)) return errno;
            RaiseWrite(aPath, errno);
        }
    }
    if (Fd < 0) RaiseWrite(aPath, EEXIST);

    TFd File(Fd);
    try {
        if (aOld) {
            // The new file must be the old one to everyone else: same owner,
            // same permission bits. Who may not give it the owner (a user
            // writing another's file in a shared folder) rewrites in place.
            struct stat New {};
            if (::fstat(File.Get(), &New) != 0) RaiseWrite(aPath, errno);
            if ((New.st_uid != aOld->st_uid || New.st_gid != aOld->st_gid) &&
                ::fchown(File.Get(), aOld->st_uid, aOld->st_gid) != 0) {
                File.Close();
                ::unlink(Temp.c_str());
                return EPERM;
            }
            if (::fchmod(File.Get(), aOld->st_mode & 07777) != 0) RaiseWrite(aPath, errno);
        }
        WriteAll(File.Get(), aText, aPath);
        if (::fsync(File.Get()) != 0) RaiseWrite(aPath, errno);
        if (File.Close() != 0) RaiseWrite(aPath, errno);
        if (::rename(Temp.c_str(), aTarget.c_str()) != 0) {
            const int Err = errno;
            if (!FolderRefuses(Err)) RaiseWrite(aPath, Err);
            ::unlink(Temp.c_str());
            return Err;
        }
    } catch (...) {
        ::unlink(Temp.c_str());
        throw;
    }

    // Make the rename itself durable. The new content is already in place
    // whatever happens here, and some file systems refuse to sync a folder,
    // so a failure does not undo or fail the write.
    const std::string Dir = std::filesystem::path(aTarget).parent_path().string();
    const int DirFd = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFd >= 0) {
        TFd DirFile(DirFd);
        (void)::fsync(DirFile.Get());
    }
    return 0;
}

// The fallback: the existing file is rewritten where it stands and flushed.
// Its space is reserved first where the file system can, so that a full disk
// fails before the old content is touched; a failure after that can leave
// the file half written, which is why this is only the fallback.
void RewriteInPlace(const std::string& aTarget, const std::string& aPath, const std::string& aText) {
    int Fd;
    do {
        Fd = ::open(aTarget.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) RaiseWrite(aPath, errno);
    TFd File(Fd);
    struct stat St {};
    if (::fstat(File.Get(), &St) != 0) RaiseWrite(aPath, errno);
    CheckWriteKind(aPath, St);
    if (!aText.empty() && ::fallocate(File.Get(), 0, 0, static_cast<off_t>(aText.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        RaiseWrite(aPath, errno);
    WriteAll(File.Get(), aText, aPath);
    if (::ftruncate(File.Get(), static_cast<off_t>(aText.size())) != 0) RaiseWrite(aPath, errno);
    if (::fsync(File.Get()) != 0) RaiseWrite(aPath, errno);
    if (File.Close() != 0) RaiseWrite(aPath, errno);
}

}  // namespace

bool ReadIniFileText(const std::string& aPath, std::string& aText) {
    aText.clear();
    // Looked at before it is opened, so that opening has no side effect on
    // something that is no settings file (a device, a pipe).
    struct stat St {};
    if (::stat(aPath.c_str(), &St) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        RaiseRead(aPath, errno);
    }
    CheckReadKind(aPath, St);

    // Non-blocking and checked again once open: the name may have been given
    // to a pipe in between, and opening a pipe must not wait for a writer.
    int Fd;
    do {
        Fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        RaiseRead(aPath, errno);
    }
    TFd File(Fd);
    if (::fstat(File.Get(), &St) != 0) RaiseRead(aPath, errno);
    CheckReadKind(aPath, St);

    // The file may still grow while it is read: the limit holds for what is
    // read, not only for what stat said.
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
        if (aText.size() + static_cast<std::size_t>(N) > MaxIniFileSize) {
            aText.clear();
            RaiseRead(aPath, TooLarge());
        }
        aText.append(Buffer, static_cast<std::size_t>(N));
    }
    return true;
}

void WriteIniFileText(const std::string& aPath, const std::string& aText) {
    const std::string Target = WriteTarget(aPath);
    if (aText.size() > MaxIniFileSize) RaiseWrite(aPath, TooLarge());  // it could not be read back

    // Replacing by rename needs only the folder's permission; a file its
    // owner made read-only must stay unwritten all the same.
    struct stat Old {};
    const bool Exists = ::stat(Target.c_str(), &Old) == 0;
    if (Exists) CheckWriteKind(aPath, Old);
    if (Exists && ::access(Target.c_str(), W_OK) != 0) RaiseWrite(aPath, errno);

    // A file with further names (hard links) would lose them to a rename.
    if (Exists && Old.st_nlink > 1) {
        RewriteInPlace(Target, aPath, aText);
        return;
    }
    const int Refused = ReplaceByRename(Target, aPath, aText, Exists ? &Old : nullptr);
    if (Refused == 0) return;
    // The folder does not allow a new file or a rename there (an installed
    // program's folder, a file mounted on its own), or the new file could
    // not get the old one's owner: the file itself is all that may change.
    if (!Exists) RaiseWrite(aPath, Refused);
    RewriteInPlace(Target, aPath, aText);
}

}  // namespace sorvik
