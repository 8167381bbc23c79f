// Journal files and records as someone other than this program left them:
// tampered, cut or grown files, and records whose numbers are at the ends
// of their range. Each is refused or read within its bounds; whatever is
// appended after it is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "store/IntakeRecord.h"
#include "store/OutboxRecord.h"
#include "store/RecordCodec.h"
#include "store/StoreError.h"
#include "store/sqlite/JournalFile.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;

// The file's layout, as this program writes it: a 64-byte header (the
// generation at 8), then records of a 24-byte head (length at 0,
// generation at 8) and their bytes, padded to a multiple of 8.
constexpr std::size_t kHeader = 64;
constexpr std::size_t kRecordHead = 24;

std::string ReadAll(const std::string& aFile)
{
    std::ifstream In(aFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteAll(const std::string& aFile, const std::string& aBytes)
{
    std::ofstream(aFile, std::ios::binary | std::ios::trunc) << aBytes;
}

template <typename T>
void Put(std::string& aBytes, std::size_t aAt, T aValue)
{
    std::memcpy(aBytes.data() + aAt, &aValue, sizeof aValue);
}

class JournalHostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-journal-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = (FDir / "j").string();
    }
    void TearDown() override { fs::remove_all(FDir); }

    fs::path FDir;
    std::string FFile;
};

// Thirty-one records of 100 bytes and one of 37, whose bytes end 3 bytes
// before the end of a 4096-byte file and its padding at the end.
std::string FullJournal(const std::string& aFile)
{
    {
        TJournalFile Journal(aFile, "store", 4096);
        for (int I = 0; I < 31; ++I) {
            EXPECT_TRUE(Journal.Append(std::string(100, static_cast<char>('a' + I % 26))));
        }
        EXPECT_TRUE(Journal.Append(std::string(37, 'z')));
        EXPECT_EQ(Journal.End(), 4096u);
    }
    return ReadAll(aFile);
}

