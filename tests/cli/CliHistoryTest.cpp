// history and status: what sorvik-cli reads back from the message store.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "CliFixture.h"
#include "CliRun.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;

TEST_F(CliRun, HistoryAndStatusReadWhatWasSentAndReceived)
{
    // Nothing stored yet: no rows, and no empty store left behind.
    EXPECT_EQ(Run({"history"}), 0) << Err.str();
    EXPECT_EQ(Out.str().find("2026"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Dir / "cli.db"));

    ASSERT_EQ(Run({"--quiet", "send", "--to", "4917001", "--text", "first, \"quoted\"", "--report", "all"}), 0)
        << Err.str();
    const std::string first = Lines(Out.str()).at(0);
    // Refused as it is read (XML cannot carry ESC): nothing is sent or recorded.
    ASSERT_EQ(Run({"--quiet", "send", "--to", "4917002", "--text", "=1+1\x1b[2J"}), cli::ecUsage) << Err.str();
    EXPECT_EQ(Err.str(), "sorvik-cli: --text: character 5 is a control character (U+001B)\n");
    ASSERT_EQ(Run({"--quiet", "send", "--to", "4917002", "--text", "=1+1"}), 0) << Err.str();
    sim::TQueuedItem incoming;
    incoming.FromNumber = "4917003";
    incoming.ToNumber = "CLI";
    incoming.Text = "line one\nline two";
    Sim->State().Enqueue("CLI", incoming);
    // The reports of both and the incoming message.
    ASSERT_EQ(Run({"listen", "--max", "3", "--seconds", "20"}), 0) << Err.str();

    ASSERT_EQ(Run({"history"}), 0) << Err.str();
    const auto rows = Lines(Out.str());
    ASSERT_EQ(rows.size(), 3u) << Out.str();
    EXPECT_NE(rows[0].find("  received  4917003 -> CLI  \"line one\\nline two\"  processed"), std::string::npos)
        << rows[0];
    EXPECT_NE(rows[1].find("\"=1+1\"  SUCCESS ISUC_DELIVERED delivered"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find("SUCCESS ISUC_DELIVERED delivered  Id:\"" + first + "\""), std::string::npos) << rows[2];

    struct Case {
        std::vector<std::string> Args;
        std::size_t Rows;
    };
    const Case filters[] = {
        {{"history", "--sent"}, 2},
        {{"history", "--received"}, 1},
        {{"history", "--number", "4917002"}, 1},
        {{"history", "--limit", "1"}, 1},
        {{"history", "--since", "2000-01-01"}, 3},
        {{"history", "--since", "2999-01-01"}, 0},
    };
    for (const Case& c : filters) {
        ASSERT_EQ(Run(c.Args), 0) << Err.str();
        EXPECT_EQ(Lines(Out.str()).size(), c.Rows) << c.Args.back();
    }

    ASSERT_EQ(Run({"history", "--csv", "--sent"}), 0) << Err.str();
    const std::string csv = Out.str();
    EXPECT_EQ(csv.rfind("Time,Direction,From,To,Body,Status,Id,Instance\r\n", 0), 0u) << csv;
    EXPECT_NE(csv.find(",sent,CLI,4917001,\"first, \"\"quoted\"\"\",SUCCESS ISUC_DELIVERED delivered,"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find(",'=1+1,SUCCESS ISUC_DELIVERED delivered,"), std::string::npos) << csv;

    ASSERT_EQ(Run({"status", first}), 0) << Err.str();
    const auto status = Lines(Out.str());
    ASSERT_EQ(status.size(), 6u) << Out.str();
    EXPECT_EQ(status[0], "Id: \"" + first + "\"");
    EXPECT_EQ(status[1], "From: CLI To: 4917001 Kind: text");
    EXPECT_EQ(status[4], "Answer: accepted");
    EXPECT_EQ(status[5].rfind("Report: SUCCESS ISUC_DELIVERED delivered at ", 0), 0u) << status[5];

    EXPECT_EQ(Run({"status", "no such id"}), cli::ecNotFound);
    EXPECT_NE(Err.str().find("no submission with the id \"no such id\""), std::string::npos) << Err.str();
}

TEST_F(CliRun, HistoryArgumentsAreChecked)
{
    struct Case {
        std::vector<std::string> Args;
        const char* Error;
    };
    // Error is only a fragment of the message, enough to tell which check refused the arguments.
    // The last case shows that options belong to a command: history takes --csv, status does not.
    const Case cases[] = {
        {{"history", "--sent", "--received"}, "--sent and --received exclude each other"},
        {{"history", "--since", "yesterday"}, "--since: 'yesterday' is not"},
        {{"history", "--limit", "0"}, "--limit"},
        {{"history", "extra"}, "unexpected argument 'extra'"},
        {{"status"}, "status: the message id is missing"},
        {{"status", "a", "b"}, "unexpected argument 'b'"},
        {{"status", "--csv"}, "unknown option '--csv'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.Args), cli::ecUsage) << c.Error;
        EXPECT_NE(Err.str().find(c.Error), std::string::npos) << Err.str();
    }
}

TEST_F(CliRun, HistoryWithTheStoreOffSaysSo)
{
    // SetUp already wrote a [VM_WS-Client] section, so this relies on a repeated section being
    // read as well as the first. NUL as the file name switches the store off.
    std::ofstream(Dir / "cli.ini", std::ios::app) << "[VM_WS-Client]\nStoreFile=NUL\n";
    EXPECT_EQ(Run({"history"}), cli::ecOther);
    EXPECT_NE(Err.str().find("the message store is off"), std::string::npos) << Err.str();
}

// Reading never writes: no migration, no journal files; a store of an
// older version is named as such and left for the next connect to update.
TEST_F(CliRun, HistoryAndStatusReadTheStoreWithoutChangingIt)
{
    ASSERT_EQ(Run({"--quiet", "send", "--to", "4917001", "--text", "kept"}), 0) << Err.str();
    const std::string id = Lines(Out.str()).at(0);
    const std::filesystem::path store = Dir / "cli.db";
    // A directory is iterated in no particular order; the set makes two listings comparable.
    auto listing = [this] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Dir))
            names.insert(entry.path().filename().string());
        return names;
    };
    auto content = [&store] {
        std::ifstream in(store, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The database is closed when the lambda returns, so the change is in the file before
    // content() reads it. Only the version number changes; the tables stay as the send left them.
    auto setVersion = [&store](int aVersion) {
        TSqliteDb db(store.string(), TSqliteDb::omReadWriteCreate);
        db.Exec(("PRAGMA user_version = " + std::to_string(aVersion)).c_str());
    };
    // Taken after the send, so the store itself is part of it, and a journal file left behind by a
    // read would show up as an extra name.
    const auto before = listing();

    ASSERT_EQ(Run({"status", id}), 0) << Err.str();
    ASSERT_EQ(Run({"history"}), 0) << Err.str();
    EXPECT_EQ(Lines(Out.str()).size(), 1u) << Out.str();
    EXPECT_EQ(listing(), before);

    struct Case {
        int Version;
        const char* Error;
    };
    // The version that the program writes lies between these two: 1 is reported as older and 99 as
    // newer.
    const Case cases[] = {
        {1, "the file was written by an older version of the program; connect once to bring it up to date"},
        {99, "the file was written by a newer version of the program"},
    };
    for (const Case& c : cases) {
        setVersion(c.Version);
        // Read after setVersion, which changes the file itself; from here on only the two commands
        // could alter it.
        const std::string bytes = content();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"history"}, {"status", id}}) {
            EXPECT_EQ(Run(args), cli::ecOther) << args[0];
            EXPECT_NE(Err.str().find("\"" + store.string() + "\": " + c.Error), std::string::npos) << Err.str();
        }
        // With EXPECT_TRUE a mismatch prints the version and not the bytes of two database files.
        EXPECT_TRUE(content() == bytes) << c.Version;
        EXPECT_EQ(listing(), before) << c.Version;
    }
}

