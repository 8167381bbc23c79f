// Disconnect and close during a submission against a slow gateway: the copy
// whose request is out is not broken, so what the gateway took is recorded
// as taken; broken on purpose, its outcome is said to be unknown.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QSpinBox>

#include <string>

#include "../QtTestApp.h"
#include "AppFixture.h"
#include "settings/HistoryText.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::testing {
namespace {

class FormInFlight : public TAppFixture {
protected:
    // Mass aCopies of a text; returns once the first request reached a
    // gateway that answers after aLatencyMs.
    void StartSlowRun(int aCopies, std::uint32_t aLatencyMs, bool aSimple = false)
    {
        WriteSettings(SimSettings(0));
        Sim->State().SetAccountSettings(kAccount, {});
        StartApp();
        Connect();
        const auto sent = [&] { return Sim->State().Counters().Send + Sim->State().Counters().SendSms; };
        const auto before = sent();
        sim::TAccountSettings slow;
        slow.LatencyMs = aLatencyMs;
        Sim->State().SetAccountSettings(kAccount, slow);
        Form->MSISDN->setText("4917000");
        Form->MsgEdit->setText("in flight");
        Form->MassNumber->setValue(aCopies);
        Click(aSimple ? Form->Button5 : Form->Button3);
        ASSERT_TRUE(WaitFor([&] { return sent() > before; }));
    }
    // The statuses of the submissions in the store, newest first.
    std::vector<std::string> StoredStatuses()
    {
        TSqliteMessageStore store;
        store.OpenReadOnly(Dir / "sorvik.db");
        THistoryFilter sent;
        sent.Direction = THistoryDirection::hdSent;
        std::vector<std::string> statuses;
        for (const THistoryRow& row : store.History(sent))
            statuses.push_back(SubmissionStatus(row.Submission));
        return statuses;
    }
};

TEST_F(FormInFlight, DisconnectWaitsForTheAnswerOfTheCopyInFlight)
{
    StartSlowRun(5, 1500);
    Click(Form->DisconnectButton);
    EXPECT_TRUE(DM->SorvikClient()->Active());  // not before the gateway answered
    EXPECT_EQ(Form->StatusPanel2->text().toStdString(), SDisconnectingAfterCopy);
    ASSERT_TRUE(WaitFor([&] { return !DM->SorvikClient()->Active() && !Form->JobRunning(); })) << Dump();
    EXPECT_EQ(CountContaining("Id: \""), 1) << Dump();
    EXPECT_EQ(CountLines("Cancelled: 1 of 5 submitted"), 1) << Dump();
    EXPECT_EQ(CountLines(SFailed), 0) << Dump();
    EXPECT_EQ(Sim->State().Counters().Send, 1u);
    EXPECT_EQ(StoredStatuses(), std::vector<std::string>{"accepted"});
    EXPECT_TRUE(Errors.empty()) << Dump();
}

// Closing the window waits the same way, with the window alive meanwhile,
// and then closes it; a simple submission too.
TEST_F(FormInFlight, CloseWaitsForTheAnswerThenCloses)
{
    StartSlowRun(3, 800, true);
    Form->show();
    EXPECT_FALSE(Form->close());
    EXPECT_TRUE(Form->isVisible());
    EXPECT_EQ(Form->StatusPanel2->text().toStdString(), SClosingAfterCopy);
    ASSERT_TRUE(WaitFor([&] { return !Form->isVisible(); })) << Dump();
    EXPECT_FALSE(DM->SorvikClient()->Active());
    EXPECT_EQ(CountLines("Cancelled: 1 of 3 submitted"), 1) << Dump();
    EXPECT_EQ(StoredStatuses(), std::vector<std::string>{"accepted"});
}

// Asked twice, Disconnect breaks the call: neither sent nor failed, the
// copy is unknown in the log and in the store, for both kinds of submission.
TEST_F(FormInFlight, DisconnectAskedAgainLeavesTheCopyUnknown)
{
    for (const bool simple : {false, true}) {
        SCOPED_TRACE(simple ? "simple" : "full");
        StartSlowRun(4, 3000, simple);
        Click(Form->DisconnectButton);
        Click(Form->DisconnectButton);
        ASSERT_TRUE(WaitFor([&] { return !DM->SorvikClient()->Active() && !Form->JobRunning(); },
                            std::chrono::milliseconds(2500)))
            << Dump();
        EXPECT_EQ(CountContaining("unknown: the link closed before the gateway answered"), 1) << Dump();
        EXPECT_EQ(CountLines("0 of 4 submitted, 1 unknown"), 1) << Dump();
        EXPECT_EQ(CountLines("The exchange was cancelled"), 0) << Dump();
        const std::vector<std::string> statuses = StoredStatuses();
        ASSERT_EQ(statuses.size(), simple ? 2u : 1u);
        EXPECT_EQ(statuses.front(), "unknown: the link closed before the gateway answered");
        Form.reset();
        DM.reset();
        AuxProjFinalize();
    }
}

}  // namespace
}  // namespace sorvik::testing
