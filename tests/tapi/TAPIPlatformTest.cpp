#include "tapi/TAPIPlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "tapi/TAPIStandIn.h"

namespace sorvik {
namespace {

// Atomic because the callback may run on another thread than the test body.
std::atomic<unsigned> gCalls{0};

void CountingCallback(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)
{
    ++gCalls;
}

class TAPIPlatformTest : public ::testing::Test {
protected:
    void SetUp() override { tapistandin::Reset(); }
    void TearDown() override { tapistandin::Reset(); }
};

TEST_F(TAPIPlatformTest, UsagesAreDistinctAndEndWithShutdown)
{
    tapistandin::SetNumDevs(2);
    TLineAppHandle a = 0, b = 0;
    std::uint32_t devs = 0;
    ASSERT_EQ(lineInitialize(&a, nullptr, &CountingCallback, "one", &devs), 0);
    EXPECT_EQ(devs, 2u);
    ASSERT_EQ(lineInitialize(&b, nullptr, &CountingCallback, "two", &devs), 0);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(tapistandin::OpenUsages(), 2u);

    // WaitIdle has to come before the count is read, since a posted callback need not have run
    // when PostCallback returns.
    gCalls = 0;
    ASSERT_TRUE(tapistandin::PostCallback(b, 1, 2, 3));
    ASSERT_TRUE(tapistandin::WaitIdle(b, 10000));
    EXPECT_EQ(gCalls, 1u);

    EXPECT_EQ(lineShutdown(a), 0);
    // A handle is good for one successful shutdown; afterwards it is refused just as handle 0 is,
    // and nothing can be posted to it.
    EXPECT_EQ(lineShutdown(a), TAPI_ERR_INVALAPPHANDLE);
    EXPECT_EQ(lineShutdown(0), TAPI_ERR_INVALAPPHANDLE);
    EXPECT_FALSE(tapistandin::PostCallback(a, 1, 2, 3));
    EXPECT_EQ(lineShutdown(b), 0);
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
}

TEST_F(TAPIPlatformTest, MissingPointersAndChosenFailuresLeaveOutputsAlone)
{
    TLineAppHandle app = 0;
    // A marker value: it must still be 99 after the four failing calls below.
    std::uint32_t devs = 99;
    EXPECT_EQ(lineInitialize(nullptr, nullptr, &CountingCallback, "x", &devs), TAPI_ERR_INVALPOINTER);
    EXPECT_EQ(lineInitialize(&app, nullptr, nullptr, "x", &devs), TAPI_ERR_INVALPOINTER);
    EXPECT_EQ(lineInitialize(&app, nullptr, &CountingCallback, "x", nullptr), TAPI_ERR_INVALPOINTER);

    const auto chosen = static_cast<std::int32_t>(0x80000043u);
    tapistandin::FailInitialize(chosen);
    EXPECT_EQ(lineInitialize(&app, nullptr, &CountingCallback, "x", &devs), chosen);
    EXPECT_EQ(app, 0u);
    EXPECT_EQ(devs, 99u);
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
    // Three calls with a missing pointer and one with the chosen failure make 4, so refused calls
    // are counted too.
    EXPECT_EQ(tapistandin::InitializeCalls(), 4u);

    tapistandin::FailInitialize(0);
    ASSERT_EQ(lineInitialize(&app, nullptr, &CountingCallback, "x", &devs), 0);
    tapistandin::FailShutdown(chosen);
    EXPECT_EQ(lineShutdown(app), chosen);
    EXPECT_EQ(tapistandin::OpenUsages(), 1u);  // nothing was released
    tapistandin::FailShutdown(0);
    EXPECT_EQ(lineShutdown(app), 0);
}

TEST_F(TAPIPlatformTest, NoSystemTextsUnlessATestSuppliesOne)
{
    EXPECT_EQ(TAPISystemMessageText(0xE002u), "");
    tapistandin::SetSystemMessageText(0xE002u, "text");
    EXPECT_EQ(TAPISystemMessageText(0xE002u), "text");
    tapistandin::SetSystemMessageText(0xE002u, "");
    EXPECT_EQ(TAPISystemMessageText(0xE002u), "");
}

}  // namespace
}  // namespace sorvik
