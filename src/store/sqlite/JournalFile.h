// A journal of the store (the receiver's intake journal, the service's
// outbox journal): what a process has taken in and the message store has
// not committed yet, in a file mapped into memory.
//
// A write into a shared mapping is in the kernel's page cache the moment it
// is made, so a record survives the death of the process (a kill, a crash)
// without a system call per record; that is the promise the store makes for
// StoreSync=normal, where a commit is not flushed to the disk either. The
// file is allocated whole when it is made, so a write into the mapping never
// meets a full disk.
//
// Records belong to a generation. Clear starts the next one: the records of
// earlier generations are then no longer read, wherever they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

class TJournalFile {
public:
    static constexpr std::size_t DefaultCapacity = std::size_t{4} << 20;

    // Opens aFileName, or makes it (mode 0600) with aCapacity bytes; an
    // existing journal keeps its own size. Raises EStoreError naming the
    // store aStoreName when the file cannot be made, allocated or mapped,
    // or is not a journal.
    TJournalFile(const std::string& aFileName, const std::string& aStoreName, std::size_t aCapacity = DefaultCapacity);
    // The same for a journal of another kind, named aKind in the errors.
    TJournalFile(const std::string& aFileName, const std::string& aStoreName, const char* aKind,
                 std::size_t aCapacity = DefaultCapacity);
    // A journal one process writes alone: its exclusive lock is taken
    // before anything is read or made, and held while the object lives.
    // Nothing when another process holds it, or, without aCreate, when
    // there is no journal there, an empty one, or one this user may not
    // open. Raises EStoreError as the constructor does.
    static std::unique_ptr<TJournalFile> OpenOwned(const std::string& aFileName, const std::string& aStoreName,
                                                   const char* aKind, bool aCreate,
                                                   std::size_t aCapacity = DefaultCapacity);
    ~TJournalFile();
    TJournalFile(const TJournalFile&) = delete;
    TJournalFile& operator=(const TJournalFile&) = delete;

    // The records of the current generation in the order appended, up to
    // the first one that is not whole (the process died while writing it,
    // so it was never acknowledged).
    std::vector<std::string> Records() const;
    // Appends a record; false when it does not fit in what is left.
    bool Append(std::string_view aRecord);
    // Starts the next generation, empty.
    void Clear();
    bool Empty() const { return FEnd == kHeaderSize; }
    // Where the next record goes, and the file's size: how full it is.
    std::size_t End() const { return FEnd; }
    std::size_t Capacity() const { return FSize; }
    // Before the receiver begins a transaction: writers beside it that hold
    // their turn (TIntakeTurn) finish first. Under load the receiver keeps
    // a transaction open nearly all the time, and a writer that only
    // retried after its busy waits would seldom find the store free.
    void LetOtherWritersIn();
    const std::string& FileName() const { return FFileName; }

    // A number the writer keeps beside the records, in the file's header:
    // it survives Clear, and the death of the process as the records do.
    std::uint64_t Mark() const;
    void SetMark(std::uint64_t aMark);

private:
    static constexpr std::size_t kHeaderSize = 64;

    // A file opened for reading and writing, or the open's error.
    struct TOpened {
        int Fd = -1;
        int Error = 0;
    };
    static TOpened Open(const std::string& aFileName, int aFlags);
    // Takes over aOpened's file.
    TJournalFile(TOpened aOpened, const std::string& aFileName, const std::string& aStoreName, const char* aKind,
                 std::size_t aCapacity);

    std::uint64_t Generation() const;
    // Walks the whole records of the current generation that start before
    // aUpTo, collecting them into aFound when given; returns where the next
    // record goes.
    std::size_t Scan(std::vector<std::string>* aFound, std::size_t aUpTo) const;

    std::string FFileName;
    std::string FStoreName;
    int FFd = -1;                    // the file, for the writers' turns
    unsigned char* FBase = nullptr;  // the mapping, FSize bytes
    std::size_t FSize = 0;
    std::size_t FRoom = 0;           // FSize down to a multiple of 8: records end there at the latest
    std::size_t FEnd = kHeaderSize;  // where the next record goes
};

// A write beside the receiving process, on another connection or in another
// process: while it lives it holds a shared lock on the intake journal, when
// there is one, which the receiver waits for before its next transaction.
class TIntakeTurn {
public:
    explicit TIntakeTurn(const std::string& aJournalFile);
    ~TIntakeTurn();
    TIntakeTurn(const TIntakeTurn&) = delete;
    TIntakeTurn& operator=(const TIntakeTurn&) = delete;

private:
    int FFd = -1;
};

}  // namespace sorvik
