// The outbox's sender against the gateway simulator on loopback: what it
// does when a row cannot be written as a request, when its outcome cannot
// be stored, and when a row's retry time lies far ahead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "../PgTestDb.h"
#include "client/VelmoraWSClient.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxSender.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = std::chrono::seconds(20))
{
    const auto Deadline = std::chrono::steady_clock::now() + aLimit;
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > Deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class OutboxSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-sender-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FStore.Open((FDir / "store.db").string());
        FLog.SetFiles((FDir / "sorvikd.log").string(), "");
        sim::TGatewaySim::TOptions Options;
        FSim = std::make_unique<sim::TGatewaySim>(Options);
        FSim->Start();
        FClient.SetParams({"BA_ID=AB", "GATEWAY_URL=" + FSim->BaseURL()});
        FClient.Open();
        FSender = std::make_unique<TOutboxSender>(FClient, FStore, FSettings, FLog, FMetrics);
    }
    void TearDown() override
    {
        FSender.reset();
        FSim.reset();
        FStore.Close();
        fs::remove_all(FDir);
    }

    TOutboxMessage Row(const std::string& aText)
    {
        TOutboxMessage M;
        M.To = "491701234567";
        M.Body = aText;
        return M;
    }
    std::size_t Sends() const
    {
        std::size_t Count = 0;
        for (const auto& Request : FSim->State().RequestLog()) {
            Count += Request.Operation == "send" ? 1 : 0;
        }
        return Count;
    }
    std::string LogText() const
    {
        std::ifstream In(FDir / "sorvikd.log");
        return std::string(std::istreambuf_iterator<char>(In), {});
    }
    TOutboxState StateOf(std::int64_t aId) { return FStore.FindOutbox(aId).value_or(TOutboxMessage{}).State; }

    fs::path FDir;
    TSqliteMessageStore FStore;
    TDaemonSettings FSettings;
    TDaemonLog FLog;
    TMetrics FMetrics;
    std::unique_ptr<sim::TGatewaySim> FSim;
    TVelmoraWSClient FClient;
    std::unique_ptr<TOutboxSender> FSender;
};

// Eight sessions against a gateway that takes its time and breaks a
// quarter of its answers off: each number's rows reach it in order (a
// retry before the next row), every row under one message id however
// often it is tried, several rows in flight at once but never two of one
// number.
TEST_F(OutboxSenderTest, SessionsAtOnceKeepTheOrderPerNumberAndOneIdPerRow)
{
    sim::TAccountSettings Gateway;
    Gateway.LatencyMs = 10;
    Gateway.Faults.push_back(sim::TFaultRule{sim::TFaultKind::Reset, 0.25, "send", 0, 0});
    FSim->State().SetAccountSettings("AB", Gateway);
    TDaemonSettings Settings;
    Settings.OutboxSessions = 8;
    Settings.OutboxRetries = 30;
    Settings.OutboxRetryDelay = std::chrono::milliseconds(20);
    FSender = std::make_unique<TOutboxSender>(FClient, FStore, Settings, FLog, FMetrics);

    constexpr int kNumbers = 8, kPerNumber = 12;
    std::vector<TOutboxMessage> Rows;
    for (int i = 0; i < kPerNumber; ++i)
        for (int n = 0; n < kNumbers; ++n) {
            TOutboxMessage M = Row(std::to_string(n) + ":" + std::to_string(i));
            M.To = "4917000000" + std::to_string(n);
            Rows.push_back(M);
        }
    const auto Ids = FStore.Enqueue(Rows);
    TSqliteDb Db(FStore.FileName(), TSqliteDb::omReadWriteCreate);
    Db.SetBusyTimeout(5000);
    auto InFlight = [&](const char* aSql) {
        TSqliteStmt S = Db.Prepare(aSql);
        return S.Step() ? S.Int(0) : 0;
    };
    FSender->Start();
    std::int64_t MostInFlight = 0, MostOfOneNumber = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            MostInFlight = std::max(MostInFlight, InFlight("SELECT count(*) FROM outbox WHERE state = 'sending'"));
            MostOfOneNumber = std::max(MostOfOneNumber, InFlight("SELECT count(*) FROM outbox WHERE state = "
                                                                 "'sending' GROUP BY to_number ORDER BY 1 DESC"));
            return FStore.CountOutbox().Accepted == static_cast<std::int64_t>(Ids.size());
        },
        std::chrono::seconds(60)));
    FSender->Stop();
    EXPECT_GT(MostInFlight, 1);
    EXPECT_LE(MostInFlight, 8);
    EXPECT_EQ(MostOfOneNumber, 1);
    EXPECT_GT(FMetrics.Retried.load(), 0u);

    // The gateway's log: per number, the rows' indexes never go back; per
    // row, one message id.
    std::map<std::string, int> LastIndex;
    std::map<std::string, std::set<std::string>> IdsOfRow;
    for (const auto& Request : FSim->State().RequestLog()) {
        if (Request.Operation != "send")
            continue;
        const auto Text = Request.Summary.find(" text=");
        const auto MsgID = Request.Summary.find(" msgID=");
        ASSERT_NE(Text, std::string::npos);
        ASSERT_NE(MsgID, std::string::npos);
        const std::string Body = Request.Summary.substr(Text + 6, MsgID - Text - 6);
        const std::string Number = Body.substr(0, Body.find(':'));
        const int Index = std::stoi(Body.substr(Body.find(':') + 1));
        const auto Last = LastIndex.find(Number);
        EXPECT_TRUE(Last == LastIndex.end() || Last->second <= Index) << Body << " after " << Last->second;
        LastIndex[Number] = Index;
        IdsOfRow[Body].insert(Request.Summary.substr(MsgID + 7));
    }
    EXPECT_EQ(IdsOfRow.size(), Ids.size());
    for (const auto& [Body, MsgIDs] : IdsOfRow)
        EXPECT_EQ(MsgIDs.size(), 1u) << Body;
}

