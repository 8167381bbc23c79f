// The outbox's sender with a long row against the gateway simulator: the
// parts go in order under one reference, each with the id its claim made;
// a refused part refuses the row, a broken answer sends that part again
// with its id and not the ones before, and a run after a crash sends only
// the parts not yet recorded accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "client/VelmoraWSClient.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxMessage.h"
#include "daemon/OutboxSender.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (!aCondition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// 150 characters of Cyrillic: UCS-2, three parts of 67 units at most.
std::string ThreePartText()
{
    std::string text;
    for (int i = 0; i < 15; ++i)
        text += "Привет мир";
    return text;
}

// A send the simulator logged: the part's id, header and flag.
struct TSend {
    std::string MsgID;
    std::string Header;
    bool MultiPart = false;
};

std::string Field(const std::string& aSummary, const std::string& aName)
{
    const std::size_t at = aSummary.find(" " + aName + "=");
    if (at == std::string::npos)
        return {};
    // A message id holds blanks: a value runs up to the next field.
    const std::size_t from = at + aName.size() + 2;
    const std::size_t next = aSummary.find('=', from);
    return aSummary.substr(from, next == std::string::npos ? next : aSummary.rfind(' ', next) - from);
}

class OutboxPartsSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-parts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FStore.Open(File());
        FLog.SetFiles((FDir / "sorvikd.log").string(), "");
        FSim = std::make_unique<sim::TGatewaySim>(sim::TGatewaySim::TOptions{});
        FSim->Start();
        FClient.SetParams({"BA_ID=AB", "GATEWAY_URL=" + FSim->BaseURL()});
        FClient.Open();
        FSettings.OutboxSessions = 2;
        FSettings.OutboxRetryDelay = std::chrono::milliseconds(300);
    }
    void TearDown() override
    {
        FSender.reset();
        FSim.reset();
        FStore.Close();
        fs::remove_all(FDir);
    }
    std::string File() const { return (FDir / "store.db").string(); }
    void StartSender()
    {
        FSender = std::make_unique<TOutboxSender>(FClient, FStore, FSettings, FLog, FMetrics);
        FSender->Start();
    }
    std::int64_t QueueLong()
    {
        TOutboxMessage row;
        row.To = "491701234567";
        row.Body = ThreePartText();
        return FStore.Enqueue({row}).at(0);
    }
    std::vector<TSend> Sends() const
    {
        std::vector<TSend> sends;
        for (const auto& request : FSim->State().RequestLog())
            if (request.Operation == "send")
                sends.push_back(TSend{Field(request.Summary, "msgID"), Field(request.Summary, "header"),
                                      Field(request.Summary, "multiPart") == "true"});
        return sends;
    }
    TOutboxMessage Settled(std::int64_t aId)
    {
        TOutboxMessage row;
        EXPECT_TRUE(WaitFor([&] {
            row = FStore.FindOutbox(aId).value_or(TOutboxMessage{});
            return row.State != TOutboxState::osQueued && row.State != TOutboxState::osSending;
        }));
        return row;
    }

    fs::path FDir;
    TSqliteMessageStore FStore;
    TDaemonSettings FSettings;
    TDaemonLog FLog;
    TMetrics FMetrics;
    std::unique_ptr<sim::TGatewaySim> FSim;
    TVelmoraWSClient FClient;
    std::unique_ptr<TOutboxSender> FSender;
};

TEST_F(OutboxPartsSenderTest, ALongRowGoesAsItsPartsInOrderUnderOneReference)
{
    const std::int64_t id = QueueLong();
    StartSender();
    const TOutboxMessage row = Settled(id);
    EXPECT_EQ(row.State, TOutboxState::osAccepted) << row.Detail;
    const std::vector<TSend> sends = Sends();
    ASSERT_EQ(sends.size(), 3u);
    const std::string reference = sends[0].Header.substr(4, 2);
    for (std::size_t i = 0; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sends[i].Header, "0003" + reference + "030" + std::to_string(i + 1));
        EXPECT_TRUE(sends[i].MultiPart);
    }
    EXPECT_EQ(sends[0].MsgID, row.MsgID);
    EXPECT_NE(sends[1].MsgID, sends[0].MsgID);
    EXPECT_NE(sends[2].MsgID, sends[1].MsgID);
    // Each part is a submission of its own in the history.
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const auto submission = FStore.FindSubmission("AB", sends[i].MsgID);
        ASSERT_TRUE(submission) << i;
    }
}

