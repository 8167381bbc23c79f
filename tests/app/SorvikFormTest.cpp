// The main window, driven by object name: its fields, the saved fields, the
// submissions, ping and receive, and closing under traffic.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QSysInfo>
#include <QTabBar>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <QTableView>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "../QtTestApp.h"
#include "AppFixture.h"
#include "app/HistoryPage.h"
#include "app/SingleInstance.h"
#include "client/HttpTransport.h"
#include "settings/HistoryText.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using sorvik::testing::EndsWith;
using sorvik::testing::TAppFixture;

namespace {

// Keeps every request body the client sends.
class TSentBytes : public ITrafficIntercept {
public:
    void Sent(std::string_view aBytes) override
    {
        std::lock_guard<std::mutex> lock(FLock);
        FSent.append(aBytes);
    }
    void Received(std::string_view) override {}
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FSent;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(FLock);
        FSent.clear();
    }

private:
    std::mutex FLock;
    std::string FSent;  // guarded by FLock
};

class SorvikForm : public TAppFixture {
protected:
    void TypeInto(QLineEdit* aEdit, const QString& aText)
    {
        aEdit->setFocus();
        aEdit->selectAll();
        QTest::keyClick(aEdit, Qt::Key_Backspace);
        QTest::keyClicks(aEdit, aText);
    }
    std::string Text(QLineEdit* aEdit) const { return aEdit->text().toStdString(); }
    std::string ErrorOfExport(const std::filesystem::path& aFile)
    {
        try {
            Form->History->ExportCsv(QString::fromStdString(aFile.string()));
        } catch (const std::exception& E) {
            return E.what();
        }
        return "(no error)";
    }
};

TEST_F(SorvikForm, EveryControlIsNamedForTestsAndScreenReaders)
{
    WriteSettings("");
    StartApp();
    EXPECT_EQ(Form->windowTitle().toStdString(), std::string("Velmora Sorvik client 1.00 (") + SORVIK_VERSION + ")");
    const char* controls[] = {"Log1",
                              "Splitter1",
                              "Log2",
                              "Label1",
                              "MSISDN",
                              "Suffix",
                              "Button1",
                              "Label8",
                              "MassNumber",
                              "TabSet1",
                              "Notebook2",
                              "Label3",
                              "MsgEdit",
                              "MsgHexEdit",
                              "MessageLength",
                              "Binary",
                              "DisplayImmediately",
                              "UDHI",
                              "VPLabel",
                              "VP",
                              "Label6",
                              "Billing",
                              "Label2",
                              "ReportRequest",
                              "Label4",
                              "PID",
                              "Label9",
                              "Priority",
                              "AutoReply",
                              "Label5",
                              "KeyWord",
                              "Label7",
                              "ReplyText",
                              "ConnectButton",
                              "SetupButton",
                              "DisconnectButton",
                              "Notebook1",
                              "Button3",
                              "Button5",
                              "Button4",
                              "Button2",
                              "History",
                              "HistoryFilter",
                              "HistoryTable",
                              "HistoryRefresh",
                              "HistoryExport",
                              "StatusBar"};
    for (const char* name : controls) {
        auto* widget = Form->findChild<QWidget*>(name);
        ASSERT_NE(widget, nullptr) << name;
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << name;
    }
    // A field named by a label is known by the label's text.
    EXPECT_EQ(Form->MSISDN->accessibleName().toStdString(), "Number/suffix");
    EXPECT_EQ(Form->ReportRequest->accessibleName().toStdString(), "Report req.");
    EXPECT_EQ(Form->KeyWord->accessibleName().toStdString(), "If is received SM containing");
    EXPECT_EQ(Form->Button3->accessibleName().toStdString(), "Transmit");

    // The lists, from the message model's tables.
    EXPECT_EQ(Form->ReportRequest->count(), 4);
    EXPECT_EQ(Form->ReportRequest->itemText(3).toStdString(), "all");
    EXPECT_EQ(Form->VP->count(), 12);
    EXPECT_EQ(Form->VP->itemText(11).toStdString(), "7days");
    EXPECT_EQ(Form->Priority->itemText(2).toStdString(), "normal");
    EXPECT_EQ(Form->MassNumber->minimum(), 1);
    EXPECT_EQ(Form->MassNumber->maximum(), 999);
    EXPECT_EQ(Form->PID->maximum(), 255);
}

// Notices come from the listener's threads: lines of the general log, a
// burst of them as its first and one line that counts the rest.
TEST_F(SorvikForm, NoticesAreLoggedAndABurstIsCoalesced)
{
    WriteSettings("");
    StartApp();
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            Form->ShowNotice("OnSendAction");
    }).join();
    ASSERT_TRUE(WaitForLine("Push: 2 more like this, the last: OnSendAction")) << Dump();
    EXPECT_EQ(CountLines("Push: OnSendAction"), 1) << Dump();
    EXPECT_EQ(QApplication::topLevelWidgets().count(), 1);  // no box
    Form->ShowNotice("INVOKED send");
    ASSERT_TRUE(WaitForLine("Push: INVOKED send")) << Dump();
}

