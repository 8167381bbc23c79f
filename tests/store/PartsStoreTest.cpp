// Received parts of long messages in the store: held until whole, out of
// the way of an open while held, handed over once with their message, and
// on a shared store taken by exactly one instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "../PgTestDb.h"
#include "StoreKindTest.h"
#include "store/IntakeRecord.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = PartKeyOf("ACC", "+4917", "1234", false, false, 7, 3);

TInboxItem Part(int aIndex, const std::string& aMsgID, const std::string& aKey = kKey, int aCount = 3)
{
    TInboxItem item;
    item.Account = "ACC";
    item.MsgID = aMsgID;
    item.From = "+4917";
    item.To = "1234";
    item.Body = "piece " + std::to_string(aIndex);
    item.Serialized = "s" + aMsgID;
    item.PartKey = aKey;
    item.PartIndex = aIndex;
    item.PartCount = aCount;
    return item;
}

std::vector<int> Indexes(const std::vector<TInboxItem>& aItems)
{
    std::vector<int> indexes;
    for (const TInboxItem& item : aItems)
        indexes.push_back(item.PartIndex);
    return indexes;
}

class PartsStoreTest : public sorvik::testing::TStoreKindTest {
protected:
    PartsStoreTest() : TStoreKindTest("sorvik-parts-", "one") {}
    void SetUp() override
    {
        TStoreKindTest::SetUp();
        if (!IsSkipped())
            FStore->OpenIntake(true);
    }
};

TEST_P(PartsStoreTest, AMessageIsWholeOnceEveryIndexArrivedWhateverTheOrder)
{
    struct TCase {
        const char* Name;
        std::vector<int> Order;  // the parts as they arrive; a repeat is a new id of the same index
    };
    const TCase cases[] = {
        {"in order", {1, 2, 3}},
        {"out of order", {3, 1, 2}},
        {"with a repeated part", {2, 1, 2, 3}},
    };
    int message = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string key = PartKeyOf("ACC", "+4917", "1234", false, false, ++message, 3);
        TPartsCheck check;
        std::size_t arrived = 0;
        for (const int index : c.Order) {
            const TPutResult put = FStore->Put(Part(index, key + "#" + std::to_string(arrived), key));
            ASSERT_EQ(put.Status, TPutStatus::psNew);
            check = FStore->CheckParts(key, put.Id, false);
            if (++arrived < c.Order.size()) {
                EXPECT_FALSE(check.Complete);
                EXPECT_TRUE(check.Parts.empty());
                // Held: an open does not read them again.
                EXPECT_TRUE(FStore->Unprocessed().empty());
            }
        }
        ASSERT_TRUE(check.Complete);
        EXPECT_EQ(Indexes(check.Parts), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(check.Ids.size(), c.Order.size());  // the repeat is marked with the others
        FStore->MarkPartsProcessed(check.Ids);
        EXPECT_TRUE(FStore->PartsOf(key).empty());
        EXPECT_TRUE(FStore->Unprocessed().empty());
    }
}

TEST_P(PartsStoreTest, ARedeliveredPartIsADuplicateAndAHeldOneOutlivesTheRun)
{
    const TPutResult first = FStore->Put(Part(1, "m1"));
    FStore->CheckParts(kKey, first.Id, false);
    const TPutResult again = FStore->Put(Part(1, "m1"));
    EXPECT_EQ(again.Status, TPutStatus::psDuplicate);
    EXPECT_EQ(again.Id, first.Id);
    // Part 3 stored, and the process died before its check.
    const TPutResult third = FStore->Put(Part(3, "m3"));
    FStore->Close();

    FStore = Make("two");
    FStore->Open(FLocation);
    const std::vector<TInboxItem> back = FStore->Unprocessed();
    ASSERT_EQ(back.size(), 1u);  // the held one stays out of the way
    EXPECT_EQ(back[0].Id, third.Id);
    EXPECT_EQ(back[0].PartKey, kKey);
    EXPECT_EQ(back[0].PartIndex, 3);
    EXPECT_EQ(back[0].PartCount, 3);
    EXPECT_FALSE(FStore->CheckParts(kKey, third.Id, false).Complete);

    // Past its time the message goes with what arrived.
    EXPECT_TRUE(FStore->HeldPartKeys(std::chrono::system_clock::now() - 1h, 10).empty());
    EXPECT_EQ(FStore->HeldPartKeys(std::chrono::system_clock::now() + 1s, 10), std::vector<std::string>{kKey});
    const TPartsCheck late = FStore->CheckParts(kKey, 0, true);
    EXPECT_FALSE(late.Complete);
    EXPECT_EQ(Indexes(late.Parts), (std::vector<int>{1, 3}));
    FStore->MarkPartsProcessed(late.Ids);
    EXPECT_TRUE(FStore->HeldPartKeys(std::chrono::system_clock::now() + 1s, 10).empty());
}

