// The files beside a SQLite store: made for their owner alone, refused
// when something else lies in their place (without waiting on it), and a
// WAL that gives its space back once the store is idle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "../TestEnv.h"
#include "store/StoreError.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteCheckpointer.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TInboxItem Message(const std::string& aMsgID, std::size_t aBodySize = 16)
{
    TInboxItem Item;
    Item.Account = "acc1";
    Item.MsgID = aMsgID;
    Item.From = "+491701";
    Item.To = "+49000";
    Item.Body = std::string(aBodySize, 'b');
    return Item;
}

// Runs aBody in a child process for at most aLimit: what it raised, empty
// when it returned, or "(still running)" when it had to be killed.
std::string RunBounded(const std::function<void()>& aBody, std::chrono::milliseconds aLimit)
{
    int Pipe[2];
    if (::pipe(Pipe) != 0) {
        return "pipe failed";
    }
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Pipe[0]);
        std::string Error;
        try {
            aBody();
        } catch (const std::exception& E) {
            Error = E.what();
            if (Error.empty()) {
                Error = "(an error without text)";
            }
        }
        (void)!::write(Pipe[1], Error.data(), Error.size());
        ::_exit(0);
    }
    ::close(Pipe[1]);
    std::string Result;
    pollfd Fd{Pipe[0], POLLIN, 0};
    const auto Deadline = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
        const auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        if (Left.count() <= 0 || ::poll(&Fd, 1, static_cast<int>(Left.count())) == 0) {
            ::kill(Child, SIGKILL);
            Result = "(still running)";
            break;
        }
        char Buffer[512];
        const ssize_t Got = ::read(Pipe[0], Buffer, sizeof Buffer);
        if (Got <= 0) {
            break;
        }
        Result.append(Buffer, static_cast<std::size_t>(Got));
    }
    ::close(Pipe[0]);
    ::waitpid(Child, nullptr, 0);
    return Result;
}

class StoreFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-files-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = (FDir / "store.db").string();
    }
    void TearDown() override { fs::remove_all(FDir); }

    fs::path FDir;
    std::string FFile;
};

mode_t ModeOf(const std::string& aFile)
{
    struct stat St {};
    return ::stat(aFile.c_str(), &St) == 0 ? (St.st_mode & 07777) : 07777;
}

TEST_F(StoreFilesTest, TheStoreAndItsWalAreForItsOwnerAloneWhateverTheUmask)
{
    const mode_t Old = ::umask(022);
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.Put(Message("m1"));
        ASSERT_TRUE(fs::exists(FFile + "-wal"));
        for (const char* Suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(Suffix);
            EXPECT_EQ(ModeOf(FFile + Suffix), 0600u);
        }
        // Nobody else reads the texts, not even from the WAL.
        EXPECT_THAT(testing::RunUnprivileged([this] {
                        if (::access((FFile + "-wal").c_str(), R_OK) == 0 || ::access(FFile.c_str(), R_OK) == 0) {
                            throw std::runtime_error("readable");
                        }
                    }),
                    "");
    }
    // A mode its owner chose is kept, and so its WAL's.
    ASSERT_EQ(::chmod(FFile.c_str(), 0640), 0);
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.Put(Message("m2"));
        EXPECT_EQ(ModeOf(FFile), 0640u);
        EXPECT_EQ(ModeOf(FFile + "-wal"), 0640u);
    }
    ::umask(Old);
}

