// Transmit of a long text: its parts go in order, each with its id in the
// log and the element that ties it to the others; a refused part stops the
// rest; MaxParts and Simple trans. refuse before anything is sent.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <string>
#include <vector>

#include "AppFixture.h"

namespace sorvik::testing {
namespace {

class FormParts : public TAppFixture {
protected:
    // The header and multiPart of each send the gateway logged, in order;
    // "-" for a send without a header.
    std::vector<std::string> PartHeaders()
    {
        std::vector<std::string> headers;
        for (const sim::TLoggedRequest& request : Sim->State().RequestLog())
            if (request.Operation == "send") {
                const std::size_t at = request.Summary.find(" header=");
                headers.push_back(at == std::string::npos ? "-" : request.Summary.substr(at + 1));
            }
        return headers;
    }
    // 150 UCS-2 units: parts of 67, 67 and 16.
    static QString ThreePartText() { return QString(150, QChar(0x0416)); }
    void Transmit(const QString& aText, int aCopies = 1)
    {
        Form->MSISDN->setText("4917000");
        Form->MsgEdit->setText(aText);
        Form->MassNumber->setValue(aCopies);
        Click(Form->Button3);
        Form->WaitForJob();
    }
};

TEST_F(FormParts, TransmitSendsAThreePartUcs2TextInOrder)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    Transmit(ThreePartText(), 2);
    const std::vector<std::string> headers = PartHeaders();
    ASSERT_EQ(headers.size(), 6u) << Dump();
    // Each copy under a reference of its own, its parts 1 to 3 in order.
    for (std::size_t copy = 0; copy < 2; ++copy) {
        const std::string reference = headers[copy * 3].substr(11, 2);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(headers[copy * 3 + i],
                      "header=0003" + reference + "030" + std::to_string(i + 1) + " multiPart=true");
    }
    EXPECT_NE(headers[0].substr(11, 2), headers[3].substr(11, 2));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(CountContaining("\" (part " + std::to_string(i) + " of 3)"), 2) << Dump();
    EXPECT_TRUE(Errors.empty()) << Dump();

    // A text that fits goes as one SMS, as always.
    Transmit(QString(70, QChar(0x0416)));
    EXPECT_EQ(PartHeaders().back(), "-");
    Click(Form->DisconnectButton);
}

TEST_F(FormParts, ARefusedPartStopsTheRestAndIsNamed)
{
    WriteSettings(SimSettings(0));
    StartApp();
    sim::TGatewayState::TConfig config = Sim->State().Config();
    config.RefusePart = 2;
    Sim->State().SetConfig(config);
    Connect();
    Transmit(ThreePartText(), 2);
    EXPECT_EQ(PartHeaders().size(), 2u) << Dump();  // neither part 3 nor the second copy
    EXPECT_EQ(CountContaining("\" (part 1 of 3)"), 1) << Dump();
    EXPECT_EQ(CountContaining("part 2 of 3: Simulated refusal of a part"), 1) << Dump();
    EXPECT_EQ(CountLines("Not sent: parts 3 to 3 of 3"), 1) << Dump();
    EXPECT_EQ(CountContaining("0 of 2 submitted"), 1) << Dump();
    EXPECT_TRUE(Errors.empty()) << Dump();
    Click(Form->DisconnectButton);
}

TEST_F(FormParts, MaxPartsAndSimpleTransRefuseBeforeAnythingIsSent)
{
    WriteSettings(SimSettings(0, "MaxParts=2\n"));
    StartApp();
    Connect();
    Transmit(ThreePartText());
    Form->MsgEdit->setText(QString(161, QLatin1Char('a')));
    Click(Form->Button5);
    Form->WaitForJob();
    ASSERT_EQ(Errors.size(), 2u) << Dump();
    EXPECT_EQ(Errors[0], "Not sent: The message needs 3 parts, more than MaxParts (2)");
    EXPECT_EQ(Errors[1], "Not sent: the text needs 2 SMS; Simple trans. sends one (Transmit sends a long text)");
    EXPECT_TRUE(PartHeaders().empty()) << Dump();
    EXPECT_EQ(Sim->State().Counters().SendSms, 0u);
    // Two parts are within.
    Transmit(QString(134, QChar(0x0416)));
    EXPECT_EQ(PartHeaders().size(), 2u) << Dump();
    Click(Form->DisconnectButton);
}

}  // namespace
}  // namespace sorvik::testing
