// The client with a message store: what is received is on disk before the
// gateway hears of it, is processed once, and what is sent is in the history.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../../tools/gateway-sim/GatewayPush.h"
#include "../FullDisk.h"
#include "../PgTestDb.h"
#include "SimFixture.h"
#include "client/HttpTransport.h"
#include "client/VelmoraWSInbox.h"
#include "service/VelmoraWSPort.h"
#include "store/StoreError.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::testing;

namespace {

// Collects the texts of what the queue thread processes, in order.
struct TTexts {
    std::mutex Lock;
    std::vector<std::string> Items;  // guarded by Lock
    void Add(const Message& aMsg)
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (const auto* text = dynamic_cast<const TextSms*>(&aMsg))
            Items.push_back(text->text);
        else if (const auto* report = dynamic_cast<const Response*>(&aMsg))
            Items.push_back("report " + report->refMsgID);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(Lock);
        return Items;
    }
};

class StoreFixture : public SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        Dir =
            std::filesystem::temp_directory_path() / ("sorvik-store-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Dir);
        std::filesystem::create_directories(Dir);
        Client->OnProcessWSRequest = [this](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
            Processed.Add(*aMsg);
        };
    }
    void TearDown() override
    {
        SimFixture::TearDown();
        std::filesystem::remove_all(Dir);
    }
    // The store as another reader sees it, once the client is closed.
    std::unique_ptr<TMessageStore> OpenStore() const { return OpenStore(Settings()); }
    static std::unique_ptr<TMessageStore> OpenStore(const TStoreSettings& aSettings)
    {
        auto store = MakeMessageStore(aSettings.FileName);
        store->Open(aSettings.FileName);
        return store;
    }
    // Leaves an item in the store as a run that died before handling it.
    void StoreUnhandled(const Message& aMsg) const
    {
        TInboxItem item;
        item.Account = kAccount;
        item.MsgID = aMsg.msgID;
        item.Body = aMsg.msgID;
        item.Serialized = TVelmoraWSInbox::Serialize(aMsg);
        ASSERT_EQ(OpenStore()->Put(item).Status, TPutStatus::psNew);
    }
    TStoreSettings Settings() const
    {
        TStoreSettings settings;
        settings.FileName = (Dir / "inbox.db").string();
        return settings;
    }
    void RedeliverAfter(int aMs)
    {
        auto config = Sim->State().Config();
        config.RedeliverAfter = std::chrono::milliseconds(aMs);
        Sim->State().SetConfig(config);
    }
    void BreakConfirmations(bool aBroken)
    {
        sim::TAccountSettings settings;
        if (aBroken)
            settings.Faults.push_back({sim::TFaultKind::Http500, 1.0, "confirm", 0});
        Sim->State().SetAccountSettings(kAccount, settings);
    }

    std::filesystem::path Dir;
    TTexts Processed;
};

std::unique_ptr<TextSms> NewText(const std::string& aText)
{
    auto sms = std::make_unique<TextSms>();
    SetSmsPayload(*sms, aText, false);
    sms->toNumber = "4917011";
    sms->fromNumber = "42";
    SetSmsReportLevel(*sms, 3);
    return sms;
}

}  // namespace

// The gateway hands the message out again because its confirmation failed:
// with a store it is confirmed again and processed once; without one, as
// before, it is processed at every hand-out.
TEST_F(StoreFixture, AMessageHandedOutAgainIsProcessedOnceWithAStore)
{
    for (const bool withStore : {true, false}) {
        SCOPED_TRACE(withStore ? "with a store" : "without a store");
        {
            std::lock_guard<std::mutex> lock(Processed.Lock);
            Processed.Items.clear();
        }
        Client->SetStoreSettings(withStore ? Settings() : TStoreSettings{});
        RedeliverAfter(100);
        BreakConfirmations(true);
        EnqueueText(withStore ? "once" : "twice");
        Client->SetReceiverTimeout(50);
        OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
        const auto receivesBefore = Sim->State().Counters().Receive;
        // Handed out at least twice: the first confirmation failed.
        ASSERT_TRUE(WaitUntil([&] { return Sim->State().Counters().Receive >= receivesBefore + 3; }));
        BreakConfirmations(false);
        ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending(kAccount) == 0; }));
        Client->Close();
        ASSERT_TRUE(WaitUntil([&] { return !Processed.Get().empty(); }));
        if (withStore)
            EXPECT_EQ(Processed.Get(), std::vector<std::string>{"once"});
        else
            EXPECT_GE(Processed.Get().size(), 2u);
    }
}

