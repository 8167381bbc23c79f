// The Testing page and the keys, what a manual Receive does with what it
// fetched, and the counter beside the message.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>

#include <map>
#include <vector>

#include <string>

#include "../QtTestApp.h"
#include "AppFixture.h"

namespace sorvik::testing {
namespace {

class FormTestingPage : public TAppFixture {};

// An Alt letter that nothing on the page takes (Receive is not on the
// Testing page) types nothing into the field with the focus.
TEST_F(FormTestingPage, AnAltLetterNeverTypesIntoAField)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Form->show();
    Form->TabSet1->setCurrentIndex(1);
    Form->AutoReply->setChecked(true);
    Form->KeyWord->setText("INFO");
    Form->KeyWord->setFocus();
    for (const Qt::Key key : {Qt::Key_R, Qt::Key_T, Qt::Key_Z})
        QTest::keyClick(Form->KeyWord, key, Qt::AltModifier);
    EXPECT_EQ(Form->KeyWord->text().toStdString(), "INFO");
    QTest::keyClick(Form->KeyWord, Qt::Key_S);
    EXPECT_EQ(Form->KeyWord->text().toStdString(), "INFOS");  // plain letters still type
}

// Every button and tab has an Alt letter, and no two captions that show at
// once share one: each letter opens exactly one thing on every page.
TEST_F(FormTestingPage, NoTwoCaptionsShareAnAltLetter)
{
    WriteSettings("");
    StartApp();
    Form->show();
    Form->Notebook1->show();  // as when connected
    Form->JobCancel->show();  // as while a submission runs
    int letters = 0;
    for (int page = 0; page < 3; ++page) {
        Form->TabSet1->setCurrentIndex(page);
        std::vector<QString> captions;
        for (auto* button : Form->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(Form.get()) || button->text().isEmpty())
                continue;
            EXPECT_TRUE(button->text().contains(QLatin1Char('&'))) << button->text().toStdString();
            captions.push_back(button->text());
        }
        for (auto* label : Form->findChildren<QLabel*>())
            if (label->isVisibleTo(Form.get()))
                captions.push_back(label->text());
        for (auto* tabs : Form->findChildren<QTabBar*>())
            for (int i = 0; i < tabs->count(); ++i) {
                EXPECT_TRUE(tabs->tabText(i).contains(QLatin1Char('&'))) << tabs->tabText(i).toStdString();
                captions.push_back(tabs->tabText(i));
            }
        std::map<QChar, QString> owner;
        for (const QString& caption : captions) {
            for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
                if (caption[i] != QLatin1Char('&'))
                    continue;
                if (caption[i + 1] == QLatin1Char('&')) {
                    ++i;
                    continue;
                }
                const QChar letter = caption[i + 1].toLower();
                ++letters;
                EXPECT_FALSE(owner.count(letter)) << caption.toStdString() << " and " << owner[letter].toStdString();
                owner[letter] = caption;
                break;
            }
        }
    }
    EXPECT_GE(letters, 3 * 12);
    EXPECT_EQ(Form->SetupButton->text().remove(QLatin1Char('&')).toStdString(), "Setup...");
    EXPECT_EQ(Form->DisconnectButton->text().remove(QLatin1Char('&')).toStdString(), "Disconnect");
}

// A message fetched by hand is auto-replied like a pulled one; a failed
// report fetched by hand is said in the log as the command line says it.
TEST_F(FormTestingPage, AManualReceiveIsAutoRepliedAndAFailedReportIsSaid)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Form->AutoReply->setChecked(true);
    Form->KeyWord->setText("INFO");
    Form->ReplyText->setText("Open 9 to 5");
    Connect();
    EnqueueText("info", "4917555", "AB12");
    Click(Form->Button2);
    Form->WaitForJob();
    EXPECT_GE(CountContaining("Delivered: SMS: From: 4917555"), 1) << Dump();
    EXPECT_EQ(CountLines("Auto-reply: \"Open 9 to 5\""), 1) << Dump();
    const auto replies = Requests("sendSms");
    ASSERT_EQ(replies.size(), 1u) << Dump();
    EXPECT_NE(replies[0].Summary.find("to=4917555 from=AB12 text=Open 9 to 5"), std::string::npos)
        << replies[0].Summary;

    sim::TQueuedItem report;
    report.Kind = sim::TItemKind::Report;
    report.RefMsgID = "M-9";
    report.Type = "APPL_ERROR";
    report.Code = "EDEL_ABSENT";
    report.Description = "absent subscriber";
    Sim->State().Enqueue(kAccount, report);
    Click(Form->Button2);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Status (APPL_ERROR): \"EDEL_ABSENT\" Id:\"M-9\" \"absent subscriber\""), 1) << Dump();
    EXPECT_TRUE(Errors.empty()) << Dump();
}

// The counter's limit is that of one SMS in the coding the text needs.
TEST_F(FormTestingPage, TheCounterShowsTheLimitOfTheCodingTheTextNeeds)
{
    WriteSettings(SimSettings(0));
    StartApp();
    const struct {
        const char* Text;
        bool Binary;
        const char* Shown;
    } cases[] = {
        {"Gruesse", false, "/ 160"},
        {"Gr\u00fc\u00dfe \u20ac", false, "/ 160"},  // all in the GSM alphabet and its extension
        {"\u041f\u0440\u0438\u0432\u0435\u0442", false, "/ 70 UCS-2"},
        {"0102", true, "/ 140"},
    };
    for (const auto& c : cases) {
        Form->Binary->setChecked(c.Binary);
        (c.Binary ? Form->MsgHexEdit : Form->MsgEdit)->setText(QString::fromUtf8(c.Text));
        EXPECT_EQ(Form->MessageCoding->text().toStdString(), c.Shown) << c.Text;
    }
}

}  // namespace
}  // namespace sorvik::testing