TEST_F(OutboxPartsSenderTest, ARefusedPartRefusesTheRowAndItsLaterPartsStay)
{
    sim::TGatewayState::TConfig config = FSim->State().Config();
    config.RefusePart = 2;
    FSim->State().SetConfig(config);
    const std::int64_t id = QueueLong();
    StartSender();
    const TOutboxMessage row = Settled(id);
    EXPECT_EQ(row.State, TOutboxState::osRefused);
    EXPECT_THAT(row.Detail, HasSubstr("part 2 of 3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Sends().size(), 2u);
}

TEST_F(OutboxPartsSenderTest, ABrokenAnswerSendsThatPartAgainWithItsIdAndNotTheOnesBefore)
{
    sim::TAccountSettings gateway;
    gateway.Faults.push_back(sim::TFaultRule{sim::TFaultKind::Reset, 1.0, "send", 0, 1});
    FSim->State().SetAccountSettings("AB", gateway);
    const std::int64_t id = QueueLong();
    StartSender();
    // Part 2's answer broke: the row waits for its retry.
    ASSERT_TRUE(WaitFor([&] {
        const TOutboxMessage row = FStore.FindOutbox(id).value_or(TOutboxMessage{});
        return row.State == TOutboxState::osQueued && row.Attempts == 1;
    }));
    EXPECT_THAT(FStore.FindOutbox(id)->Detail, HasSubstr("part 2 of 3"));
    FSim->State().SetAccountSettings("AB", sim::TAccountSettings{});
    const TOutboxMessage row = Settled(id);
    EXPECT_EQ(row.State, TOutboxState::osAccepted) << row.Detail;
    const std::vector<TSend> sends = Sends();
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[1].MsgID, sends[2].MsgID);
    EXPECT_EQ(sends[1].Header, sends[2].Header);
    EXPECT_NE(sends[0].MsgID, sends[1].MsgID);
    EXPECT_THAT(sends[3].Header, ::testing::EndsWith("0303"));
}

// A run that died between parts: part 1 recorded accepted, part 2 in
// flight. The next run sends parts 2 and 3 with the ids the first claim
// made, and part 1 not again.
TEST_F(OutboxPartsSenderTest, AfterACrashBetweenPartsOnlyThePartsNotAcceptedGoWithTheirIds)
{
    const std::int64_t id = QueueLong();
    std::vector<TOutboxPart> parts;
    {
        TSqliteMessageStore died;
        died.Open(File());
        const TOutboxClaim claim =
            died.ClaimNext("AB", &TVelmoraWSClient::NewMessageID, std::chrono::system_clock::now(), std::nullopt,
                           TOutboxPartsPlan{&OutboxRowParts, {}});
        ASSERT_TRUE(claim.Message);
        parts = claim.Message->Parts;
        ASSERT_EQ(parts.size(), 3u);
        died.SettleOutboxPart(id, 0);
    }
    StartSender();
    const TOutboxMessage row = Settled(id);
    EXPECT_EQ(row.State, TOutboxState::osAccepted) << row.Detail;
    EXPECT_EQ(row.MsgID, parts[0].MsgID);
    const std::vector<TSend> sends = Sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].MsgID, parts[1].MsgID);
    EXPECT_EQ(sends[1].MsgID, parts[2].MsgID);
    EXPECT_THAT(sends[0].Header, ::testing::EndsWith("0302"));
}

}  // namespace
}  // namespace sorvik::daemon