TEST_F(StoreFixture, SubmissionsAndTheirReportsAreInTheHistory)
{
    Client->SetStoreSettings(Settings());
    Client->SetReceiverTimeout(50);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    auto accepted = NewText("hello");
    Client->Send(*accepted);
    Client->SimpleSend("simple", "4917022", "7", 0, 2, false);

    sim::TAccountSettings refusing;
    refusing.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "send", 0});
    Sim->State().SetAccountSettings(kAccount, refusing);
    auto refused = NewText("no");
    EXPECT_THROW(Client->Send(*refused), EVelmoraWSError);
    Sim->State().SetAccountSettings(kAccount, {});

    ASSERT_TRUE(WaitUntil([&] { return Processed.Get().size() >= 1; }));
    Client->Close();
    const auto opened = OpenStore();
    TMessageStore& store = *opened;
    const auto sent = store.FindSubmission(kAccount, accepted->msgID);
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(sent->Accepted);
    EXPECT_EQ(sent->Body, "hello");
    EXPECT_EQ(sent->From, std::string(kAccount) + "42");
    EXPECT_TRUE(sent->HasReport);
    EXPECT_EQ(sent->ReportType, "SUCCESS");
    EXPECT_EQ(sent->ReportCode, "ISUC_DELIVERED");

    const auto no = store.FindSubmission(kAccount, refused->msgID);
    ASSERT_TRUE(no.has_value());
    EXPECT_FALSE(no->Accepted);
    EXPECT_FALSE(no->Code.empty());

    THistoryFilter filter;
    filter.Direction = THistoryDirection::hdSent;
    filter.Number = "4917022";
    const auto simple = store.History(filter);
    ASSERT_EQ(simple.size(), 1u);
    EXPECT_EQ(simple[0].Submission.Kind, TSubmitKind::skSimple);
    EXPECT_EQ(simple[0].Submission.MsgID.rfind("ISUC_", 0), 0u);
}

// Items confirmed in an earlier run and not processed come first, in the
// order they arrived, before anything the gateway hands out now.
TEST_F(StoreFixture, WhatWasStoredAndNotProcessedIsProcessedFirstAtOpen)
{
    for (const char* text : {"stored 1", "stored 2"}) {
        auto sms = NewText(text);
        sms->baID = kAccount;
        sms->msgID = std::string("id-") + text;
        StoreUnhandled(*sms);
    }
    EnqueueText("new");
    Client->SetStoreSettings(Settings());
    Client->SetReceiverTimeout(50);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    ASSERT_TRUE(WaitUntil([&] { return Processed.Get().size() >= 3; }));
    Client->Close();
    EXPECT_EQ(Processed.Get(), (std::vector<std::string>{"stored 1", "stored 2", "new"}));
    EXPECT_TRUE(OpenStore()->Unprocessed().empty());
}

TEST_F(StoreFixture, AStoreThatCannotBeOpenedFailsTheOpenNamingTheFile)
{
    const std::string notADatabase = (Dir / "garbage.db").string();
    std::ofstream(notADatabase) << std::string(4096, 'x');
    const std::string aFolder = Dir.string();
    for (const std::string& file : {notADatabase, aFolder}) {
        TStoreSettings settings;
        settings.FileName = file;
        Client->SetStoreSettings(settings);
        const std::string error = ErrorOf([&] { OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"}); });
        EXPECT_NE(error.find(file), std::string::npos) << error;
        EXPECT_FALSE(Client->Active());
        EXPECT_FALSE(Client->HasTransports());
        EXPECT_EQ(Client->ReceiverCount(), 0u);
    }
}

// A store that commits each item and cannot write (a full disk) leaves the
// message unconfirmed: the gateway keeps it, and it is processed once the
// store can write again.
TEST_F(StoreFixture, AFullDiskLeavesTheMessageWithTheGatewayAndLosesNothing)
{
    TStoreSettings settings = Settings();
    settings.Sync = TStoreSync::ssFull;
    Client->SetStoreSettings(settings);
    Client->SetReceiverTimeout(50);
    RedeliverAfter(100);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    {
        TFullDisk full;
        EnqueueText("kept");
        ASSERT_TRUE(WaitUntil([&] { return !Log.OnChannel(chError).empty(); }));
        EXPECT_NE(Log.OnChannel(chError).front().Text.find(Settings().FileName), std::string::npos)
            << Log.OnChannel(chError).front().Text;
        EXPECT_EQ(Sim->State().Counters().Confirm, 0u);
        EXPECT_TRUE(Processed.Get().empty());
    }
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending(kAccount) == 0 && !Processed.Get().empty(); }));
    Client->Close();
    EXPECT_EQ(Processed.Get(), std::vector<std::string>{"kept"});
}

