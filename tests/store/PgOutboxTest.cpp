// The outbox's claim on a PostgreSQL store, as several instances use it:
// each row sent by one instance, in order per recipient, and a row whose
// sender died sent again by another once its lease ran out.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../PgTestDb.h"
#include "store/pg/PgMessageStore.h"
#include "store/pg/PgOutboxSql.h"

namespace sorvik {
namespace {

using sorvik::testing::TPgTestSchema;

class PgOutboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FSchema.Available()) {
            GTEST_SKIP() << sorvik::testing::SNoTestPg;
        }
        Conn().Exec(pg_outbox::SchemaStep);
        // The column a later step adds, which every read of a row selects.
        Conn().Exec("ALTER TABLE outbox ADD COLUMN callback text NOT NULL DEFAULT ''");
    }
    TPgConn Conn() { return TPgConn(FSchema.Location(), "test"); }
    static std::int64_t Now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // The id of the row claimed, 0 for none.
    static std::int64_t Claim(TPgConn& aConn, const std::string& aClaimer, int aLease = 30)
    {
        TPgResult R = aConn.Run(pg_outbox::ClaimNext,
                                TPgParams().Text(aClaimer).Text("id-" + aClaimer).Text("ACC").Int(aLease).Int(Now()));
        return R.Rows() == 0 ? 0 : R.Int(0, 0);
    }
    static bool Settle(TPgConn& aConn, std::int64_t aId, const std::string& aClaimer, const char* aState = "accepted",
                       std::int64_t aNextAt = 0)
    {
        return aConn
                   .Run(pg_outbox::Settle,
                        TPgParams().Int(aId).Text(aState).Text("").Int(aNextAt).Int(Now()).Text(aClaimer))
                   .Changed() == 1;
    }
    static void Queue(TPgConn& aConn, const std::string& aTo, int aCount = 1)
    {
        for (int I = 0; I < aCount; ++I) {
            aConn.RunText("INSERT INTO outbox(to_number, body) VALUES($1, 'hello')", TPgParams().Text(aTo));
        }
    }

    TPgTestSchema FSchema;
};

TEST_F(PgOutboxTest, EachRowGoesOnceInOrderPerRecipientAndIsTakenOverAfterItsLease)
{
    TPgConn C = Conn();
    Queue(C, "+491");  // 1
    Queue(C, "+491");  // 2
    Queue(C, "+492");  // 3
    EXPECT_EQ(Claim(C, "a"), 1);
    // Row 2 waits for row 1, its recipient's earlier one.
    EXPECT_EQ(Claim(C, "b"), 3);
    EXPECT_EQ(Claim(C, "a"), 0);
    EXPECT_TRUE(Settle(C, 1, "a"));
    EXPECT_EQ(Claim(C, "b"), 2);

    // b dies while sending 2 and 3: once their leases ran out, a sends them
    // again, with the ids they had.
    C.Exec("UPDATE outbox SET claimed_until = clock_timestamp() - interval '1 second' WHERE claimed_by = 'b'");
    EXPECT_EQ(Claim(C, "a"), 2);
    EXPECT_EQ(Claim(C, "a"), 3);
    TPgResult R = C.RunText("SELECT msg_id, attempts FROM outbox WHERE id = 2", TPgParams());
    EXPECT_EQ(R.Bytes(0, 0), "id-b");
    EXPECT_EQ(R.Int(0, 1), 2);
    // b's late answer changes nothing: the row is a's now.
    EXPECT_FALSE(Settle(C, 2, "b"));
    EXPECT_TRUE(Settle(C, 2, "a"));

    // A row waiting for its retry holds back its recipient's later rows only.
    EXPECT_TRUE(Settle(C, 3, "a", "queued", Now() + 60000));
    Queue(C, "+492");  // 4
    Queue(C, "+493");  // 5
    EXPECT_EQ(Claim(C, "b"), 5);
    EXPECT_EQ(Claim(C, "b"), 0);
}

