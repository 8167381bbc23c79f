// libFuzzer target: the mapped journal opened on a file it did not write,
// and the decoders of the records it holds.
//
// The first byte chooses how the file is made. Even: the rest of the input
// is the file. Odd: the journal makes the file itself and the input says
// what then happens to it, so that the records have their checks and the
// fuzzer reaches what lies behind them:
//   2 bytes  the capacity, 88 + 8 * (n % 1024) bytes
//   2 bytes  n: the file is then cut by n % 64 bytes, or grown by that much
//            when the first byte has bit 1 set; bit 2 starts a new
//            generation after the records
//   1 byte   how many bytes to change (at most 4), then 3 bytes each: where
//            (2 bytes, modulo the size) and the value xored into it
//   then     the records, each a length byte and that many bytes
// Then the journal is opened on the file, scanned, appended to and opened
// again; every record is given to both decoders, and what they decode is
// encoded and decoded once more; a file that holds records is then left
// beside a store as both its journals, for the store's opening to commit. Findings besides a crash: a journal whose
// end lies past its file, a record appended that is not read back (or old
// records read past it), a decoded record that does not survive encoding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "store/IntakeRecord.h"
#include "store/OutboxRecord.h"
#include "store/StoreError.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::fuzz {
namespace {

constexpr const char* kKind = "intake journal";

std::uint16_t TakeU16(std::string_view& aRest)
{
    const std::uint16_t low = TakeByte(aRest);
    return static_cast<std::uint16_t>(low | (TakeByte(aRest) << 8));
}

void DecodeAndAgain(std::string_view aBytes)
{
    if (const auto intake = DecodeIntakeRecord(aBytes)) {
        const std::string once = EncodeIntakeRecord(*intake);
        const auto again = DecodeIntakeRecord(once);
        if (!again || EncodeIntakeRecord(*again) != once)
            Finding("an intake record decoded does not survive encoding");
    }
    if (const auto outbox = DecodeOutboxRecord(aBytes)) {
        const std::string once = EncodeOutboxRecord(*outbox);
        const auto again = DecodeOutboxRecord(once);
        if (!again || EncodeOutboxRecord(*again) != once)
            Finding("an outbox record decoded does not survive encoding");
    }
}

// The file as the input describes it.
void BuildFile(const std::string& aFile, std::uint8_t aMode, std::string_view aRest)
{
    const std::size_t capacity = 88 + 8 * std::size_t{TakeU16(aRest) % 1024u};
    const std::size_t change = TakeU16(aRest) % 64u;
    std::vector<std::pair<std::size_t, std::uint8_t>> edits;
    for (std::uint8_t n = TakeByte(aRest) % 5; n > 0; --n) {
        const std::size_t at = TakeU16(aRest);
        edits.emplace_back(at, TakeByte(aRest));
    }
    {
        TJournalFile journal(aFile, "fuzz.db", kKind, capacity);
        while (!aRest.empty()) {
            const std::size_t length = TakeByte(aRest);
            const std::string_view record = aRest.substr(0, length);
            aRest.remove_prefix(record.size());
            if (!journal.Append(record))
                break;
        }
        if (aMode & 4)
            journal.Clear();
    }
    const std::size_t size = (aMode & 2) ? capacity + change : capacity - change;
    if (::truncate(aFile.c_str(), static_cast<off_t>(size)) != 0)
        Finding("the journal file cannot be cut");
    if (!edits.empty()) {
        std::string bytes(size, '\0');
        FILE* f = std::fopen(aFile.c_str(), "r+b");
        if (!f || std::fread(bytes.data(), 1, size, f) != size)
            Finding("the journal file cannot be read back");
        for (const auto& [at, value] : edits)
            bytes[at % size] = static_cast<char>(bytes[at % size] ^ value);
        std::rewind(f);
        std::fwrite(bytes.data(), 1, size, f);
        std::fclose(f);
    }
}

// A store that finds the file beside it as a journal a dead process left
// (aSuffix: which one, by the name the store gives it): its opening commits
// the outbox journal's records, its intake the intake journal's and gives
// the ids after the last one. Refusing them is its right; anything else it
// raises is a finding (libFuzzer reports the exception).
void ReplayIntoStore(const std::string& aFile, const char* aSuffix)
{
    namespace fs = std::filesystem;
    // A store of its own now and then, so that the rows do not pile up.
    static int replays = 0;
    const std::string folder = FuzzDir() / "store";
    if (replays++ % 500 == 0) {
        fs::remove_all(folder);
        fs::create_directory(folder);
    }
    const std::string name = folder + "/store.db";
    fs::copy_file(aFile, name + aSuffix, fs::copy_options::overwrite_existing);
    TSqliteMessageStore store;
    try {
        store.Open(name);
        store.OpenIntake(true);
    } catch (const EStoreError&) {
    }
    store.Close();
    std::error_code ec;
    fs::remove(name + aSuffix, ec);
}

void CheckEnd(const TJournalFile& aJournal, const char* aWhen)
{
    if (aJournal.End() > aJournal.Capacity())
        Finding(std::string("the journal's end lies past its file ") + aWhen + ": end " +
                std::to_string(aJournal.End()) + ", size " + std::to_string(aJournal.Capacity()));
}

void Exercise(std::string_view aInput)
{
    const std::string file = FuzzDir() / "journal";
    ::unlink(file.c_str());
    std::string_view rest = aInput;
    const std::uint8_t mode = TakeByte(rest);
    DecodeAndAgain(rest);
    try {
        if (mode & 1)
            BuildFile(file, mode, rest);
        else
            WriteWholeFile(file, rest);
    } catch (const EStoreError&) {
        return;
    }

    std::unique_ptr<TJournalFile> journal;
    try {
        // An empty file is made into a journal: a small one will do.
        journal = std::make_unique<TJournalFile>(file, "fuzz.db", kKind, 4096);
    } catch (const EStoreError&) {
        return;
    }
    CheckEnd(*journal, "at its opening");
    std::vector<std::string> records = journal->Records();
    bool intake = false, outbox = false;
    for (const std::string& record : records) {
        DecodeAndAgain(record);
        intake = intake || DecodeIntakeRecord(record);
        outbox = outbox || DecodeOutboxRecord(record);
    }
    if (outbox)
        ReplayIntoStore(file, ".outbox");
    if (intake)
        ReplayIntoStore(file, ".intake");
    // Appends until one does not fit: each one that does must be read back
    // after what was there, and nothing after it.
    const std::string appended[] = {"a", std::string(13, 'b'), std::string(40, 'c'), std::string(200, 'd')};
    for (const std::string& record : appended) {
        if (!journal->Append(record))
            break;
        CheckEnd(*journal, "after an append");
        records.push_back(record);
        if (journal->Records() != records)
            Finding("the journal's records after an append are not those before it and the one appended");
    }
    journal.reset();

    journal = TJournalFile::OpenOwned(file, "fuzz.db", kKind, false);
    if (!journal)
        Finding("a journal just written is not opened again");
    CheckEnd(*journal, "at its second opening");
    if (journal->Records() != records)
        Finding("the journal opened again does not hold what it held");
    journal->Clear();
    if (!journal->Empty() || !journal->Records().empty())
        Finding("a journal cleared is not empty");
}

}  // namespace
}  // namespace sorvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    sorvik::fuzz::Exercise(std::string_view(reinterpret_cast<const char*>(aData), aSize));
    return 0;
}