TEST_P(PartsStoreTest, PartsSplitBetweenTwoInstancesAreTakenByExactlyOne)
{
    if (!Pg())
        GTEST_SKIP() << "one process owns an SQLite store";
    auto other = Make("two");
    other->Open(FLocation);
    constexpr int kMessages = 40;
    std::atomic<int> taken[2] = {0, 0};
    std::atomic<int> parts{0};
    // Each message's three parts: part 1 to this instance, 2 to the other,
    // 3 to whichever comes first; both check at once.
    const auto run = [&](TMessageStore& aStore, int aSide) {
        for (int m = 0; m < kMessages; ++m) {
            const std::string key = PartKeyOf("ACC", "+4917", "1234", false, false, m, 3);
            for (const int index : {aSide + 1, 3}) {
                const std::string id = key + "#" + std::to_string(index);
                const TPutResult put = aStore.Put(Part(index, id, key));
                if (put.Status != TPutStatus::psNew)
                    continue;  // the other side stored part 3 first
                const TPartsCheck check = aStore.CheckParts(key, put.Id, false);
                if (check.Complete) {
                    ++taken[aSide];
                    parts += static_cast<int>(check.Parts.size());
                    aStore.MarkPartsProcessed(check.Ids);
                }
            }
        }
    };
    std::string errors;
    std::mutex errorsLock;
    const auto guarded = [&](TMessageStore& aStore, int aSide) {
        try {
            run(aStore, aSide);
        } catch (const std::exception& E) {
            std::lock_guard<std::mutex> lock(errorsLock);
            errors += E.what();
        }
    };
    std::thread second([&] { guarded(*other, 1); });
    guarded(*FStore, 0);
    second.join();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(taken[0] + taken[1], kMessages);
    EXPECT_EQ(parts.load(), 3 * kMessages);
    EXPECT_TRUE(FStore->Unprocessed().empty());
    EXPECT_TRUE(FStore->HeldPartKeys(std::chrono::system_clock::now() + 1h, 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PartsStoreTest, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<const char*>& aInfo) { return std::string(aInfo.param); });

TEST(PartsRecordTest, AJournalRecordKeepsAPartAndOneWithoutReadsAsNoPart)
{
    TIntakeRecord record;
    record.Id = 5;
    record.AtMs = 1000;
    record.Item = Part(2, "m2");
    const std::optional<TIntakeRecord> back = DecodeIntakeRecord(EncodeIntakeRecord(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Item.PartKey, kKey);
    EXPECT_EQ(back->Item.PartIndex, 2);
    EXPECT_EQ(back->Item.PartCount, 3);

    record.Item.PartKey.clear();
    const std::optional<TIntakeRecord> plain = DecodeIntakeRecord(EncodeIntakeRecord(record));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->Item.PartKey.empty());
    EXPECT_EQ(plain->Item.PartCount, 0);
}

TEST(PartsRecordTest, KeysOfDifferentMessagesNeverMeet)
{
    // Fields that run into each other when joined plainly stay apart.
    EXPECT_NE(PartKeyOf("A", "12", "3", false, false, 1, 2), PartKeyOf("A", "1", "23", false, false, 1, 2));
    EXPECT_NE(PartKeyOf("A", "1", "2", false, false, 1, 2), PartKeyOf("A", "1", "2", false, true, 1, 2));
    EXPECT_NE(PartKeyOf("A", "1", "2", false, false, 1, 2), PartKeyOf("A", "1", "2", true, false, 1, 2));
    EXPECT_NE(PartKeyOf("A", "1", "2", false, false, 1, 2), PartKeyOf("A", "1", "2", false, false, 1, 3));
}

}  // namespace
}  // namespace sorvik