TEST_F(StoreFilesTest, WhatIsNoRegularFileInAStoresPlaceIsRefusedAtOnceNamingIt)
{
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.Put(Message("m1"));
    }
    const auto Bounded = [](const std::function<void()>& aBody) { return RunBounded(aBody, std::chrono::seconds(5)); };
    struct TCase {
        const char* Name;
        std::string Path;  // what is made a pipe, a folder or a link to a pipe
        int Kind;          // 0 pipe, 1 folder, 2 link to a pipe
    };
    const TCase Cases[] = {
        {"the intake journal a pipe", FFile + ".intake", 0},
        {"the outbox journal a pipe", FFile + ".outbox", 0},
        {"the intake journal a folder", FFile + ".intake", 1},
        {"the outbox journal a link to a pipe", FFile + ".outbox", 2},
        {"the store a pipe", (FDir / "pipe.db").string(), 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Pipe = (FDir / "a-pipe").string();
        if (Case.Kind != 1) {
            ASSERT_EQ(::mkfifo(Case.Kind == 2 ? Pipe.c_str() : Case.Path.c_str(), 0600), 0);
        }
        if (Case.Kind == 1) {
            fs::create_directory(Case.Path);
        } else if (Case.Kind == 2) {
            fs::create_symlink(Pipe, Case.Path);
        }
        const std::string Store = Case.Path.ends_with(".db") ? Case.Path : FFile;
        // The service's start: the store, the outbox journal, the intake;
        // and a writer beside it.
        EXPECT_THAT(Bounded([&Store] {
                        TSqliteMessageStore S;
                        S.Open(Store);
                        S.OpenOutboxJournal();
                        S.OpenIntake(true);
                        S.Put(Message("m2"));
                    }),
                    ::testing::AllOf(HasSubstr(SStoreError), HasSubstr(Case.Path)));
        fs::remove_all(Case.Path);
        fs::remove(Pipe);
    }
    // A store that is not there yet is not made beside such a journal.
    const std::string Fresh = (FDir / "fresh.db").string();
    ASSERT_EQ(::mkfifo((Fresh + ".intake").c_str(), 0600), 0);
    EXPECT_THAT(Bounded([&Fresh] { TSqliteMessageStore().Open(Fresh); }), HasSubstr(Fresh + ".intake"));
    EXPECT_FALSE(fs::exists(Fresh));
    // The journals themselves, opened without the store.
    const std::string Pipe = (FDir / "journal-pipe").string();
    ASSERT_EQ(::mkfifo(Pipe.c_str(), 0600), 0);
    EXPECT_THAT(Bounded([&Pipe] { TJournalFile Journal(Pipe, "my.db"); }), HasSubstr(Pipe));
    EXPECT_THAT(Bounded([&Pipe] { TJournalFile::OpenOwned(Pipe, "my.db", "outbox journal", false); }), HasSubstr(Pipe));
    // A pipe put there while a writer has the store open: its writes go on.
    TSqliteMessageStore Writer;
    Writer.Open(FFile);
    ASSERT_EQ(::mkfifo((FFile + ".intake").c_str(), 0600), 0);
    EXPECT_EQ(Bounded([&Writer] { Writer.Put(Message("m3")); }), "");
}

TEST_F(StoreFilesTest, TheWalIsCutBackOnceTheStoreIsIdle)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    {
        // A reader at work all the while keeps the WAL from starting afresh:
        // it grows well past its limit.
        TSqliteDb Reader(FFile, TSqliteDb::omReadOnly);
        TSqliteTransaction Tx(Reader, false);
        TSqliteStmt S = Reader.Prepare("SELECT count(*) FROM inbox");
        S.Step();
        for (int I = 0; I < 2500; ++I) {
            Store.Put(Message("m" + std::to_string(I), 4000));
        }
        ASSERT_GT(fs::file_size(FFile + "-wal"), 2 * static_cast<std::uintmax_t>(TSqliteCheckpointer::WalLimitBytes));
    }
    // A few commits more after the reader is gone, then idle.
    for (int I = 0; I < 5; ++I) {
        Store.Put(Message("n" + std::to_string(I), 4000));
    }
    const auto Deadline = std::chrono::steady_clock::now() + TSqliteCheckpointer::IdleAfter * 5;
    while (fs::file_size(FFile + "-wal") > static_cast<std::uintmax_t>(TSqliteCheckpointer::WalLimitBytes) &&
           std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(fs::file_size(FFile + "-wal"), static_cast<std::uintmax_t>(TSqliteCheckpointer::WalLimitBytes));
    EXPECT_EQ(Store.Unprocessed(3000).size(), 2505u);
}

}  // namespace
}  // namespace sorvik
