// The one rule for texts, numbers and sender suffixes: its reasons, and
// that it agrees with what the XML encoder can write.
#include <gtest/gtest.h>

#include <random>

#include "SmsInputCases.h"
#include "service/SmsInput.h"
#include "service/SoapErrors.h"
#include "service/SoapXml.h"

using namespace sorvik;

namespace {

bool EncoderWrites(const std::string& aText)
{
    std::string out;
    try {
        AppendXmlEscaped(out, aText);
        return true;
    } catch (const ESoapError&) {
        return false;
    }
}

TEST(SmsInput, HostileTextsAndNumbersAreRefused)
{
    for (const auto& c : test::HostileTexts())
        EXPECT_EQ(SmsTextFault(c.Value).empty(), c.Valid) << c.Name << ": " << SmsTextFault(c.Value);
    for (const auto& c : test::HostileNumbers())
        EXPECT_EQ(SmsNumberFault(c.Value).empty(), c.Valid) << c.Name << ": " << SmsNumberFault(c.Value);
}

TEST(SmsInput, ReasonsNameTheCharacterAndItsPosition)
{
    const struct {
        std::string Fault;
        std::string Expected;
    } cases[] = {
        {SmsTextFault(std::string("ab\0", 3)), "character 3 is a control character (U+0000)"},
        {SmsTextFault("\xE2\x82\xAC\x1b[2J"), "character 2 is a control character (U+001B)"},
        {SmsTextFault("a\xC2\x9B"), "character 2 is a control character (U+009B)"},
        {SmsTextFault("\xC3\xBC\xC0\xAF"), "character 2 is not well-formed UTF-8 (byte 0xC0)"},
        {SmsTextFault("x\xEF\xBF\xBF"), "character 2 is U+FFFF, which is not a character"},
        {SmsTextFault(""), ""},
        {SmsNumberFault("+49 170 ; DROP"), "character 9 of the number (';') is not a digit or a blank"},
        {SmsNumberFault("++49"), "character 2 of the number ('+') is not a digit or a blank"},
        {SmsNumberFault("abc"), "character 1 of the number ('a') is not a digit, a blank or a leading \"+\""},
        {SmsNumberFault("4\xC3\xBC"), "character 2 of the number (U+00FC) is not a digit or a blank"},
        {SmsNumberFault("4\xFF"), "character 2 of the number (byte 0xFF, not UTF-8) is not a digit or a blank"},
        {SmsNumberFault(""), "the number is empty"},
        {SmsNumberFault("   "), "the number is empty"},
        {SmsNumberFault("+"), "the number has no digit"},
        {SmsNumberFault(std::string(21, '1')), "the number has more than 20 digits"},
        {SmsNumberFault(std::string(20, '1')), ""},
        {SmsNumberFault(" +" + std::string(20, '1') + " "), ""},
        {SmsNumberFault("1" + std::string(40, ' ')), "the number is longer than 40 characters"},
        {SmsSuffixFault(""), ""},
        {SmsSuffixFault("0042"), ""},
        {SmsSuffixFault("4 2"), "character 2 of the sender suffix (U+0020) is not a digit"},
        {SmsSuffixFault("+42"), "character 1 of the sender suffix ('+') is not a digit"},
        {SmsSuffixFault(std::string(21, '1')), "the sender suffix has more than 20 digits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Fault, c.Expected);
}

// What the rule passes the encoder writes, and what the encoder refuses the
// rule refuses: every text of up to two bytes, the three-byte ones round
// the edges of the longer characters, and random longer ones.
TEST(SmsInput, TheRuleAndTheEncoderNeverDisagree)
{
    // The rule refuses more than the encoder (the control characters XML can
    // carry), never less, and never a character the encoder writes for any
    // other reason.
    const auto agree = [](const std::string& aText) {
        const std::string fault = SmsTextFault(aText);
        if (fault.empty())
            return EncoderWrites(aText);
        return !EncoderWrites(aText) || fault.find("control character") != std::string::npos;
    };
    std::size_t checked = 0;
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_TRUE(agree(one)) << a;
        for (int b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_TRUE(agree(two)) << a << " " << b;
            if (a >= 0xE0 && a <= 0xF5 && b >= 0x70 && b < 0xD0) {
                for (int c = 0x70; c < 0xD0; ++c)
                    ASSERT_TRUE(agree(two + static_cast<char>(c))) << a << " " << b << " " << c;
            }
            ++checked;
        }
    }
    std::mt19937 random(31);
    std::uniform_int_distribution<int> byte(0, 255), length(1, 24);
    for (int i = 0; i < 100000; ++i) {
        std::string text(static_cast<std::size_t>(length(random)), ' ');
        for (char& c : text)
            c = static_cast<char>(byte(random) % 3 == 0 ? byte(random) : 0x80 + byte(random) % 0x80);
        ASSERT_TRUE(agree(text)) << testing::PrintToString(text);
    }
    EXPECT_EQ(checked, 65536u);
}

}  // namespace