// A store with an intake journal: what the journal took in before a commit
// failed was confirmed and is safe there; what came after it waits with the
// gateway. Once there is room, each message is handled once and stored.
TEST_F(StoreFixture, AFullDiskUnderTheIntakeJournalLosesNothing)
{
    Client->SetStoreSettings(Settings());
    Client->SetReceiverTimeout(50);
    RedeliverAfter(100);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    const std::vector<std::string> texts = {"one", "two", "three"};
    {
        TFullDisk full;
        for (const std::string& text : texts)
            EnqueueText(text);
        // Until the commit fails the journal takes items in; after, the
        // receivers report the store's error and leave items unconfirmed.
        ASSERT_TRUE(WaitUntil([&] { return !Log.OnChannel(chError).empty() || Processed.Get().size() == 3; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending(kAccount) == 0 && Processed.Get().size() == 3; }));
    Client->Close();
    // A message refused meanwhile comes again after the others.
    std::vector<std::string> processed = Processed.Get();
    std::sort(processed.begin(), processed.end());
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(processed, sorted);
    TSqliteMessageStore store;
    store.Open(Settings().FileName);
    EXPECT_TRUE(store.Unprocessed().empty());
    THistoryFilter received;
    received.Direction = THistoryDirection::hdReceived;
    EXPECT_EQ(store.History(received).size(), 3u);
}

// The gateway pushes a message again when our answer was lost: it is
// answered SUCCESS again and processed once.
TEST_F(StoreFixture, APushSentAgainIsAnsweredAndProcessedOnce)
{
    Client->SetStoreSettings(Settings());
    OpenWith({"RECEIVE_MODE=2", "PUSH_PORT=127.0.0.1:0"});
    THttpTransport pusher("HTTP_TEST_PUSHER");
    pusher.SetURL("http://127.0.0.1:" + std::to_string(Client->PushPort()) + "/soap/PushPPGw");
    pusher.SetReadTimeout(10000);
    sim::TQueuedItem item;
    item.MsgID = "P1";
    item.FromNumber = "4917000";
    item.ToNumber = "1234";
    item.Text = "pushed once";
    const std::string document = sim::PushRequestOf(kAccount, item);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(pusher.Post(PushPPGwInfo().ActionFor("send"), document).find("SUCCESS"), std::string::npos) << i;
    ASSERT_TRUE(WaitUntil([&] { return !Processed.Get().empty(); }));
    Client->Close();
    EXPECT_EQ(Processed.Get(), std::vector<std::string>{"pushed once"});
}

// ---- the received items' way with one owner ----

// A client without a handler (a ping, a send) leaves what a run left
// unhandled where it is; the next client with a handler gets all of it, and
// only once its open has completed.
TEST_F(StoreFixture, StoredItemsWaitForAClientWithAHandler)
{
    constexpr int kStored = 50;
    for (int i = 0; i < kStored; ++i) {
        auto sms = NewText("stored " + std::to_string(i));
        sms->msgID = "left-" + std::to_string(i);
        StoreUnhandled(*sms);
    }
    Client->OnProcessWSRequest = nullptr;
    Client->SetStoreSettings(Settings());
    OpenWith();
    Client->Ping();
    Client->Close();
    EXPECT_EQ(OpenStore()->Unprocessed().size(), static_cast<std::size_t>(kStored));

    std::atomic<int> whileClosed{0};
    Client->OnProcessWSRequest = [&](TVelmoraWSClient* aSender, std::unique_ptr<Message>& aMsg) {
        if (!aSender->Active())
            ++whileClosed;
        Processed.Add(*aMsg);
    };
    OpenWith();
    ASSERT_TRUE(WaitUntil([&] { return Processed.Get().size() >= kStored; }));
    Client->Close();
    EXPECT_EQ(whileClosed.load(), 0);
    EXPECT_EQ(Processed.Get().front(), "stored 0");
    EXPECT_TRUE(OpenStore()->Unprocessed().empty());
}

// One process receives into a store; a second receiver is refused, naming
// the file and the holder, and a client that only sends works beside it.
TEST_F(StoreFixture, ASecondReceiverIsRefusedAndASenderWorksBesideIt)
{
    Client->SetStoreSettings(Settings());
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});

    TVelmoraWSClient second;
    second.SetStoreSettings(Settings());
    second.SetParams(BaseParams());
    second.OnProcessWSRequest = [](TVelmoraWSClient*, std::unique_ptr<Message>&) {};
    const std::string error = ErrorOf([&] { second.Open(); });
    EXPECT_NE(error.find(Settings().FileName), std::string::npos) << error;
    EXPECT_NE(error.find(std::to_string(::getpid())), std::string::npos) << error;
    EXPECT_FALSE(second.Active());

    TVelmoraWSClient sender;
    sender.SetStoreSettings(Settings());
    sender.SetParams(BaseParams());
    sender.Open();
    auto sms = NewText("from the sender");
    sender.Send(*sms);
    sender.Close();
    Client->Close();
    EXPECT_TRUE(OpenStore()->FindSubmission(kAccount, sms->msgID).has_value());
    EXPECT_EQ(sender.Inbox().RecordFailures(), 0u);

    // Once the first is closed, the second may receive.
    second.Open();
    second.Close();
}