TEST_F(PgOutboxTest, InstancesSendingAtOnceSendEachRowOnceInOrder)
{
    constexpr int Recipients = 10;
    constexpr int Each = 15;
    {
        TPgConn C = Conn();
        for (int I = 0; I < Each; ++I) {
            for (int R = 0; R < Recipients; ++R) {
                Queue(C, "+49" + std::to_string(R));
            }
        }
    }
    std::mutex Lock;
    std::map<std::string, std::vector<std::int64_t>> Sent;  // Lock: per recipient, in the order sent
    std::atomic<int> Total{0};
    std::vector<std::thread> Senders;
    for (int T = 0; T < 4; ++T) {
        Senders.emplace_back([&, T] {
            TPgConn C = Conn();
            const std::string Me = "s" + std::to_string(T);
            int Idle = 0;
            while (Idle < 50) {
                TPgResult R = C.Run(pg_outbox::ClaimNext, TPgParams().Text(Me).Text("").Text("ACC").Int(30).Int(Now()));
                if (R.Rows() == 0) {
                    ++Idle;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                Idle = 0;
                {
                    std::lock_guard Guard(Lock);
                    Sent[R.Bytes(0, 1)].push_back(R.Int(0, 0));
                }
                ++Total;
                ASSERT_TRUE(Settle(C, R.Int(0, 0), Me));
            }
        });
    }
    for (auto& S : Senders) {
        S.join();
    }
    EXPECT_EQ(Total, Recipients * Each);
    for (const auto& [To, Ids] : Sent) {
        EXPECT_EQ(Ids.size(), static_cast<std::size_t>(Each)) << To;
        EXPECT_TRUE(std::is_sorted(Ids.begin(), Ids.end())) << To;
    }
    TPgConn C = Conn();
    EXPECT_EQ(
        C.RunText("SELECT count(*) FROM outbox WHERE state <> 'accepted' OR attempts <> 1", TPgParams()).Int(0, 0), 0);
}

// The same through the store, as sorvikd uses it: instances of their own
// on one database.
class PgOutboxStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FSchema.Available()) {
            GTEST_SKIP() << sorvik::testing::SNoTestPg;
        }
    }
    std::unique_ptr<TPgMessageStore> Instance(const std::string& aName, int aLease = 30)
    {
        auto Store = std::make_unique<TPgMessageStore>(aName, aLease);
        Store->Open(FSchema.Location());
        return Store;
    }
    void Admin(const char* aSql) { TPgConn(FSchema.Location(), "test").Exec(aSql); }
    static TOutboxMessage To(const std::string& aTo)
    {
        TOutboxMessage M;
        M.To = aTo;
        M.Body = "hello";
        return M;
    }
    static std::string NewId()
    {
        static std::atomic<int> Count{0};
        return "msg-" + std::to_string(++Count);
    }
    static std::vector<std::string> States(TMessageStore& aStore, std::int64_t aId)
    {
        std::vector<std::string> States;
        for (const TOutboxEvent& E : aStore.OutboxEvents(aId)) {
            States.push_back(E.State);
        }
        return States;
    }

    TPgTestSchema FSchema;
};

TEST_F(PgOutboxStoreTest, TwoInstancesSendingAtOnceSendEachRowOnceInOrderPerRecipient)
{
    constexpr int Recipients = 8;
    constexpr int Each = 12;
    auto A = Instance("machine-a");
    auto B = Instance("machine-b");
    std::vector<TOutboxMessage> Rows;
    for (int I = 0; I < Each; ++I) {
        for (int R = 0; R < Recipients; ++R) {
            Rows.push_back(To("+49" + std::to_string(R)));
        }
    }
    const std::vector<std::int64_t> Ids = A->Enqueue(Rows);
    ASSERT_EQ(Ids.size(), Rows.size());

    std::mutex Lock;
    std::map<std::string, std::vector<std::int64_t>> Sent;  // Lock: per recipient, in the order claimed
    std::set<std::string> MsgIDs;                           // Lock
    std::atomic<int> Settled{0};
    std::vector<std::thread> Senders;
    for (TPgMessageStore* Store : {A.get(), B.get(), A.get(), B.get()}) {
        Senders.emplace_back([&, Store] {
            while (Settled < static_cast<int>(Rows.size())) {
                const TOutboxClaim C = Store->ClaimNext("ACC", NewId);
                if (!C.Message) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                {
                    std::lock_guard Guard(Lock);
                    Sent[C.Message->To].push_back(C.Message->Id);
                    MsgIDs.insert(C.Message->MsgID);
                }
                Store->SettleOutbox(C.Message->Id, TOutboxState::osAccepted, "");
                ++Settled;
            }
        });
    }
    for (auto& S : Senders) {
        S.join();
    }
    std::size_t Total = 0;
    for (const auto& [Number, Claimed] : Sent) {
        EXPECT_EQ(Claimed.size(), static_cast<std::size_t>(Each)) << Number;
        EXPECT_TRUE(std::is_sorted(Claimed.begin(), Claimed.end())) << Number;
        Total += Claimed.size();
    }
    EXPECT_EQ(Total, Rows.size());  // no row claimed twice
    EXPECT_EQ(MsgIDs.size(), Rows.size());
    const TOutboxCounts N = B->CountOutbox();
    EXPECT_EQ(N.Accepted, static_cast<std::int64_t>(Rows.size()));
    EXPECT_EQ(N.Queued + N.Sending + N.Refused + N.Failed, 0);
    EXPECT_EQ(States(*B, Ids.back()), (std::vector<std::string>{"queued", "sending", "accepted"}));
}