// A stop breaks a submission off; a new start on the same open store sends
// it again with its id.
TEST_F(OutboxSenderTest, ARowBrokenOffByAStopGoesAtTheNextStartWithItsId)
{
    sim::TAccountSettings Slow;
    Slow.LatencyMs = 3000;
    FSim->State().SetAccountSettings("AB", Slow);
    const auto Ids = FStore.Enqueue({Row("broken off")});
    FSender->Start();
    ASSERT_TRUE(WaitFor([&] { return Sends() == 1; }));
    FSender->Stop();
    ASSERT_EQ(StateOf(Ids[0]), TOutboxState::osSending);
    FSim->State().SetAccountSettings("AB", sim::TAccountSettings{});
    FSender->Start();
    ASSERT_TRUE(WaitFor([&] { return StateOf(Ids[0]) == TOutboxState::osAccepted; }, std::chrono::seconds(10)));
    FSender->Stop();
    const auto Log = FSim->State().RequestLog();
    ASSERT_EQ(Sends(), 2u);
    EXPECT_EQ(Log[0].Summary, Log[1].Summary);  // the same message id
}

TEST_F(OutboxSenderTest, AnAcceptanceTheStoreDidNotTakeIsRecordedLaterAndNeverSentAgain)
{
    TSqliteDb Db(FStore.FileName(), TSqliteDb::omReadWriteCreate);
    Db.SetBusyTimeout(5000);
    // The store refuses to record an acceptance while "full" says so, as
    // a full disk would.
    Db.Exec(
        "CREATE TABLE full(yes INTEGER); INSERT INTO full VALUES(1); "
        "CREATE TRIGGER full_disk BEFORE UPDATE OF state ON outbox "
        "WHEN NEW.state = 'accepted' AND (SELECT yes FROM full) = 1 "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    const auto Ids = FStore.Enqueue({Row("first"), Row("second")});
    FSender->Start();
    const auto Refusals = [this] {
        const std::string Log = LogText();
        std::size_t Count = 0;
        for (std::size_t At = Log.find("database or disk is full"); At != std::string::npos;
             At = Log.find("database or disk is full", At + 1)) {
            ++Count;
        }
        return Count;
    };
    ASSERT_TRUE(WaitFor([&] { return Refusals() >= 3; }));
    EXPECT_EQ(Sends(), 1u);
    Db.Exec("UPDATE full SET yes = 0");
    ASSERT_TRUE(WaitFor([&] { return StateOf(Ids[1]) == TOutboxState::osAccepted; }));
    EXPECT_EQ(StateOf(Ids[0]), TOutboxState::osAccepted);
    EXPECT_EQ(FStore.FindOutbox(Ids[0])->Attempts, 1);
    EXPECT_EQ(Sends(), 2u);
    EXPECT_EQ(FMetrics.Accepted.load(), 2u);
}

TEST_F(OutboxSenderTest, ARowThatCannotBeWrittenAsARequestIsRefusedAtOnceAndTheNextGoes)
{
    const auto Ids = FStore.Enqueue({Row("escape \x1b[2J here"), Row("next")});
    FSender->Start();
    ASSERT_TRUE(WaitFor([&] { return StateOf(Ids[1]) == TOutboxState::osAccepted; }, std::chrono::seconds(5)));
    const TOutboxMessage Bad = *FStore.FindOutbox(Ids[0]);
    EXPECT_EQ(Bad.State, TOutboxState::osRefused);
    EXPECT_EQ(Bad.Attempts, 1);
    EXPECT_THAT(Bad.Detail, HasSubstr("not submitted: "));
    EXPECT_EQ(Sends(), 1u);
    EXPECT_EQ(FMetrics.Retried.load(), 0u);
}

TEST_F(OutboxSenderTest, ARetryTimeFarAheadIsBroughtForwardAndLoggedOnce)
{
    const auto Ids = FStore.Enqueue({Row("held"), Row("behind it")});
    {
        TSqliteDb Db(FStore.FileName(), TSqliteDb::omReadWriteCreate);
        Db.SetBusyTimeout(5000);
        // 2100-01-01
        Db.Exec(("UPDATE outbox SET next_at = 4102444800000 WHERE id = " + std::to_string(Ids[0])).c_str());
    }
    FSender->Start();
    ASSERT_TRUE(WaitFor([&] { return LogText().find("later than any retry waits") != std::string::npos; },
                        std::chrono::seconds(5)));
    // Many polls later, still said once; the row now waits the longest
    // retry's time at most.
    std::this_thread::sleep_for(TOutboxSender::PollInterval * 5);
    const std::string Log = LogText();
    EXPECT_EQ(Log.find("later than any retry waits"), Log.rfind("later than any retry waits"));
    EXPECT_THAT(Log, HasSubstr("Outbox " + std::to_string(Ids[0]) + " was to be tried again at "));
    const auto Wait = FStore.FindOutbox(Ids[0])->NextAt - std::chrono::system_clock::now();
    EXPECT_LE(Wait, MaxBackoff);
    EXPECT_GT(Wait, MaxBackoff - std::chrono::minutes(1));
}

// An instance whose lease ran out while the gateway took its time: another
// took the row over, so recording the answer here is refused for good. The
// sender says so once and goes on with the next row, instead of trying to
// record it until it stops.
TEST(OutboxSenderTakeOverTest, AnOutcomeOfARowAnotherInstanceTookIsLeftToItAndTheNextGoes)
{
    sorvik::testing::TPgTestSchema Schema;
    if (!Schema.Available()) {
        GTEST_SKIP() << sorvik::testing::SNoTestPg;
    }
    const fs::path Dir = fs::temp_directory_path() / ("sorvik-sender-takeover-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    TPgMessageStore A("a", 1), B("b", 1);
    A.Open(Schema.Location());
    B.Open(Schema.Location());
    A.HoldRenewals(true);
    sim::TGatewaySim Sim(sim::TGatewaySim::TOptions{});
    Sim.Start();
    sim::TAccountSettings Slow;
    Slow.LatencyMs = 2500;  // past A's lease of 1 s
    Sim.State().SetAccountSettings("AB", Slow);
    TVelmoraWSClient Client;
    Client.SetParams({"BA_ID=AB", "GATEWAY_URL=" + Sim.BaseURL()});
    Client.Open();
    TDaemonSettings Settings;
    TDaemonLog Log;
    Log.SetFiles((Dir / "sorvikd.log").string(), "");
    TMetrics Metrics;
    TOutboxMessage M;
    M.To = "491701234567";
    M.Body = "slow";
    const std::int64_t Id = A.Enqueue({M}).at(0);
    {
        TOutboxSender Sender(Client, A, Settings, Log, Metrics);
        Sender.Start();
        ASSERT_TRUE(WaitFor([&] { return Sim.State().Counters().Send >= 1; }));
        // B takes the row over once A's lease has run out and records it.
        std::optional<TOutboxMessage> Taken;
        ASSERT_TRUE(WaitFor([&] {
            Taken = B.ClaimNext("AB", &TVelmoraWSClient::NewMessageID).Message;
            return Taken.has_value();
        }));
        EXPECT_EQ(Taken->Id, Id);
        B.SettleOutbox(Id, TOutboxState::osAccepted, "by b");
        // A's answer comes; then a row behind it is A's to send.
        Sim.State().SetAccountSettings("AB", sim::TAccountSettings{});
        M.Body = "next";
        const std::int64_t Next = A.Enqueue({M}).at(0);
        ASSERT_TRUE(WaitFor([&] { return A.FindOutbox(Next)->State == TOutboxState::osAccepted; }));
        // The next row went on another session; the slow answer ends too.
        EXPECT_TRUE(WaitFor([&] {
            std::ifstream In(Dir / "sorvikd.log");
            const std::string Text((std::istreambuf_iterator<char>(In)), {});
            return Text.find("not recorded here") != std::string::npos;
        }));
        Sender.Stop();
    }
    std::ifstream In(Dir / "sorvikd.log");
    const std::string Text((std::istreambuf_iterator<char>(In)), {});
    EXPECT_THAT(Text, HasSubstr("not recorded here"));
    EXPECT_EQ(Text.find("could not be recorded"), std::string::npos) << Text;
    EXPECT_EQ(B.FindOutbox(Id)->Detail, "by b");
    Client.Close();
    A.Close();
    B.Close();
    fs::remove_all(Dir);
}

}  // namespace
}  // namespace sorvik::daemon