TEST_F(SorvikForm, ConnectShowsTheActionsAndDisconnectHidesThem)
{
    WriteSettings(SimSettings(0));
    StartApp();
    EXPECT_TRUE(Form->Notebook1->isHidden());
    EXPECT_TRUE(Form->SetupButton->isEnabled());
    EXPECT_FALSE(Form->DisconnectButton->isEnabled());
    Connect();
    EXPECT_FALSE(Form->Notebook1->isHidden());
    EXPECT_FALSE(Form->ConnectButton->isEnabled());
    EXPECT_FALSE(Form->SetupButton->isEnabled());
    EXPECT_TRUE(Form->DisconnectButton->isEnabled());
    Click(Form->DisconnectButton);
    EXPECT_TRUE(Form->Notebook1->isHidden());
    EXPECT_TRUE(Form->SetupButton->isEnabled());

    // The tabs choose the pages of both page sets.
    Form->TabSet1->setCurrentIndex(1);
    EXPECT_EQ(Form->Notebook2->currentIndex(), 1);
    EXPECT_EQ(Form->Notebook1->currentIndex(), 1);
    Form->TabSet1->setCurrentIndex(0);
    EXPECT_EQ(Form->Notebook1->currentIndex(), 0);

    // A click on the status bar shows the hint's short part.
    QTest::mouseClick(Form->StatusPanel0, Qt::LeftButton);
    EXPECT_EQ(Form->StatusPanel2->text().toStdString(), std::string("Velmora Sorvik ") + SORVIK_VERSION);
}

TEST_F(SorvikForm, TheTwoMessageFieldsMirrorEachOther)
{
    WriteSettings("");
    StartApp();
    TypeInto(Form->MsgEdit, "AB");
    EXPECT_EQ(Text(Form->MsgHexEdit), "4142");
    EXPECT_EQ(Form->MessageLength->text().toStdString(), "2");
    EXPECT_TRUE(Form->DisplayImmediately->isEnabled());
    EXPECT_FALSE(Form->UDHI->isEnabled());

    // Binary: the hexadecimal field is edited; a half-typed digit or a
    // letter that is none leaves the text field alone.
    Form->Binary->setChecked(true);
    EXPECT_TRUE(Form->MsgEdit->isReadOnly());
    EXPECT_FALSE(Form->MsgHexEdit->isReadOnly());
    EXPECT_FALSE(Form->DisplayImmediately->isEnabled());
    EXPECT_TRUE(Form->UDHI->isEnabled());
    TypeInto(Form->MsgHexEdit, "01AB");
    EXPECT_EQ(Form->MessageLength->text().toStdString(), "2");
    QTest::keyClicks(Form->MsgHexEdit, "G");
    // A control byte shows as its picture (U+2400 and on), one character.
    EXPECT_EQ(Form->MsgEdit->text(), QString::fromUtf8("\u2401\u00AB"));
    EXPECT_TRUE(Errors.empty());

    // The limits: 150 characters cut to 140 (and 280 digits) by binary
    // mode; text mode gives back the limits, not what was cut.
    Form->Binary->setChecked(false);
    Form->MsgEdit->setText(QString(150, QLatin1Char('x')));
    EXPECT_EQ(Form->MsgHexEdit->text().size(), 300);
    Form->Binary->setChecked(true);
    EXPECT_EQ(Form->MsgEdit->text().size(), 140);
    EXPECT_EQ(Form->MsgHexEdit->text().size(), 280);
    EXPECT_EQ(Form->MessageLength->text().toStdString(), "140");
    Form->Binary->setChecked(false);
    // The most MaxParts sends, 255 parts of 153 septets, and more: refused
    // with a count at the submission instead.
    EXPECT_GT(Form->MsgEdit->maxLength(), 255 * 153);
    EXPECT_EQ(Form->MsgEdit->text().size(), 140);

    // The keyword's letters appear in upper case; the snapshot follows.
    Form->TabSet1->setCurrentIndex(1);
    Form->AutoReply->setChecked(true);
    EXPECT_TRUE(Form->KeyWord->isEnabled());
    TypeInto(Form->KeyWord, "stop");
    TypeInto(Form->ReplyText, "bye");
    const TAutoReplySettings snapshot = Form->AutoReplySnapshot();
    EXPECT_TRUE(snapshot.Enabled);
    EXPECT_EQ(snapshot.KeyWord, "STOP");
    EXPECT_EQ(snapshot.ReplyText, "bye");
    Form->AutoReply->setChecked(false);
    EXPECT_FALSE(Form->KeyWord->isEnabled());
    EXPECT_FALSE(Form->AutoReplySnapshot().Enabled);
}