TEST_F(JournalHostileTest, ATamperedFileIsReadWithinItsSizeAndKeepsWhatIsAppendedAfter)
{
    struct TCase {
        const char* Name;
        std::function<std::string(const std::string&)> Tamper;  // from the full journal's bytes
    };
    const std::size_t Last = kHeader + 31 * (kRecordHead + 104);  // where the 37-byte record starts
    const std::size_t Second = kHeader + kRecordHead + 104;
    const TCase Cases[] = {
        {"the last record's padding cut off", [](const std::string& B) { return B.substr(0, B.size() - 3); }},
        {"one byte of the padding cut off", [](const std::string& B) { return B.substr(0, B.size() - 1); }},
        {"the file grown by odd bytes", [](const std::string& B) { return B + std::string(5, '\0'); }},
        {"grown by a whole record's head and odd bytes", [](const std::string& B) { return B + std::string(29, 'q'); }},
        {"a length of all ones",
         [Last](std::string B) {
             Put<std::uint32_t>(B, Last, 0xFFFFFFFFu);
             return B;
         }},
        {"a length one past the file",
         [Second](std::string B) {
             Put<std::uint32_t>(B, Second, static_cast<std::uint32_t>(B.size() - Second - kRecordHead + 1));
             return B;
         }},
        {"a zero-filled tail",
         [Second](std::string B) {
             std::fill(B.begin() + static_cast<std::ptrdiff_t>(Second), B.end(), '\0');
             return B;
         }},
        {"a zero-filled tail in generation 0",
         [Second](std::string B) {
             Put<std::uint64_t>(B, 8, 0);
             std::fill(B.begin() + static_cast<std::ptrdiff_t>(Second), B.end(), '\0');
             return B + "odd";
         }},
        {"only the header and a record's head, and odd bytes",
         [](const std::string& B) { return B.substr(0, kHeader + kRecordHead + 3); }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        fs::remove(FFile);
        const std::string Tampered = Case.Tamper(FullJournal(FFile));
        WriteAll(FFile, Tampered);
        std::vector<std::string> Expected;
        {
            std::unique_ptr<TJournalFile> Journal;
            try {
                Journal = std::make_unique<TJournalFile>(FFile, "store");
            } catch (const EStoreError& E) {
                EXPECT_THAT(E.what(), ::testing::HasSubstr(FFile));
                continue;
            }
            EXPECT_LE(Journal->End(), Tampered.size());
            Expected = Journal->Records();
            for (int I = 0; I < 1000; ++I) {
                const std::string Record = "appended " + std::to_string(I);
                if (!Journal->Append(Record)) {
                    break;
                }
                Expected.push_back(Record);
                ASSERT_LE(Journal->End(), Tampered.size());
            }
            EXPECT_EQ(Journal->Records(), Expected);
        }
        EXPECT_EQ(fs::file_size(FFile), Tampered.size());
        TJournalFile Again(FFile, "store");
        EXPECT_EQ(Again.Records(), Expected);
    }
}

TEST_F(JournalHostileTest, AnAppendInTheSlotOfABrokenRecordEndsWhatIsRead)
{
    {
        TJournalFile Journal(FFile, "store", 4096);
        for (const char* Record : {"r0", "r1", "r2", "r3", "r4"}) {
            ASSERT_TRUE(Journal.Append(Record));
        }
    }
    // r2's bytes changed: its check fails, and r3 and r4 after it were
    // never acknowledged as far as a reader can tell.
    std::string Bytes = ReadAll(FFile);
    const std::size_t R2 = kHeader + 2 * (kRecordHead + 8);
    Bytes[R2 + kRecordHead] = 'X';
    WriteAll(FFile, Bytes);
    {
        TJournalFile Journal(FFile, "store");
        EXPECT_THAT(Journal.Records(), ::testing::ElementsAre("r0", "r1"));
        ASSERT_EQ(Journal.End(), R2);
        // The same length as r2: the next record would start where r3 does.
        ASSERT_TRUE(Journal.Append("n2"));
        EXPECT_THAT(Journal.Records(), ::testing::ElementsAre("r0", "r1", "n2"));
    }
    TJournalFile Journal(FFile, "store");
    EXPECT_THAT(Journal.Records(), ::testing::ElementsAre("r0", "r1", "n2"));
}

TEST(RecordNumbersTest, NumbersNoTimeOrIdCanHoldAreRefused)
{
    TIntakeRecord Put;
    Put.Id = 42;
    Put.AtMs = 1765800000123;
    Put.Item.MsgID = "m1";
    const std::string Intake = EncodeIntakeRecord(Put);
    const std::size_t ReportAtAt = Intake.size() - 8;
    TOutboxRecord Outbox;
    Outbox.FirstId = 7;
    Outbox.QueuedAtMs = 1765800000123;
    Outbox.Rows.resize(2);
    const std::string Queued = EncodeOutboxRecord(Outbox);
    // The furthest a time of the store's clock reaches, in milliseconds.
    const std::int64_t FarMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(TStoreTime::duration::max()).count();
    struct TCase {
        const std::string* Bytes;
        std::size_t At;
        std::int64_t Value;
        bool Read;
    };
    const TCase Cases[] = {
        {&Intake, IntakeRecordIdAt, INT64_MAX, false},
        {&Intake, IntakeRecordIdAt, INT64_MAX - 1, true},
        {&Intake, IntakeRecordIdAt, INT64_MIN, false},
        {&Intake, IntakeRecordIdAt, 0, false},
        {&Intake, IntakeRecordIdAt + 8, INT64_MAX, false},  // received at
        {&Intake, IntakeRecordIdAt + 8, INT64_MIN, false},
        {&Intake, IntakeRecordIdAt + 8, FarMs, true},
        {&Intake, IntakeRecordIdAt + 8, FarMs + 1, false},
        {&Intake, IntakeRecordIdAt + 8, -FarMs, true},
        {&Intake, ReportAtAt, INT64_MAX, false},
        {&Intake, ReportAtAt, INT64_MIN, false},
        {&Queued, OutboxRecordIdAt, INT64_MAX, false},
        {&Queued, OutboxRecordIdAt, INT64_MAX - 1, false},  // its second row's id is the largest
        {&Queued, OutboxRecordIdAt, INT64_MAX - 2, true},
        {&Queued, OutboxRecordIdAt, INT64_MIN, false},
        {&Queued, OutboxRecordIdAt, 0, false},
        {&Queued, OutboxRecordIdAt + 8, INT64_MAX, false},  // queued at
        {&Queued, OutboxRecordIdAt + 8, INT64_MIN, false},
        {&Queued, OutboxRecordIdAt + 8, FarMs, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Bytes == &Intake ? "intake" : "outbox") + " at " + std::to_string(Case.At) +
                     ": " + std::to_string(Case.Value));
        std::string Bytes = *Case.Bytes;
        SetRecordInt(Bytes, Case.At, Case.Value);
        const bool Read =
            Case.Bytes == &Intake ? DecodeIntakeRecord(Bytes).has_value() : DecodeOutboxRecord(Bytes).has_value();
        EXPECT_EQ(Read, Case.Read);
    }
    // A mark names a row: no arithmetic on its id.
    TIntakeRecord Mark;
    Mark.Kind = TIntakeRecord::irMark;
    Mark.Id = INT64_MIN;
    Mark.AtMs = INT64_MAX;
    EXPECT_TRUE(DecodeIntakeRecord(EncodeIntakeRecord(Mark)));
}

}  // namespace
}  // namespace sorvik
