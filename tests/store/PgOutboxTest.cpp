// The outbox's claim on a PostgreSQL store, as several instances use it:
// each row sent by one instance, in order per recipient, and a row whose
// sender died sent again by another once its lease ran out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "../PgTestDb.h"
#include "store/PgOutboxSql.h"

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

}  // namespace
}  // namespace sorvik