TEST_F(CliRun, HistoryAndStatusShowALongMessageAsOneRowWithItsParts)
{
    {
        TSqliteMessageStore store;
        store.Open((Dir / "cli.db").string());
        std::vector<TSubmission> parts(3);
        for (int i = 0; i < 3; ++i) {
            TSubmission& part = parts[i];
            part.MsgID = "long-" + std::to_string(i + 1);
            part.Account = "CLI";
            part.To = "4917001";
            part.From = "CLI";
            part.Body = "piece" + std::to_string(i + 1) + " ";
            part.SubmittedAt = std::chrono::system_clock::now();
            part.Accepted = true;
            part.PartsOf = "long-1";
            part.PartIndex = i + 1;
            part.PartCount = 3;
        }
        store.RecordSubmissions(parts);
        for (const char* id : {"long-1", "long-3"})
            ASSERT_TRUE(store.ApplyReport("CLI", id, "SUCCESS", "ISUC_DELIVERED", "delivered", parts[0].SubmittedAt));
    }
    ASSERT_EQ(Run({"history"}), 0) << Err.str();
    const auto rows = Lines(Out.str());
    ASSERT_EQ(rows.size(), 1u) << Out.str();
    EXPECT_NE(rows[0].find("\"piece1 piece2 piece3 \"  2 of 3 parts delivered  Id:\"long-1\""), std::string::npos)
        << rows[0];

    ASSERT_EQ(Run({"status", "long-2"}), 0) << Err.str();
    const auto status = Lines(Out.str());
    ASSERT_EQ(status.size(), 10u) << Out.str();
    EXPECT_EQ(status[0], "Id: \"long-2\"");
    EXPECT_EQ(status[5], "Report: none yet");
    EXPECT_EQ(status[6], "Part 2 of 3 of a long message: 2 of 3 parts delivered");
    EXPECT_EQ(status[7], "  Part 1: Id:\"long-1\"  SUCCESS ISUC_DELIVERED delivered");
    EXPECT_EQ(status[8], "  Part 2: Id:\"long-2\"  accepted");
    EXPECT_EQ(status[9], "  Part 3: Id:\"long-3\"  SUCCESS ISUC_DELIVERED delivered");
}