// Keyword messages with an automatic reply, and closes in the middle of
// them: each message answered exactly once, whether the store is on or off
// and whichever StoreSync each connection has.
TEST_F(StoreFixture, EveryMessageIsAnsweredOnceAcrossCloses)
{
    // A receive broken by a close is handed out again soon.
    RedeliverAfter(500);
    for (const bool withStore : {true, false}) {
        SCOPED_TRACE(withStore ? "store" : "no store");
        Sim->State().ResetCounters();
        constexpr int kMessages = 60;
        const std::string prefix = withStore ? "re key s" : "re key n";
        for (int i = 0; i < kMessages; ++i)
            EnqueueText(prefix.substr(3) + std::to_string(i));
        Client->OnProcessWSRequest = [](TVelmoraWSClient* aSender, std::unique_ptr<Message>& aMsg) {
            const auto* text = dynamic_cast<const TextSms*>(aMsg.get());
            aSender->SimpleSend("re " + text->text, "4917000", "1", 0, 0, false);
        };
        TStoreSettings settings = Settings();
        if (!withStore)
            settings.FileName.clear();
        Client->SetReceiverTimeout(20);
        for (int round = 0; round < 4 && Sim->State().Counters().SendSms < kMessages; ++round) {
            settings.Sync = round % 2 ? TStoreSync::ssFull : TStoreSync::ssNormal;
            Client->SetStoreSettings(settings);
            OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=4"});
            const auto before = Sim->State().Counters().SendSms;
            WaitUntil([&] { return Sim->State().Counters().SendSms >= before + 15; }, std::chrono::seconds(10));
            Client->Close();
        }
        OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=4"});
        ASSERT_TRUE(WaitUntil([&] { return Sim->State().Counters().SendSms >= kMessages; }))
            << Sim->State().Counters().SendSms << " replies, " << Sim->State().Pending(kAccount) << " pending";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Client->Close();
        std::map<std::string, int> replies;
        for (const auto& request : Sim->State().RequestLog())
            if (request.Operation == "sendSms" && request.Summary.find("text=" + prefix) != std::string::npos)
                ++replies[request.Summary.substr(0, request.Summary.find(" validity="))];
        EXPECT_EQ(replies.size(), static_cast<std::size_t>(kMessages));
        for (const auto& [reply, count] : replies)
            EXPECT_EQ(count, 1) << reply;
    }
}