TEST_F(SorvikForm, SaveStoresTheFieldsAndANewWindowLoadsThem)
{
    const struct {
        bool Binary;
        const char* Typed;  // into the edited field
        const char* Stored;
        const char* Text;  // MsgEdit after loading (UTF-8), control bytes as their pictures in binary mode
    } cases[] = {
        {false, "AB", "4142", "AB"},
        {true, "01AB", "01AB", "\u2401\u00AB"},
    };
    for (const auto& c : cases) {
        WriteSettings("");
        StartApp();
        Form->MSISDN->setText("4917000");
        Form->Suffix->setText("77");
        Form->Binary->setChecked(c.Binary);
        TypeInto(c.Binary ? Form->MsgHexEdit : Form->MsgEdit, c.Typed);
        Form->VP->setCurrentIndex(5);
        Form->Priority->setCurrentIndex(2);
        Form->PID->setValue(65);
        Form->MassNumber->setValue(12);
        Form->AutoReply->setChecked(true);
        Form->KeyWord->setText("HELLO");
        Click(Form->Button1);
        ASSERT_TRUE(Errors.empty()) << Dump();
        const std::string file = ReadSettings();
        EXPECT_NE(file.find(std::string("Message=") + c.Stored + "\n"), std::string::npos) << file;
        EXPECT_NE(file.find("VP.Hours=5\n"), std::string::npos) << file;
        EXPECT_NE(file.find("AutoReply.Enebled=1\n"), std::string::npos) << file;
        EXPECT_NE(file.find("Mass=12\n"), std::string::npos) << file;

        Form.reset();
        DM.reset();
        StartApp();
        EXPECT_EQ(Form->Binary->isChecked(), c.Binary);
        EXPECT_EQ(Form->MsgEdit->text(), QString::fromUtf8(c.Text));
        EXPECT_EQ(Text(Form->MSISDN), "4917000");
        EXPECT_EQ(Text(Form->Suffix), "77");
        EXPECT_EQ(Form->VP->currentIndex(), 5);
        EXPECT_EQ(Form->Priority->currentIndex(), 2);
        EXPECT_EQ(Form->PID->value(), 65);
        EXPECT_EQ(Form->MassNumber->value(), 12);
        EXPECT_TRUE(Form->AutoReplySnapshot().Enabled);
        Form.reset();
        DM.reset();
    }
}

TEST_F(SorvikForm, BadStoredValuesDoNotStopTheOthersFromLoading)
{
    WriteSettings(
        "[VM_WS-Save]\nMSISDN=123\nMessage=XYZ\nReportRequest=9\nVP.Hours=-3\nPriority=x\n"
        "AutoReply.ReplyText=reply\nMass=5000\n");
    StartApp();
    EXPECT_EQ(Text(Form->MSISDN), "123");
    EXPECT_EQ(Text(Form->MsgEdit), "XYZ");  // not hexadecimal: shown as stored
    EXPECT_EQ(Form->ReportRequest->currentIndex(), 3);
    EXPECT_EQ(Form->VP->currentIndex(), 0);
    EXPECT_EQ(Form->Priority->currentIndex(), 0);
    EXPECT_EQ(Text(Form->ReplyText), "reply");
    EXPECT_EQ(Form->MassNumber->value(), 999);
}

TEST_F(SorvikForm, ABlankNumberIsRefusedBeforeAnythingIsLoggedOrSent)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    Form->MSISDN->setText(" \t ");
    Form->MsgEdit->setText("hi");
    Click(Form->Button3);
    ASSERT_EQ(Errors, std::vector<std::string>{"Phone number is empty"});
    // A malformed hexadecimal text and a header longer than the data: the
    // same, before anything is sent.
    Form->MSISDN->setText("4917000");
    Form->Binary->setChecked(true);
    Form->MsgHexEdit->setText("0");
    Form->MsgHexEdit->setText("05AB");  // the header announces 5 octets
    Form->UDHI->setChecked(true);
    Click(Form->Button3);
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_EQ(Errors[1], "Bad UDH format");
    EXPECT_EQ(CountContaining("Submit"), 0) << Dump();
    EXPECT_EQ(Sim->State().Counters().Send, 0u);
}

