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

// The counter says the coding a text needs, the SMS it takes and the units
// it uses of their room, counted as the SMS standard counts: an extension
// character takes two septets and a character beyond the Basic Multilingual
// Plane two UCS-2 units, one SMS holds 160 septets or 70 units and a part of
// a longer text 153 or 67, and a character that would straddle two parts
// moves whole to the next, leaving its place empty. Beyond MaxParts (10
// by default) parts, more than Transmit sends, it is marked.
TEST_F(FormTestingPage, TheCounterShowsTheCodingThePartsAndTheRoom)
{
    WriteSettings(SimSettings(0));
    StartApp();
    const QString cyrillic = QString::fromUtf8("\u041f");
    const struct {
        const char* Name;
        QString Text;
        bool Binary;
        const char* Shown;
    } cases[] = {
        {"empty", QString(), false, "GSM · 1 SMS · 0 / 160"},
        {"GSM", QStringLiteral("Gruesse"), false, "GSM · 1 SMS · 7 / 160"},
        {"an extension character counts 2", QString::fromUtf8("Gr\u00fc\u00dfe \u20ac"), false,
         "GSM · 1 SMS · 8 / 160"},
        {"one SMS full", QString(160, QLatin1Char('a')), false, "GSM · 1 SMS · 160 / 160"},
        {"one septet more", QString(161, QLatin1Char('a')), false, "GSM · 2 SMS · 161 / 306"},
        {"two parts", QString(201, QLatin1Char('a')), false, "GSM · 2 SMS · 201 / 306"},
        {"an escape pair at a part's end moves whole",
         QString(152, QLatin1Char('a')) + QString::fromUtf8("\u20ac") + QString(10, QLatin1Char('a')), false,
         "GSM · 2 SMS · 164 / 305"},
        {"UCS-2", QString::fromUtf8("\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u4f60\u597d"), false,
         "UCS-2 · 1 SMS · 13 / 70"},
        {"UCS-2 full", cyrillic.repeated(70), false, "UCS-2 · 1 SMS · 70 / 70"},
        {"one unit more", cyrillic.repeated(71), false, "UCS-2 · 2 SMS · 71 / 134"},
        {"an emoji counts 2", QString::fromUtf8("\U0001F600"), false, "UCS-2 · 1 SMS · 2 / 70"},
        {"MaxParts parts", QString(1530, QLatin1Char('a')), false, "GSM · 10 SMS · 1530 / 1530"},
        {"more than MaxParts", QString(1531, QLatin1Char('a')), false, "GSM · 11 SMS · 1531 / 1683"},
        {"binary", QStringLiteral("0102"), true, "Binary · 1 SMS · 2 / 140"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Form->Binary->setChecked(c.Binary);
        (c.Binary ? Form->MsgHexEdit : Form->MsgEdit)->setText(c.Text);
        EXPECT_EQ(Form->MessageCoding->text().toStdString(), c.Shown);
        EXPECT_EQ(Form->MessageCoding->styleSheet().isEmpty(),
                  std::string(c.Shown).find(" 11 SMS") == std::string::npos);
    }
}

}  // namespace
}  // namespace sorvik::testing
