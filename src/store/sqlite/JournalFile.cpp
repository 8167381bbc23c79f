#include "store/sqlite/JournalFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/StoreError.h"

namespace sorvik {

namespace {

constexpr char kMagic[8] = {'S', 'V', 'K', 'I', 'N', 'T', 'K', '1'};
constexpr std::size_t kGenerationAt = 8;
constexpr std::size_t kMarkAt = 16;
// A record: length (4 bytes), 4 unused, generation (8), check (8), then
// the bytes, padded to a multiple of 8.
constexpr std::size_t kRecordHeader = 24;

std::size_t Padded(std::size_t aSize)
{
    return (aSize + 7) & ~std::size_t{7};
}

template <typename T>
T Load(const unsigned char* aAt)
{
    T value;
    std::memcpy(&value, aAt, sizeof value);
    return value;
}

template <typename T>
void StoreAt(unsigned char* aAt, T aValue)
{
    std::memcpy(aAt, &aValue, sizeof aValue);
}

// A hash of the generation, the length and the bytes, eight bytes at a
// time: a record the process died in the middle of does not pass it. Torn
// writes are what it must find, not forgeries: whoever may write the file
// may write the store.
std::uint64_t Check(std::uint64_t aGeneration, std::uint32_t aLength, std::string_view aBytes)
{
    constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = (aGeneration ^ (std::uint64_t{aLength} << 32)) * kPrime;
    const auto mix = [&hash](std::uint64_t aWord) {
        hash = (hash ^ aWord) * kPrime;
        hash ^= hash >> 29;
    };
    std::size_t at = 0;
    for (; at + 8 <= aBytes.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, aBytes.data() + at, sizeof word);
        mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, aBytes.data() + at, aBytes.size() - at);
    mix(tail ^ (aBytes.size() - at));
    return hash;
}

class TFd {
public:
    explicit TFd(int aFd) : FFd(aFd) {}
    ~TFd()
    {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    int Release()
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

private:
    int FFd;
};

}  // namespace

TJournalFile::TJournalFile(const std::string& aFileName, const std::string& aStoreName, std::size_t aCapacity)
    : TJournalFile(aFileName, aStoreName, "intake journal", aCapacity)
{
}

TJournalFile::TJournalFile(const std::string& aFileName, const std::string& aStoreName, const char* aKind,
                           std::size_t aCapacity)
    : TJournalFile(Open(aFileName, O_CREAT), aFileName, aStoreName, aKind, aCapacity)
{
}

TJournalFile::TOpened TJournalFile::Open(const std::string& aFileName, int aFlags)
{
    TOpened opened;
    // Without O_NONBLOCK a pipe put in the journal's place would hold the
    // open until someone writes it; the constructor refuses what is not a
    // regular file.
    opened.Fd = ::open(aFileName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | aFlags, 0600);
    opened.Error = opened.Fd < 0 ? errno : 0;
    return opened;
}

TJournalFile::TJournalFile(TOpened aOpened, const std::string& aFileName, const std::string& aStoreName,
                           const char* aKind, std::size_t aCapacity)
    : FFileName(aFileName), FStoreName(aStoreName)
{
    TFd fd(aOpened.Fd);
    const auto fail = [this, aKind](const std::string& aWhat) {
        return EStoreError(FStoreName, std::string("the ") + aKind + " \"" + FFileName + "\" cannot be used: " + aWhat);
    };
    if (fd.Get() < 0) {
        throw fail(std::strerror(aOpened.Error));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        throw fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw fail("not a regular file");
    }
    const bool fresh = st.st_size == 0;
    if (fresh) {
        // Every page exists before the first write into the mapping: a full
        // disk shows here, as an error, never later as a signal.
        if (const int error = ::posix_fallocate(fd.Get(), 0, static_cast<off_t>(aCapacity)); error != 0) {
            ::unlink(aFileName.c_str());
            throw fail(std::strerror(error));
        }
        FSize = aCapacity;
    } else {
        FSize = static_cast<std::size_t>(st.st_size);
    }
    // Records and their padding end on a multiple of 8, so whatever was
    // appended to a file of another size lies before its last whole word;
    // the bytes after it are never read or written.
    FRoom = FSize & ~std::size_t{7};
    if (FRoom < kHeaderSize + kRecordHeader) {
        throw fail(std::string("not an ") + aKind);
    }
    void* base = ::mmap(nullptr, FSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (base == MAP_FAILED) {
        throw fail(std::strerror(errno));
    }
    FBase = static_cast<unsigned char*>(base);
    if (fresh) {
        std::memcpy(FBase, kMagic, sizeof kMagic);
        StoreAt<std::uint64_t>(FBase + kGenerationAt, 1);
    } else if (std::memcmp(FBase, kMagic, sizeof kMagic) != 0) {
        ::munmap(FBase, FSize);
        throw fail(std::string("not an ") + aKind);
    }
    FEnd = Scan(nullptr, FRoom);
    FFd = fd.Release();
}

std::unique_ptr<TJournalFile> TJournalFile::OpenOwned(const std::string& aFileName, const std::string& aStoreName,
                                                      const char* aKind, bool aCreate, std::size_t aCapacity)
{
    for (;;) {
        const TOpened opened = Open(aFileName, aCreate ? O_CREAT : 0);
        if (opened.Fd < 0) {
            // None there, or one another user's process owns.
            if (!aCreate && (opened.Error == ENOENT || opened.Error == EACCES)) {
                return nullptr;
            }
            // The constructor reports why.
            return std::unique_ptr<TJournalFile>(new TJournalFile(opened, aFileName, aStoreName, aKind, aCapacity));
        }
        TFd fd(opened.Fd);
        // The lock comes before anything is read or made: two processes
        // never make the same file at once, and none reads what its owner
        // is writing.
        while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) {
                return nullptr;
            }
        }
        // Its last owner removed it while this one opened it: the next
        // process would not look there.
        struct stat named {};
        struct stat held {};
        if (::fstat(fd.Get(), &held) == 0 &&
            (::stat(aFileName.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)) {
            continue;
        }
        if (!aCreate && S_ISREG(held.st_mode) && held.st_size == 0) {
            return nullptr;  // holds nothing
        }
        return std::unique_ptr<TJournalFile>(
            new TJournalFile(TOpened{fd.Release(), 0}, aFileName, aStoreName, aKind, aCapacity));
    }
}

TJournalFile::~TJournalFile()
{
    ::munmap(FBase, FSize);
    ::close(FFd);
}

void TJournalFile::LetOtherWritersIn()
{
    // Free (nobody holds a turn): nothing to wait for. Otherwise wait until
    // the turns are given back; a lock that cannot be taken at all leaves
    // the writers to their busy waits, as without this.
    if (::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return;
        }
        while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ::flock(FFd, LOCK_UN);
}

std::uint64_t TJournalFile::Mark() const
{
    return Load<std::uint64_t>(FBase + kMarkAt);
}

void TJournalFile::SetMark(std::uint64_t aMark)
{
    StoreAt<std::uint64_t>(FBase + kMarkAt, aMark);
}

TIntakeTurn::TIntakeTurn(const std::string& aJournalFile)
    : FFd(::open(aJournalFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK))
{
    // No journal: no receiver keeps the store busy. Nor is there one where
    // something else lies in its place (the receiver refuses to open it).
    struct stat st {};
    if (FFd >= 0 && (::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(FFd);
        FFd = -1;
    }
    if (FFd >= 0) {
        while (::flock(FFd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
}

TIntakeTurn::~TIntakeTurn()
{
    if (FFd >= 0) {
        ::close(FFd);  // gives the lock back
    }
}

std::uint64_t TJournalFile::Generation() const
{
    return Load<std::uint64_t>(FBase + kGenerationAt);
}

std::vector<std::string> TJournalFile::Records() const
{
    std::vector<std::string> found;
    Scan(&found, FEnd);
    return found;
}

std::size_t TJournalFile::Scan(std::vector<std::string>* aFound, std::size_t aUpTo) const
{
    const std::uint64_t current = Generation();
    std::size_t at = kHeaderSize;
    while (at < aUpTo && kRecordHeader <= FRoom - at) {
        const auto length = Load<std::uint32_t>(FBase + at);
        // The padding too must lie inside the room: the next record starts
        // after it.
        if (Load<std::uint64_t>(FBase + at + 8) != current || Padded(length) > FRoom - at - kRecordHeader) {
            break;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(FBase + at + kRecordHeader), length);
        if (Load<std::uint64_t>(FBase + at + 16) != Check(current, length, bytes)) {
            break;
        }
        if (aFound) {
            aFound->emplace_back(bytes);
        }
        at += kRecordHeader + Padded(length);
    }
    return at;
}

bool TJournalFile::Append(std::string_view aRecord)
{
    if (aRecord.size() > FRoom || aRecord.size() > UINT32_MAX ||
        kRecordHeader + Padded(aRecord.size()) > FRoom - FEnd) {
        return false;
    }
    const std::size_t next = FEnd + kRecordHeader + Padded(aRecord.size());
    // What follows was never appended in this generation, but may be an old
    // record of it behind a broken one this append takes the place of: its
    // generation is cleared first, so that no scan reads on into it.
    const std::uint64_t current = Generation();
    if (kRecordHeader <= FRoom - next) {
        StoreAt<std::uint64_t>(FBase + next + 8, ~current);
    }
    const auto length = static_cast<std::uint32_t>(aRecord.size());
    unsigned char* at = FBase + FEnd;
    std::memcpy(at + kRecordHeader, aRecord.data(), aRecord.size());
    StoreAt<std::uint32_t>(at, length);
    StoreAt<std::uint32_t>(at + 4, 0);
    StoreAt<std::uint64_t>(at + 8, current);
    StoreAt<std::uint64_t>(at + 16, Check(current, length, aRecord));
    FEnd = next;
    return true;
}

void TJournalFile::Clear()
{
    StoreAt<std::uint64_t>(FBase + kGenerationAt, Generation() + 1);
    FEnd = kHeaderSize;
}

}  // namespace sorvik