// Every submission: the codes the message carries, one "Submit" line with
// the count, an "Id" line per copy for the full submission, none for the
// simple one.
TEST_F(SorvikForm, SubmissionsCarryTheirCodesAndLogEveryCopy)
{
    WriteSettings(SimSettings(0));
    StartApp();
    TSentBytes sent;
    DM->SorvikClient()->SetClientIntercepts(&sent);
    Connect();
    Form->MSISDN->setText("4917000");
    Form->Suffix->setText("77");

    const struct {
        bool Binary;
        bool Immediately;
        const char* Dcs;
        const char* Intruder;
    } codes[] = {
        {false, true, "240", "true"},
        {false, false, "242", "false"},
        {true, false, "245", nullptr},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.Dcs);
        sent.Clear();
        Form->Binary->setChecked(c.Binary);
        Form->DisplayImmediately->setChecked(c.Immediately);
        if (c.Binary)
            Form->MsgHexEdit->setText("0102");
        else
            Form->MsgEdit->setText("hi");
        Click(Form->Button3);
        Form->WaitForJob();
        const std::string body = sent.Text();
        EXPECT_NE(body.find(std::string(">") + c.Dcs + "</dataCodingScheme>"), std::string::npos) << body;
        if (c.Intruder) {
            EXPECT_NE(body.find(std::string(">") + c.Intruder + "</intruder>"), std::string::npos) << body;
        }
    }
    Form->Binary->setChecked(false);
    Form->MsgEdit->setText("mass");
    const int ids = CountContaining("Id: \"");
    Form->MassNumber->setValue(3);
    Click(Form->Button3);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Submit (3x): \"4917000\" \"mass\""), 1) << Dump();
    EXPECT_EQ(CountContaining("Id: \"") - ids, 3) << Dump();
    EXPECT_EQ(Sim->State().Counters().Send, 6u);

    const std::size_t lines = GeneralLog().size();
    Form->MassNumber->setValue(2);
    Click(Form->Button5);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Submit (2x): \"4917000\" \"mass\""), 1) << Dump();
    EXPECT_EQ(GeneralLog().size(), lines + 3) << Dump();
    // The gateway's acceptance code is shown with each copy.
    EXPECT_EQ(CountContaining("Simple trans.: accepted, ISUC_"), 2) << Dump();
    EXPECT_EQ(Sim->State().Counters().SendSms, 2u);
    EXPECT_TRUE(Errors.empty()) << Dump();
    Click(Form->DisconnectButton);
}

// The first failed copy ends a mass submission: its error and "Failed" are
// logged, and no further copy is attempted.
TEST_F(SorvikForm, AMassSubmissionStopsAtTheFirstFailedCopy)
{
    WriteSettings(SimSettings(0));
    StartApp();
    sim::TAccountSettings second;
    second.Faults.push_back({sim::TFaultKind::NotSuccess, 1.0, "send", 0, 1});
    Sim->State().SetAccountSettings(kAccount, second);
    Connect();
    Form->MSISDN->setText("4917000");
    Form->MsgEdit->setText("three");
    Form->MassNumber->setValue(3);
    Click(Form->Button3);
    Form->WaitForJob();
    EXPECT_EQ(Sim->State().Counters().Send, 2u);
    const int submit = LineIndex("Submit (3x): \"4917000\" \"three\"");
    ASSERT_GE(submit, 0) << Dump();
    const auto lines = GeneralLog();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(submit) + 5) << Dump();
    EXPECT_NE(lines[static_cast<std::size_t>(submit) + 1].find("Id: \""), std::string::npos);
    EXPECT_EQ(lines[static_cast<std::size_t>(submit) + 2].find("Id: \""), std::string::npos);  // the refusal
    EXPECT_TRUE(EndsWith(lines[static_cast<std::size_t>(submit) + 3], "Failed")) << Dump();
    EXPECT_TRUE(EndsWith(lines.back(), "1 of 3 submitted")) << Dump();
    EXPECT_TRUE(Errors.empty()) << Dump();
}

TEST_F(SorvikForm, PingAndAManualReceive)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    Click(Form->Button4);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Ping: Connected"), 1) << Dump();

    EnqueueText("hi", "123", "456");
    Click(Form->Button2);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Delivered: SMS: From: 123 To: 456 \"hi\""), 1) << Dump();
    Click(Form->Button2);
    Form->WaitForJob();
    EXPECT_EQ(CountLines(SNothingToReceive), 1) << Dump();
    // A delivery report is shown as the receivers' reports are.
    sim::TQueuedItem report;
    report.Kind = sim::TItemKind::Report;
    report.RefMsgID = "ref-1";
    Sim->State().Enqueue(kAccount, report);
    Click(Form->Button2);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Status: \"ISUC_DELIVERED\" Id:\"ref-1\" \"delivered\""), 1) << Dump();
    EXPECT_EQ(CountLines(SNothingToReceive), 1) << Dump();

    sim::TAccountSettings refusing;
    refusing.Faults.push_back({sim::TFaultKind::Http500, 1.0, "ping", 0});
    Sim->State().SetAccountSettings(kAccount, refusing);
    Click(Form->Button4);
    Form->WaitForJob();
    EXPECT_EQ(CountLines("Ping: Disconnected"), 1) << Dump();
    EXPECT_TRUE(Errors.empty()) << Dump();
}