// An id is a key only with its content: the same id with another text is a
// new message (and said so), an empty id is never a key, and the very same
// item again is a redelivery, handled once.
TEST_F(StoreFixture, AnIdIsTrustedOnlyWithItsContent)
{
    Client->SetStoreSettings(Settings());
    OpenWith();
    const auto push = [&](const std::string& aId, const std::string& aText) {
        std::unique_ptr<Message> msg = NewText(aText);
        msg->baID = kAccount;
        msg->msgID = aId;
        bool confirm = false;
        Client->Inbox().Dispatch(nullptr, msg, confirm, TVelmoraWSInbox::TRoom());
        EXPECT_TRUE(confirm);
    };
    push("same", "real");
    push("same", "forged");
    push("same", "real");  // redelivered
    push("", "no id 1");
    push("", "no id 1");
    ASSERT_TRUE(WaitUntil([&] { return Processed.Get().size() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client->Close();
    EXPECT_EQ(Processed.Get(), (std::vector<std::string>{"real", "forged", "no id 1", "no id 1"}));
    bool reused = false;
    for (const auto& entry : Log.Entries())
        reused = reused || entry.Text.find("was used before") != std::string::npos;
    EXPECT_TRUE(reused);
}

// While the application is slow, at most MaxUnhandled items are confirmed
// and not handled: the receivers wait, a push is refused with a fault, and
// everything is handled once the application catches up.
TEST_F(StoreFixture, ConfirmedAndUnhandledItemsAreBounded)
{
    constexpr std::size_t kMessages = TVelmoraWSInbox::MaxUnhandled + 100;
    for (std::size_t i = 0; i < kMessages; ++i)
        EnqueueText("m" + std::to_string(i));
    std::atomic<bool> release{false};
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Processed.Add(*aMsg);
    };
    Client->SetStoreSettings(Settings());
    Client->SetReceiverTimeout(20);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=4"});
    ASSERT_TRUE(WaitUntil([&] { return Client->Inbox().Unhandled() >= TVelmoraWSInbox::MaxUnhandled; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(Client->Inbox().MostUnhandled(), TVelmoraWSInbox::MaxUnhandled);
    EXPECT_GE(Sim->State().Pending(kAccount), kMessages - TVelmoraWSInbox::MaxUnhandled);

    std::unique_ptr<Message> pushed = NewText("pushed while full");
    pushed->msgID = "pushed";
    bool confirm = true;
    EXPECT_THROW(Client->Inbox().Dispatch(nullptr, pushed, confirm, TVelmoraWSInbox::TRoom()), EVelmoraWSError);
    EXPECT_FALSE(confirm);

    release = true;
    ASSERT_TRUE(WaitUntil([&] { return Processed.Get().size() >= kMessages; }, std::chrono::seconds(60)));
    Client->Close();
    EXPECT_LE(Client->Inbox().MostUnhandled(), TVelmoraWSInbox::MaxUnhandled);
}

// A binary submission is recorded as its user data went out: the header's
// length octet, the header, then the data.
TEST_F(StoreFixture, ABinarySubmissionIsRecordedWithItsWholeHeader)
{
    Client->SetStoreSettings(Settings());
    OpenWith();
    BinarySms binary;
    binary.toNumber = "4917001";
    SetSmsPayload(binary,
                  std::string("\x05\x00\x03\x2A\x02\x01"
                              "AB",
                              8),
                  true);
    Client->Send(binary);
    Client->Close();
    const auto sent = OpenStore()->FindSubmission(kAccount, binary.msgID);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Body, "0500032A02014142");
}

// Two clients receiving into one PostgreSQL store at once: no receiving
// lock between them, redeliveries (lost confirmations) known whichever of
// them they reach, and every message processed by one of them, once.
TEST_F(StoreFixture, TwoReceiversShareADatabaseStoreAndProcessEachMessageOnce)
{
    TPgTestSchema schema;
    if (!schema.Available())
        GTEST_SKIP() << SNoTestPg;
    TStoreSettings settings;
    settings.FileName = schema.Location();
    constexpr int kMessages = 60;
    for (int i = 0; i < kMessages; ++i)
        EnqueueText("m" + std::to_string(i));
    RedeliverAfter(100);
    sim::TAccountSettings faults;
    faults.Faults.push_back({sim::TFaultKind::Reset, 0.3, "confirm", 0});
    Sim->State().SetAccountSettings(kAccount, faults);

    settings.Instance = "first";
    Client->SetStoreSettings(settings);
    Client->SetReceiverTimeout(50);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=2"});
    TVelmoraWSClient second;
    TTexts secondProcessed;
    settings.Instance = "second";
    second.SetStoreSettings(settings);
    second.SetReceiverTimeout(50);
    auto params = BaseParams();
    params.push_back("RECEIVE_MODE=1");
    params.push_back("PULL_SESSION_MAX=2");
    second.SetParams(params);
    second.OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { secondProcessed.Add(*aMsg); };
    second.Open();
    EXPECT_TRUE(second.Inbox().Receiving() == false);  // no lock taken

    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending(kAccount) == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(WaitUntil([&] { return Processed.Get().size() + secondProcessed.Get().size() >= kMessages; }));
    Client->Close();
    second.Close();
    std::map<std::string, int> seen;
    for (const auto& texts : {Processed.Get(), secondProcessed.Get()})
        for (const std::string& text : texts)
            ++seen[text];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
    for (const auto& [text, count] : seen)
        EXPECT_EQ(count, 1) << text;
    EXPECT_FALSE(Processed.Get().empty());
    EXPECT_FALSE(secondProcessed.Get().empty());
    // Every received row names the instance that stored it.
    const auto rows = OpenStore(settings)->History({THistoryDirection::hdReceived, {}, {}, 1000});
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMessages));
    for (const auto& row : rows)
        EXPECT_TRUE(row.Received.Instance == "first" || row.Received.Instance == "second") << row.Received.Instance;
}
