#include "tapi/TAPI.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tapi/TAPIStandIn.h"

namespace sorvik {
namespace {

// Lets the tables below spell results as unsigned hexadecimal; 0x80000001 turns into the negative
// number that TAPICheck expects.
std::int32_t Result(std::uint32_t aValue)
{
    return static_cast<std::int32_t>(aValue);
}

// Only ETAPIError is caught, so an exception of another type fails the calling test instead of
// passing as a text.
std::string CheckMessage(std::uint32_t aResult)
{
    try {
        TAPICheck(Result(aResult));
    } catch (const ETAPIError& E) {
        return E.what();
    }
    return "(no error)";
}

class TAPITest : public ::testing::Test {
protected:
    void SetUp() override { tapistandin::Reset(); }
    void TearDown() override { tapistandin::Reset(); }
};

TEST_F(TAPITest, SuccessAndRequestIdentifiersPassThrough)
{
    for (std::int32_t value : {0, 1, 7, 0x7FFFFFFF})
        EXPECT_EQ(TAPICheck(value), value);
}

TEST_F(TAPITest, ResultToErrorCodeMapsTheThreeRanges)
{
    // The first range maps by its distance from 0x80000000 added to 0xE000: 0x8000005C gives
    // 0xE05C. From 0x90000000 on the distance is added to 0xF000, so 0x90000005 gives 0xF005.
    const struct {
        std::uint32_t Result, Code;
    } cases[] = {
        {0x80000001u, 0xE001u},
        {0x8000005Cu, 0xE05Cu},
        {0x8FFFFFFFu, 0x1000DFFFu},
        {0x90000001u, 0xF001u},
        {0x90000005u, 0xF005u},
        {0xFFFFFFFFu, 0xFFFFu},
        {0xFFFF0001u, 0x0001u},
        // Only values above 0xFFFF0000 keep their low half; this one has bit
        // 28 set and counts as a phone error.
        {0xFFFF0000u, 0x6FFFF000u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TAPIResultToErrorCode(Result(c.Result)), c.Code) << std::hex << c.Result;
}

TEST_F(TAPITest, CheckRaisesTableTextOrGenericForm)
{
    const struct {
        std::uint32_t Result;
        const char* Message;
    } cases[] = {
        {0x80000001u, "TAPI error: LINEERR_ALLOCATED"},
        {0x80000002u, "TAPI error: LINEERR_BADDEVICEID"},
        {0x80000048u, "TAPI error: LINEERR_OPERATIONFAILED"},
        {0x8000005Cu, "TAPI error: LINEERR_DIALVOICEDETECT"},
        // codes without a row
        {0x80000004u, "TAPI error: E004"},
        {0x8000000Eu, "TAPI error: E00E"},
        {0x80000020u, "TAPI error: E020"},
        {0x80000031u, "TAPI error: E031"},
        {0x80000039u, "TAPI error: E039"},
        {0x8000005Du, "TAPI error: E05D"},
        // the phone range never uses the line table
        {0x90000002u, "TAPI error: F002"},
        {0x90000005u, "TAPI error: F005"},
        {0xFFFFFFFFu, "TAPI error: FFFF"},
        {0x80000000u, "TAPI error: E000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckMessage(c.Result), c.Message) << std::hex << c.Result;
}

TEST_F(TAPITest, ErrorTextHasRowsExactlyForNamedLineErrors)
{
    int rows = 0;
    for (std::uint32_t code = 0x80000000u; code <= 0x800000FFu; ++code) {
        const std::string text = TAPIErrorText(Result(code));
        const std::uint32_t low = code & 0xFFu;
        // The 92 values from 0x01 to 0x5C less the five gaps leave the 87 rows counted below.
        const bool named =
            low >= 0x01 && low <= 0x5C && low != 0x04 && low != 0x0E && low != 0x20 && low != 0x31 && low != 0x39;
        EXPECT_EQ(!text.empty(), named) << std::hex << code;
        if (named) {
            ++rows;
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(text.rfind("TAPI error: LINEERR_", 0), 0u) << text;
        }
    }
    EXPECT_EQ(rows, 87);
    // 0x80000102 shares its low byte with a named error, so it shows that the whole value is
    // matched and not just that byte.
    for (std::uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0x90000002u, 0xFFFFFFFFu, 0x80000102u})
        EXPECT_EQ(TAPIErrorText(Result(value)), "") << std::hex << value;
}

TEST_F(TAPITest, SystemTextUnderTheMappedCodeComesFirst)
{
    tapistandin::SetSystemMessageText(0xE002u, "The device is unknown.");
    tapistandin::SetSystemMessageText(0xF005u, "The phone is busy.");
    EXPECT_EQ(CheckMessage(0x80000002u), "The device is unknown.");
    EXPECT_EQ(CheckMessage(0x90000005u), "The phone is busy.");
    // Looked up under the mapped number, not the raw result.
    tapistandin::SetSystemMessageText(0x00000003u, "wrong lookup");
    EXPECT_EQ(CheckMessage(0x80000003u), "TAPI error: LINEERR_BEARERMODEUNAVAIL");
}

TEST_F(TAPITest, ErrorIsOfTheSystemsBaseClass)
{
    // EXPECT_THROW accepts derived types, so this keeps code that catches only the base class
    // working.
    EXPECT_THROW(TAPICheck(-1), Exception);
}

}  // namespace
}  // namespace sorvik