// A long run: the window shows its progress, keeps its buttons off while it
// runs, and Cancel stops it after the copy in flight.
TEST_F(SorvikForm, ALongSubmissionShowsProgressAndCanBeCancelled)
{
    WriteSettings(SimSettings(0));
    StartApp();
    sim::TAccountSettings slow;
    slow.LatencyMs = 20;
    Sim->State().SetAccountSettings(kAccount, slow);
    Connect();
    Form->MSISDN->setText("4917000");
    Form->MsgEdit->setText("x");
    Form->MassNumber->setValue(500);
    Click(Form->Button3);
    EXPECT_TRUE(Form->JobRunning());
    EXPECT_FALSE(Form->Button3->isEnabled());
    EXPECT_FALSE(Form->Button4->isEnabled());
    EXPECT_FALSE(Form->JobProgress->isHidden());
    ASSERT_TRUE(WaitFor([&] { return Form->JobProgress->value() >= 3; }));
    EXPECT_TRUE(Form->JobProgress->text().endsWith(" of 500")) << Form->JobProgress->text().toStdString();
    // The status bar says what runs and for how long, then what Cancel does.
    EXPECT_EQ(Form->StatusPanel2->text().toStdString().rfind("Submitting\u2026 ", 0), 0u)
        << Form->StatusPanel2->text().toStdString();
    Click(Form->JobCancel);
    if (Form->JobRunning()) {
        EXPECT_EQ(Form->StatusPanel2->text().toStdString(), SCancelling);
    }
    ASSERT_TRUE(WaitFor([&] { return !Form->JobRunning(); }));
    EXPECT_TRUE(Form->JobProgress->isHidden());
    EXPECT_TRUE(Form->Button3->isEnabled());
    EXPECT_LT(Sim->State().Counters().Send, 500u);
    EXPECT_EQ(CountLines(" of 500 submitted"), 1) << Dump();
}

// Closing the window during a run: the run ends after the copy in flight,
// and the client is closed before anything is released.
TEST_F(SorvikForm, ClosingTheWindowDuringARunEndsItFirst)
{
    WriteSettings(SimSettings(0));
    for (int round = 0; round < 3; ++round) {
        StartApp();
        sim::TAccountSettings slow;
        slow.LatencyMs = 5 + 20 * round;
        Sim->State().SetAccountSettings(kAccount, slow);
        Connect();
        Form->MSISDN->setText("4917000");
        Form->MsgEdit->setText("x");
        Form->MassNumber->setValue(999);
        Click(Form->Button5);
        ASSERT_TRUE(WaitFor([&] { return Form->JobProgress->value() >= 2; }));
        Form->close();
        ASSERT_TRUE(WaitFor([&] { return !Form->JobRunning() && !DM->SorvikClient()->Active(); })) << Dump();
        EXPECT_FALSE(Form->JobRunning());
        EXPECT_GE(CountLines("Disconnected"), 1);
        Form.reset();
        DM.reset();
    }
}

}  // namespace

