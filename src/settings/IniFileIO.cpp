#include "settings/IniFileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "connect/TextHelpers.h"
#include "settings/IniFileError.h"

namespace sorvik {

namespace {

[[noreturn]] void RaiseRead(const std::string& aPath, const std::string& aReason)
{
    throw EIniFileError(FormatText(SIniReadError, {aPath, aReason}));
}

[[noreturn]] void RaiseRead(const std::string& aPath, int aErr)
{
    RaiseRead(aPath, std::strerror(aErr));
}

[[noreturn]] void RaiseWrite(const std::string& aPath, const std::string& aReason)
{
    throw EIniFileError(FormatText(SIniWriteError, {aPath, aReason}));
}

[[noreturn]] void RaiseWrite(const std::string& aPath, int aErr)
{
    RaiseWrite(aPath, std::strerror(aErr));
}

const std::string& TooLarge()
{
    static const std::string text = "larger than " + std::to_string(MaxIniFileSize) + " bytes";
    return text;
}

// What may be read or replaced as a settings file. A device, a pipe or a
// socket is not: /dev/zero would be read until memory runs out, a pipe
// without writer would block the program for ever, and replacing one by
// rename would swap a device node for a plain file.
void CheckReadKind(const std::string& aPath, const struct stat& aStat)
{
    if (S_ISDIR(aStat.st_mode))
        RaiseRead(aPath, EISDIR);
    if (!S_ISREG(aStat.st_mode))
        RaiseRead(aPath, SIniNotRegular);
    if (aStat.st_size > static_cast<off_t>(MaxIniFileSize))
        RaiseRead(aPath, TooLarge());
}

void CheckWriteKind(const std::string& aPath, const struct stat& aStat)
{
    if (S_ISDIR(aStat.st_mode))
        RaiseWrite(aPath, EISDIR);
    if (!S_ISREG(aStat.st_mode))
        RaiseWrite(aPath, SIniNotRegular);
}

// Closes the descriptor it holds when it goes out of scope.
class TFd {
public:
    explicit TFd(int aFd) : FFd(aFd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    int Get() const { return FFd; }
    // Closes now and reports the result, which for a written file can carry
    // the last write error.
    int Close()
    {
        const int rc = ::close(FFd);
        FFd = -1;
        return rc;
    }

private:
    int FFd;
};

// The file a write must replace: through symbolic links, so that the link
// stays and its target gets the new content.
std::string WriteTarget(const std::string& aPath)
{
    namespace fs = std::filesystem;
    fs::path path = aPath;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(path, ec))
            return path.string();
        fs::path target = fs::read_symlink(path, ec);
        if (ec)
            return path.string();
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.string();  // a loop of links: the rename then reports what is wrong
}

// Name of the temporary file: beside the target, and short enough for any
// file system even when the target's own name is at the length limit.
std::string TempName(const std::string& aTarget)
{
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    namespace fs = std::filesystem;
    const fs::path target = aTarget;
    std::string base = target.filename().string().substr(0, 200);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%08x.tmp", static_cast<long>(::getpid()),
                  seed + counter.fetch_add(1) * 2654435761u);
    return (target.parent_path() / ("." + base + suffix)).string();
}

void WriteAll(int aFd, const std::string& aText, const std::string& aPath)
{
    const char* p = aText.data();
    std::size_t left = aText.size();
    while (left > 0) {
        const ssize_t n = ::write(aFd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseWrite(aPath, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Whether a failure to create the new file or to rename it comes from the
// folder (or the mount) rather than from the content: then the file may
// still be rewritten where it is.
bool FolderRefuses(int aErr)
{
    return aErr == EACCES || aErr == EPERM || aErr == EROFS || aErr == EBUSY || aErr == EXDEV;
}

// The atomic way: the text goes into a new file beside the target, is
// flushed to the disk and then renamed over the target. Returns 0 when done,
// or the error when the folder refuses (nothing changed then); raises for
// any other failure. aOld: the existing file's status, nullptr when new.
int ReplaceByRename(const std::string& aTarget, const std::string& aPath, const std::string& aText,
                    const struct stat* aOld)
{
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = TempName(aTarget);
        // The settings may hold the gateway's password: a new file is its
        // user's alone whatever the umask; an existing file's bits below
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) {
            if (FolderRefuses(errno))
                return errno;
            RaiseWrite(aPath, errno);
        }
    }
    if (fd < 0)
        RaiseWrite(aPath, EEXIST);

    TFd file(fd);
    try {
        if (aOld) {
            // The new file must be the old one to everyone else: same owner,
            // same permission bits. Who may not give it the owner (a user
            // writing another's file in a shared folder) rewrites in place.
            struct stat created {};
            if (::fstat(file.Get(), &created) != 0)
                RaiseWrite(aPath, errno);
            if ((created.st_uid != aOld->st_uid || created.st_gid != aOld->st_gid) &&
                ::fchown(file.Get(), aOld->st_uid, aOld->st_gid) != 0) {
                file.Close();
                ::unlink(temp.c_str());
                return EPERM;
            }
            if (::fchmod(file.Get(), aOld->st_mode & 07777) != 0)
                RaiseWrite(aPath, errno);
        }
        WriteAll(file.Get(), aText, aPath);
        if (::fsync(file.Get()) != 0)
            RaiseWrite(aPath, errno);
        if (file.Close() != 0)
            RaiseWrite(aPath, errno);
        if (::rename(temp.c_str(), aTarget.c_str()) != 0) {
            const int err = errno;
            if (!FolderRefuses(err))
                RaiseWrite(aPath, err);
            ::unlink(temp.c_str());
            return err;
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }

    // Make the rename itself durable. The new content is already in place
    // whatever happens here, and some file systems refuse to sync a folder,
    // so a failure does not undo or fail the write.
    const std::string dir = std::filesystem::path(aTarget).parent_path().string();
    const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        TFd dirFile(dirFd);
        (void)::fsync(dirFile.Get());
    }
    return 0;
}

// The fallback: the existing file is rewritten where it stands and flushed.
// Its space is reserved first where the file system can, so that a full disk
// fails before the old content is touched; a failure after that can leave
// the file half written, which is why this is only the fallback.
void RewriteInPlace(const std::string& aTarget, const std::string& aPath, const std::string& aText)
{
    int fd;
    do {
        fd = ::open(aTarget.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        RaiseWrite(aPath, errno);
    TFd file(fd);
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0)
        RaiseWrite(aPath, errno);
    CheckWriteKind(aPath, st);
    if (!aText.empty() && ::fallocate(file.Get(), 0, 0, static_cast<off_t>(aText.size())) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL)
        RaiseWrite(aPath, errno);
    WriteAll(file.Get(), aText, aPath);
    if (::ftruncate(file.Get(), static_cast<off_t>(aText.size())) != 0)
        RaiseWrite(aPath, errno);
    if (::fsync(file.Get()) != 0)
        RaiseWrite(aPath, errno);
    if (file.Close() != 0)
        RaiseWrite(aPath, errno);
}

}  // namespace

bool ReadIniFileText(const std::string& aPath, std::string& aText)
{
    aText.clear();
    // Looked at before it is opened, so that opening has no side effect on
    // something that is no settings file (a device, a pipe).
    struct stat st {};
    if (::stat(aPath.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        RaiseRead(aPath, errno);
    }
    CheckReadKind(aPath, st);

    // Non-blocking and checked again once open: the name may have been given
    // to a pipe in between, and opening a pipe must not wait for a writer.
    int fd;
    do {
        fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        RaiseRead(aPath, errno);
    }
    TFd file(fd);
    if (::fstat(file.Get(), &st) != 0)
        RaiseRead(aPath, errno);
    CheckReadKind(aPath, st);

    // The file may still grow while it is read: the limit holds for what is
    // read, not only for what stat said.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            aText.clear();
            RaiseRead(aPath, err);
        }
        if (n == 0)
            break;
        if (aText.size() + static_cast<std::size_t>(n) > MaxIniFileSize) {
            aText.clear();
            RaiseRead(aPath, TooLarge());
        }
        aText.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void WriteIniFileText(const std::string& aPath, const std::string& aText)
{
    const std::string target = WriteTarget(aPath);
    if (aText.size() > MaxIniFileSize)
        RaiseWrite(aPath, TooLarge());  // it could not be read back

    // Replacing by rename needs only the folder's permission; a file its
    // owner made read-only must stay unwritten all the same.
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists)
        CheckWriteKind(aPath, old);
    if (exists && ::access(target.c_str(), W_OK) != 0)
        RaiseWrite(aPath, errno);

    // A file with further names (hard links) would lose them to a rename.
    if (exists && old.st_nlink > 1) {
        RewriteInPlace(target, aPath, aText);
        return;
    }
    const int refused = ReplaceByRename(target, aPath, aText, exists ? &old : nullptr);
    if (refused == 0)
        return;
    // The folder does not allow a new file or a rename there (an installed
    // program's folder, a file mounted on its own), or the new file could
    // not get the old one's owner: the file itself is all that may change.
    if (!exists)
        RaiseWrite(aPath, refused);
    RewriteInPlace(target, aPath, aText);
}

void CreateIniFolder(const std::string& aFolder, const std::string& aPath)
{
    struct stat st {};
    if (::stat(aFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    // From the root down, so that every folder made here gets its mode from
    // mkdir itself and a parent already there is not touched.
    std::filesystem::path partial;
    for (const std::filesystem::path& part : std::filesystem::path(aFolder).lexically_normal()) {
        partial /= part;
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            RaiseWrite(aPath, errno);
    }
    // EEXIST also stands for a file of the folder's name.
    if (::stat(aFolder.c_str(), &st) != 0)
        RaiseWrite(aPath, errno);
    if (!S_ISDIR(st.st_mode))
        RaiseWrite(aPath, ENOTDIR);
}

}  // namespace sorvik