// A dies while sending: once its lease ran out, B sends the row again with
// its id, and A's late answer changes nothing.
TEST_F(PgOutboxStoreTest, AClaimWhoseInstanceDiedIsTakenOverAfterItsLease)
{
    auto A = Instance("machine-a");
    auto B = Instance("machine-b");
    const auto Ids = A->Enqueue({To("+491"), To("+491"), To("+492")});
    const TOutboxClaim First = A->ClaimNext("ACC", NewId);
    ASSERT_TRUE(First.Message);
    EXPECT_EQ(First.Message->Id, Ids[0]);
    // B may not take A's row, nor the one after it to the same number.
    const TOutboxClaim Other = B->ClaimNext("ACC", NewId);
    ASSERT_TRUE(Other.Message);
    EXPECT_EQ(Other.Message->Id, Ids[2]);
    B->SettleOutbox(Ids[2], TOutboxState::osAccepted, "");
    EXPECT_FALSE(B->ClaimNext("ACC", NewId).Message);

    Admin("UPDATE outbox SET claimed_until = clock_timestamp() - interval '1 second' WHERE state = 'sending'");
    const TOutboxClaim Taken = B->ClaimNext("OTHER", NewId);
    ASSERT_TRUE(Taken.Message);
    EXPECT_EQ(Taken.Message->Id, Ids[0]);
    EXPECT_EQ(Taken.Message->MsgID, First.Message->MsgID);
    EXPECT_EQ(Taken.Message->Account, "ACC");
    EXPECT_EQ(Taken.Message->Attempts, 2);

    EXPECT_THAT([&] { A->SettleOutbox(Ids[0], TOutboxState::osAccepted, ""); },
                ::testing::ThrowsMessage<EStoreError>(::testing::HasSubstr(SStoreOutboxTakenOver)));
    B->SettleOutbox(Ids[0], TOutboxState::osRefused, "ISUC_NO_CREDIT");
    EXPECT_EQ(A->FindOutbox(Ids[0])->State, TOutboxState::osRefused);
    EXPECT_EQ(States(*A, Ids[0]), (std::vector<std::string>{"queued", "sending", "sending", "refused"}));
    // Refused is final; the row after it to that number goes next.
    const TOutboxClaim Next = A->ClaimNext("ACC", NewId);
    ASSERT_TRUE(Next.Message);
    EXPECT_EQ(Next.Message->Id, Ids[1]);
}

// While an instance holds a row its heartbeat keeps the claim: no other
// instance takes it however long the submission takes.
TEST_F(PgOutboxStoreTest, ALiveInstanceKeepsItsClaimBeyondTheLease)
{
    auto A = Instance("machine-a", 1);
    auto B = Instance("machine-b", 1);
    const auto Ids = A->Enqueue({To("+491")});
    ASSERT_TRUE(A->ClaimNext("ACC", NewId).Message);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(B->ClaimNext("ACC", NewId).Message);
    A->SettleOutbox(Ids[0], TOutboxState::osAccepted, "");
    EXPECT_EQ(B->FindOutbox(Ids[0])->State, TOutboxState::osAccepted);
}

TEST_F(PgOutboxStoreTest, ANumberBeyondAnIntInARowWrittenWithSqlIsNamed)
{
    auto A = Instance("machine-a");
    const auto Ids = A->Enqueue({To("+491"), To("+492")});
    Admin(("UPDATE outbox SET priority = 5000000000 WHERE id = " + std::to_string(Ids[0])).c_str());
    Admin(("UPDATE outbox SET pid = -2147483649 WHERE id = " + std::to_string(Ids[1])).c_str());
    const auto First = A->FindOutbox(Ids[0]);
    ASSERT_TRUE(First);
    EXPECT_EQ(First->Priority, -1);
    EXPECT_EQ(First->Unreadable, "priority");
    const auto Second = A->FindOutbox(Ids[1]);
    ASSERT_TRUE(Second);
    EXPECT_EQ(Second->PID, -1);
    EXPECT_EQ(Second->Unreadable, "pid");
    EXPECT_EQ(Second->Priority, 2);
}

}  // namespace
}  // namespace sorvik