// The history tab lists what was sent and received from the message store,
// filters it, and exports what it shows; without a store it says so.
TEST_F(SorvikForm, TheHistoryTabListsFiltersAndExports)
{
    WriteSettings(SimSettings(1));
    StartApp();
    Connect();
    Form->MSISDN->setText("4917000");
    Form->MsgEdit->setText("=cmd|' /C calc'!A0");
    Click(Form->Button3);
    Form->WaitForJob();
    Form->MSISDN->setText("4917999");
    Form->MsgEdit->setText("second, with a comma");
    Click(Form->Button3);
    Form->WaitForJob();
    sim::TQueuedItem incoming;
    incoming.FromNumber = "4917555";
    incoming.ToNumber = "1234";
    incoming.Text = "hello there";
    Sim->State().Enqueue(kAccount, incoming);
    ASSERT_TRUE(WaitFor([&] { return CountContaining("hello there") > 0; })) << Dump();
    // The receiver commits what it took in within a few milliseconds; the
    // page reads with a connection of its own.
    ASSERT_TRUE(WaitFor([&] {
        TSqliteMessageStore store;
        store.OpenReadOnly(DM->SorvikClient()->StoreSettings().FileName);
        THistoryFilter received;
        received.Direction = THistoryDirection::hdReceived;
        return !store.History(received).empty();
    }));

    Form->TabSet1->setCurrentIndex(2);
    EXPECT_EQ(Form->Notebook2->currentWidget(), Form->History);
    EXPECT_EQ(Form->Notebook1->currentWidget()->objectName().toStdString(), "HistoryActions");
    ASSERT_TRUE(WaitFor([&] { return !Form->History->Loading(); }));
    ASSERT_EQ(Form->History->VisibleRows(), 3) << Dump();
    EXPECT_EQ(Form->History->HistoryState->text().toStdString(), "3 of 3 shown");
    const QAbstractItemModel* table = Form->History->HistoryTable->model();
    EXPECT_EQ(table->index(0, hcDirection).data().toString().toStdString(), "received");
    EXPECT_EQ(table->index(1, hcTo).data().toString().toStdString(), "4917999");
    EXPECT_EQ(table->index(1, hcStatus).data().toString().toStdString(), "accepted");

    Form->History->HistoryFilter->setText("4917999");
    EXPECT_EQ(Form->History->VisibleRows(), 1);
    // The count follows the filter; the columns keep the widths of the reading.
    EXPECT_EQ(Form->History->HistoryState->text().toStdString(), "1 of 3 shown");
    EXPECT_EQ(Form->History->HistoryState->accessibleName().toStdString(), "History count: 1 of 3 shown");
    const std::string csv = (Dir / "out.csv");
    Form->History->ExportCsv(QString::fromStdString(csv));
    std::ifstream in(csv, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written.rfind("Time,Direction,From,To,Body,Status,Id,Instance\r\n", 0), 0u) << written;
    EXPECT_NE(written.find(",sent,AB,4917999,\"second, with a comma\",accepted,"), std::string::npos) << written;
    EXPECT_EQ(written.find("4917000"), std::string::npos) << written;

    Form->History->HistoryFilter->setText("calc");
    Form->History->ExportCsv(QString::fromStdString(csv));
    std::ifstream again(csv, std::ios::binary);
    const std::string formula((std::istreambuf_iterator<char>(again)), {});
    EXPECT_NE(formula.find(",'=cmd|' /C calc'!A0,"), std::string::npos) << formula;

    const std::string error = ErrorOfExport(Dir / "no-such-folder/out.csv");
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
    EXPECT_TRUE(Errors.empty()) << Dump();
    Click(Form->DisconnectButton);
}

TEST_F(SorvikForm, TheHistoryTabSaysWhenTheStoreIsOff)
{
    WriteSettings(SimSettings(0, "StoreFile=NUL\n"));
    StartApp();
    Form->TabSet1->setCurrentIndex(2);
    ASSERT_TRUE(WaitFor([&] { return !Form->History->Loading(); }));
    EXPECT_EQ(Form->History->VisibleRows(), 0);
    EXPECT_NE(Form->History->HistoryState->text().toStdString().find("NUL"), std::string::npos);
    EXPECT_TRUE(Errors.empty()) << Dump();
}

namespace {

// A name that only a program would give: its object name, or a lower-case
// letter followed by a capital ("MsgHexEdit", "StatusPanel").
bool LooksInternal(const QString& aName, const QString& aObjectName)
{
    if (aName == aObjectName && aName != QLatin1String("Suffix") && aName != QLatin1String("Priority") &&
        aName != QLatin1String("Billing") && aName != QLatin1String("History") && aName != QLatin1String("Binary") &&
        aName != QLatin1String("UDHI") && aName != QLatin1String("PID"))
        return true;
    for (qsizetype i = 1; i < aName.size(); ++i)
        if (aName[i - 1].isLower() && aName[i].isUpper())
            return true;
    return false;
}

void WalkAccessible(QAccessibleInterface* aNode, const std::function<void(QAccessibleInterface*)>& aVisit)
{
    if (!aNode)
        return;
    aVisit(aNode);
    for (int i = 0; i < aNode->childCount(); ++i)
        WalkAccessible(aNode->child(i), aVisit);
}

}  // namespace

