// sorvik-cli queue: rows for the service's outbox, printed at once, nothing
// sent; status of an outbox row.
#include "CliFixture.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace {

using sorvik::TSqliteMessageStore;

TEST_F(CliRun, QueueStoresEveryNumberAndCopyAndSendsNothing)
{
    const std::string numbers = WriteFile("numbers.txt", "491701\n# a comment\n491702\n");
    ASSERT_EQ(Run({"--quiet", "queue", "--to", "491700", "--to-file", numbers, "--hex", "0500030A0201CAFE", "--udh",
                   "--priority", "VIP", "--count", "2"}),
              0)
        << Err.str();
    const auto ids = Lines(Out.str());
    // Three numbers, 491700 from --to and two from the file with its comment line skipped, times
    // two copies make 6 rows.
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(Sim->State().Counters().Send, 0u);

    TSqliteMessageStore store;
    store.Open((Dir / "cli.db").string());
    // Ids are printed in queueing order, so the last one belongs to the second copy of the file's
    // last number.
    const auto last = store.FindOutbox(std::stoll(ids.back()));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->To, "491702");
    EXPECT_TRUE(last->Binary && last->WithUDH);
    // The header bytes stay at the front of the hex body as given; only WithUDH tells that they
    // are there.
    EXPECT_EQ(last->Body, "0500030A0201CAFE");
    EXPECT_EQ(last->Priority, 0);
    store.Close();

    // Each Run starts Out afresh, which is why the ids were copied out of it before this second
    // command.
    ASSERT_EQ(Run({"status", ids.front()}), 0) << Err.str();
    EXPECT_NE(Out.str().find("Outbox: " + ids.front() + " queued"), std::string::npos) << Out.str();
}

// A long text is queued whole: the service sends it as its parts.
TEST_F(CliRun, QueueTakesALongTextUpToMaxParts)
{
    // A part of a split text holds 153 septets, so 1530 fill exactly 10 parts, the most the
    // default MaxParts lets through.
    const std::string text(1530, 'x');
    ASSERT_EQ(Run({"--quiet", "queue", "--to", "491700", "--text", text}), 0) << Err.str();
    const auto ids = Lines(Out.str());
    ASSERT_EQ(ids.size(), 1u);
    TSqliteMessageStore store;
    store.Open((Dir / "cli.db").string());
    const auto row = store.FindOutbox(std::stoll(ids.front()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Body, text);
    store.Close();
}

TEST_F(CliRun, QueueRefusesWhatSendRefusesAndAStoreThatIsOff)
{
    EXPECT_EQ(Run({"queue", "--text", "no number"}), 2);
    // Over MaxParts (10 by default; 1530 septets fill 10 parts), with its count.
    EXPECT_EQ(Run({"queue", "--to", "1", "--text", std::string(1531, 'x')}), 2);
    EXPECT_NE(Err.str().find("--text: The message needs 11 parts, more than MaxParts (10)"), std::string::npos)
        << Err.str();
    // Two hex digits make a byte and a part carries 134 of them: 10 parts end at 1340 bytes, so
    // 1341 need an eleventh.
    EXPECT_EQ(Run({"queue", "--to", "1", "--hex", std::string(2 * 1341, 'A')}), 2);
    EXPECT_NE(Err.str().find("--hex: The message needs 11 parts"), std::string::npos) << Err.str();
    EXPECT_EQ(Run({"queue", "--to", "1", "--hex", "0G"}), 2);
    const std::string off = WriteFile("off.ini", "[VM_WS-Client]\nStoreFile=NUL\n");
    EXPECT_EQ(RunBare({"-I:" + off, "queue", "--to", "1", "--text", "x"}), 4);
    EXPECT_NE(Err.str().find("no outbox"), std::string::npos) << Err.str();
    // A refused command must not even create the database file.
    EXPECT_FALSE(std::filesystem::exists(Dir / "cli.db"));
}

}  // namespace
