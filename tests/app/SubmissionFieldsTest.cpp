// The same submission from every entry: the window's Transmit, sorvik-cli
// send and an outbox row with the same fields put the same request on the
// wire.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include <memory>
#include <string>
#include <vector>

#include "AppFixture.h"
#include "CliArgs.h"
#include "CliSend.h"
#include "client/Submission.h"
#include "daemon/OutboxMessage.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::testing {
namespace {

class SubmissionFields : public TAppFixture {};

// The fields every entry takes, each with its default.
struct TFields {
    std::string To = {};
    std::string From = {};
    bool Binary = false;
    std::string Body = {};  // hexadecimal when binary, as the outbox holds it
    bool WithUDH = false;
    int Validity = 0;
    int Priority = 2;
    int Report = 0;
    int PID = 0;
    bool Immediate = false;

    TOutboxMessage Row() const
    {
        TOutboxMessage row;
        row.To = To;
        row.From = From;
        row.Binary = Binary;
        row.Body = Body;
        row.WithUDH = WithUDH;
        row.Validity = Validity;
        row.Priority = Priority;
        row.Report = Report;
        row.PID = PID;
        row.Immediate = Immediate;
        return row;
    }
};

// The send request's document for aSms, as the client writes it.
std::string Wire(std::unique_ptr<Request> aSms)
{
    MessageContainer container;
    if (auto* text = dynamic_cast<TextSms*>(aSms.get())) {
        container.selector = SelectorTextSms;
        container.textSms.reset(text);
    } else {
        container.selector = SelectorBinarySms;
        container.binarySms.reset(&dynamic_cast<BinarySms&>(*aSms));
    }
    aSms.release();
    const TSoapArg args[] = {static_cast<const TRemotable*>(&container)};
    return WriteRequest(PPGwInfo(), "send", args);
}

TEST_F(SubmissionFields, EveryEntryPutsTheSameRequestOnTheWire)
{
    WriteSettings(SimSettings(0));
    StartApp();

    const struct {
        const char* Name;
        TFields Fields;
        const char* Dcs;  // the data coding scheme on the wire
    } cases[] = {
        {"text, kept", {.To = "4917000", .From = "77", .Body = "hi", .Validity = 3, .Priority = 0, .Report = 3}, "242"},
        {"text, immediately",
         {.To = "+4917001", .Body = "Grüße €", .Priority = 1, .PID = 64, .Immediate = true},
         "240"},
        // A text beyond the GSM alphabet goes in UCS-2, of its class.
        {"UCS-2 text, kept", {.To = "4917004", .Body = "Привет мир 你好"}, "26"},
        {"UCS-2 text, immediately", {.To = "4917005", .Body = "Привет 😀", .Immediate = true}, "24"},
        {"binary",
         {.To = "4917002", .From = "1", .Binary = true, .Body = "0102FF", .Validity = 11, .Report = 1},
         "245"},
        {"binary with a header",
         {.To = "4917003", .Binary = true, .Body = "0500030A0201CAFE", .WithUDH = true, .PID = 127},
         "245"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TOutboxMessage row = c.Fields.Row();
        std::vector<std::unique_ptr<Request>> requests = daemon::OutboxRequests(row);
        ASSERT_EQ(requests.size(), 1u);
        const std::string outbox = Wire(std::move(requests.front()));
        EXPECT_NE(outbox.find(std::string(">") + c.Dcs + "</dataCodingScheme>"), std::string::npos) << outbox;

        Form->MSISDN->setText(QString::fromStdString(row.To));
        Form->Suffix->setText(QString::fromStdString(row.From));
        Form->Binary->setChecked(row.Binary);
        if (row.Binary)
            Form->MsgHexEdit->setText(QString::fromStdString(row.Body));
        else
            Form->MsgEdit->setText(QString::fromStdString(row.Body));
        Form->UDHI->setChecked(row.WithUDH);
        Form->VP->setCurrentIndex(row.Validity);
        Form->Priority->setCurrentIndex(row.Priority);
        Form->ReportRequest->setCurrentIndex(row.Report);
        Form->PID->setValue(row.PID);
        Form->DisplayImmediately->setChecked(row.Immediate);
        EXPECT_EQ(Wire(MakeSubmission(Form->SubmissionFields(Form->GetMessageData()))), outbox);

        std::vector<std::string> argv = {"sorvik-cli",
                                         "send",
                                         "--to",
                                         row.To,
                                         row.Binary ? "--hex" : "--text",
                                         row.Body,
                                         "--validity",
                                         ValidityPeriods[static_cast<std::size_t>(row.Validity)].Name,
                                         "--priority",
                                         PriorityNames[static_cast<std::size_t>(row.Priority)],
                                         "--report",
                                         ReportLevelNames[static_cast<std::size_t>(row.Report)],
                                         "--pid",
                                         std::to_string(row.PID)};
        if (!row.From.empty())
            argv.insert(argv.end(), {"--from", row.From});
        if (row.WithUDH)
            argv.emplace_back("--udh");
        if (row.Immediate)
            argv.emplace_back("--immediate");
        EXPECT_EQ(Wire(MakeSubmission(cli::SubmissionFields(cli::ParseCliArgs(argv), row.To))), outbox);
    }
}

}  // namespace
}  // namespace sorvik::testing