// Every control, list and status panel is known to a screen reader by its
// label or role, never by its object name or (for a list) by its value,
// and its value can be read.
TEST_F(SorvikForm, TheAccessibilityTreeNamesEveryControlAndPanel)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Form->show();
    Connect();
    Form->MsgEdit->setText("hi");
    DM->Timer1Timer();
    const QSet<QAccessible::Role> controls = {
        QAccessible::ComboBox,    QAccessible::EditableText, QAccessible::Button,     QAccessible::CheckBox,
        QAccessible::SpinBox,     QAccessible::Table,        QAccessible::StaticText, QAccessible::PageTabList,
        QAccessible::ProgressBar, QAccessible::StatusBar};
    std::map<std::string, QAccessibleInterface*> byObject;
    int visited = 0;
    WalkAccessible(QAccessible::queryAccessibleInterface(Form.get()), [&](QAccessibleInterface* aNode) {
        if (!controls.contains(aNode->role()) || !aNode->object())
            return;
        const QString objectName = aNode->object()->objectName();
        const QString name = aNode->text(QAccessible::Name);
        if (objectName.isEmpty() || objectName.startsWith(QLatin1String("qt_")))
            return;
        ++visited;
        byObject[objectName.toStdString()] = aNode;
        EXPECT_FALSE(name.isEmpty()) << objectName.toStdString();
        EXPECT_FALSE(LooksInternal(name, objectName)) << objectName.toStdString() << ": " << name.toStdString();
        if (aNode->role() == QAccessible::ComboBox) {
            EXPECT_NE(name, aNode->text(QAccessible::Value)) << objectName.toStdString();
        }
    });
    EXPECT_GT(visited, 30);
    const struct {
        const char* Object;
        const char* Name;
        const char* Value;  // nullptr: not checked
    } expected[] = {
        {"VP", "VP (hours)", "default"},
        {"ReportRequest", "Report req.", "none"},
        {"Priority", "Priority", "VIP"},
        {"MsgHexEdit", "Message in hexadecimal", "6869"},
        {"Log1", "General log", nullptr},
        {"Log2", "HTTP log", nullptr},
        {"MessageLength", "Message length: 2, GSM · 1 SMS · 2 / 160", nullptr},
        {"StatusPanel0", "Account: AB", nullptr},
        {"StatusPanel1", "Link", nullptr},
        {"HistoryTable", "History", nullptr},
        {"HistoryState", "History count", nullptr},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.Object);
        ASSERT_TRUE(byObject.count(e.Object)) << "not in the tree";
        QAccessibleInterface* node = byObject[e.Object];
        EXPECT_EQ(node->text(QAccessible::Name).toStdString().rfind(e.Name, 0), 0u)
            << node->text(QAccessible::Name).toStdString();
        if (e.Value) {
            EXPECT_EQ(node->text(QAccessible::Value).toStdString(), e.Value);
        }
    }
    Click(Form->DisconnectButton);
}

// A first start (no settings file): the window says where the settings will
// live and, once shown, opens Setup.
TEST_F(SorvikForm, AFirstStartSaysWhereTheSettingsLiveAndOpensSetup)
{
    StartApp();
    ASSERT_TRUE(Form->FirstStart());
    EXPECT_GE(LineIndex("No settings yet: they will be kept in \"" + SettingsPath() + "\""), 0) << Dump();
    std::string opened;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = modal->objectName().toStdString();
            static_cast<QDialog*>(modal)->reject();
        }
    });
    poll.start(20);
    Form->show();
    ASSERT_TRUE(WaitFor([&] { return !opened.empty(); })) << Dump();
    EXPECT_EQ(opened, "WSSetupDlg");
    EXPECT_TRUE(Errors.empty()) << Dump();

    // Not on a later start.
    Form.reset();
    DM.reset();
    AuxProjFinalize();
    WriteSettings(SimSettings(0));
    StartApp();
    EXPECT_FALSE(Form->FirstStart());
}

// What the operator types is checked with reasons: a bad hexadecimal digit
// by character and position, a number with letters asked about, a text of
// more parts than MaxParts refused with its count, and nothing is cut unseen.
TEST_F(SorvikForm, InputIsRefusedWithReasonsAndNothingIsCutUnseen)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    Form->MSISDN->setText("4917000");
    Form->Binary->setChecked(true);
    Form->MsgHexEdit->setText("01G2");
    Click(Form->Button3);
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0], "\"G\" at position 3 is not a hexadecimal digit");
    Form->MsgHexEdit->setText("012");
    Click(Form->Button3);
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_EQ(Errors[1], "The hexadecimal text has an odd number of digits (3)");
    Form->Binary->setChecked(false);

    const QString longText(2000, QLatin1Char('a'));
    Form->MsgEdit->setText(longText);
    EXPECT_EQ(Form->MsgEdit->text().size(), 2000);
    Click(Form->Button3);
    ASSERT_EQ(Errors.size(), 3u);
    EXPECT_EQ(Errors[2], "Not sent: The message needs 14 parts, more than MaxParts (10)");
    EXPECT_EQ(Sim->State().Counters().Send, 0u);

    // 100 euro signs: every byte of them mirrored.
    Form->MsgEdit->setText(QString(100, QChar(0x20AC)));
    EXPECT_EQ(Form->MsgHexEdit->text().size(), 600);
    EXPECT_TRUE(Form->MsgHexEdit->text().endsWith(QLatin1String("E282AC")));
    EXPECT_EQ(Form->MessageLength->text().toStdString(), "100");
    // The euro sign is in the GSM alphabet's extension; a Cyrillic letter is not.
    EXPECT_EQ(Form->MessageCoding->text().toStdString().find("UCS-2"), std::string::npos);
    Form->MsgEdit->setText(QString::fromUtf8("\u0416"));
    EXPECT_NE(Form->MessageCoding->text().toStdString().find("UCS-2"), std::string::npos);

    // Letters in the number, a control character in the text: refused with
    // the reason, as the command line and the service refuse them.
    Form->MSISDN->setText("49170O0");
    Click(Form->Button3);
    Form->WaitForJob();
    ASSERT_EQ(Errors.size(), 4u) << Dump();
    EXPECT_EQ(Errors[3], "Not sent: character 6 of the number ('O') is not a digit or a blank");
    Form->MSISDN->setText("+49 170 00");
    Form->MsgEdit->setText(QString::fromUtf8("a\x1b[2Jb"));
    Click(Form->Button3);
    Form->WaitForJob();
    ASSERT_EQ(Errors.size(), 5u) << Dump();
    EXPECT_EQ(Errors[4], "Not sent: the text: character 2 is a control character (U+001B)");
    Form->MsgEdit->setText(QStringLiteral("hello"));
    Click(Form->Button3);
    Form->WaitForJob();
    EXPECT_EQ(Sim->State().Counters().Send, 1u);  // digits, "+" and blanks
    EXPECT_EQ(Errors.size(), 5u) << Dump();
    Click(Form->DisconnectButton);
}

// Actions that used to be silent say what they did.
TEST_F(SorvikForm, SaveSaysWhereAndTheWindowPlacementIsKept)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Click(Form->Button1);
    EXPECT_GE(LineIndex("Saved to \"" + SettingsPath() + "\""), 0) << Dump();
    EXPECT_GE(Form->width(), 1100);  // a whole "Received:" line at the default size
    Form->show();
    Form->resize(1000, 650);
    Form->Splitter1->setSizes({200, 240});
    QCoreApplication::processEvents();
    Form->close();
    Form.reset();
    DM.reset();
    AuxProjFinalize();
    StartApp();
    Form->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(Form->size(), QSize(1000, 650));
    EXPECT_NEAR(Form->Splitter1->sizes().at(1), 240, 8);
}

// One window per settings file: a second claim on the same file (by any
// spelling of its path) is refused and brings the first forward; a lock
// left by a process that is gone does not block.
TEST(SingleInstance, ASecondStartRaisesTheFirstAndAStaleLockIsTakenOver)
{
    test::TTempDir dir;
    const std::string path = dir / "sorvik.ini";
    const std::string otherSpelling = dir / "./sorvik.ini";
    int raised = 0;
    {
        TSingleInstance first(path);
        first.OnRaise = [&] { ++raised; };
        ASSERT_TRUE(first.Claim());
        TSingleInstance second(otherSpelling);
        EXPECT_FALSE(second.Claim());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (raised == 0 && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(raised, 1);
        TSingleInstance otherFile(dir / "other.ini");
        EXPECT_TRUE(otherFile.Claim());
    }
    // The lock of a process that has ended, as a kill leaves it.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    {
        std::ofstream lock(TSingleInstance::LockPathOf(TSingleInstance::KeyOf(path)).toStdString(), std::ios::trunc);
        lock << child << "\nsorvik\n" << QSysInfo::machineHostName().toStdString() << "\n";
    }
    TSingleInstance again(path);
    EXPECT_TRUE(again.Claim());
}

// A log file that cannot be written is said on the status bar, once.
TEST_F(SorvikForm, ALogFileThatCannotBeWrittenIsSaidOnTheStatusBar)
{
    // Under a plain file: no folder can be made there.
    std::ofstream(Dir / "blocker") << "x";
    const std::string file = Dir / "blocker/general.log";
    WriteSettings(SimSettings(0, "LogFile=" + file + "\n"));
    StartApp();
    Connect();
    ASSERT_TRUE(WaitFor([&] {
        return Form->StatusPanel2->text().contains(QLatin1String("Cannot write the log file"));
    })) << Form->StatusPanel2->text().toStdString();
    EXPECT_NE(Form->StatusPanel2->text().toStdString().find(file), std::string::npos);
    Click(Form->DisconnectButton);
}

// The HTTP view shows bodies whose lines end in LF alone line under line;
// CR LF, also split between two writes, stays as it is.
TEST(LineBreakSink, AddsACarriageReturnOnlyBeforeALoneLineFeed)
{
    struct TKept : ITerminalSink {
        void WriteLine(const std::string& aText) override { Text += aText + "|"; }
        void WriteChars(const std::string& aText) override { Text += aText; }
        std::string Text;
    };
    const struct {
        std::vector<std::string> Writes;
        std::string Shown;
    } cases[] = {
        {{"a\nb\n"}, "a\r\nb\r\n"},   {{"a\r\nb"}, "a\r\nb"},     {{"a\r", "\nb"}, "a\r\nb"},
        {{"a", "\n\n"}, "a\r\n\r\n"}, {{"x\n\r\n"}, "x\r\n\r\n"},
    };
    for (const auto& c : cases) {
        TKept kept;
        TLineBreakSink sink(&kept);
        for (const auto& write : c.Writes)
            sink.WriteChars(write);
        EXPECT_EQ(kept.Text, c.Shown);
    }
}
