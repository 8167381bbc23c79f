#include "app/dg_SorvikSettings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../QtTestApp.h"
#include "../TempDir.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/CmdLine.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"

using namespace sorvik;

namespace {

namespace fs = std::filesystem;

// The keys of "VM_WS" in the order of the dialog's WS group.
const std::vector<std::string> ParamKeys = {"BA_ID",
                                            "PULL_RECEIVE_TIMEOUT",
                                            "PULL_REQUEST_TIMEOUT",
                                            "PUSH_PORT",
                                            "RECEIVE_MODE",
                                            "PULL_SSL_METHOD",
                                            "PULL_SSL_CRT",
                                            "PULL_SSL_KEY",
                                            "PULL_SSL_ROOT_CRT",
                                            "PULL_SSL_VERIFY_MODE",
                                            "PULL_SESSION_MAX",
                                            "PULL_SESSION_START_LIMIT",
                                            "PUSH_TARGET_NAMESPACE"};

// The file's lines without blank ones and line ends.
std::vector<std::string> Lines(const std::string& aPath)
{
    std::istringstream in(test::ReadFile(aPath));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

QLineEdit* Edit(QWidget& aDialog, const char* aName)
{
    auto* edit = aDialog.findChild<QLineEdit*>(aName);
    if (!edit)
        ADD_FAILURE() << "no edit field " << aName;
    return edit;
}

QComboBox* List(QWidget& aDialog, const char* aName)
{
    auto* list = aDialog.findChild<QComboBox*>(aName);
    if (!list)
        ADD_FAILURE() << "no list " << aName;
    return list;
}

QStringList Items(QComboBox* aList)
{
    QStringList items;
    for (int i = 0; i < aList->count(); ++i)
        items << aList->itemText(i);
    return items;
}

// Runs the dialog as the main window does; aUser plays the user on the shown
// dialog and must close it. A dialog still open after ten seconds is
// rejected so that a broken test fails instead of hanging. aSeen receives
// the dialog that was shown (null again once it is destroyed).
bool RunAsUser(TIniFile* aSettings, const std::function<void(TWSSetupDlg&)>& aUser,
               QPointer<TWSSetupDlg>* aSeen = nullptr, QWidget* aParent = nullptr)
{
    QPointer<TWSSetupDlg> local;
    QPointer<TWSSetupDlg>& seen = aSeen ? *aSeen : local;
    QTimer play;
    play.setSingleShot(true);
    QObject::connect(&play, &QTimer::timeout, [&] {
        seen = dynamic_cast<TWSSetupDlg*>(QApplication::activeModalWidget());
        if (!seen) {
            ADD_FAILURE() << "the dialog is not shown modally";
            return;
        }
        aUser(*seen);
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* open = dynamic_cast<TWSSetupDlg*>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "the dialog was left open";
            open->reject();
        }
    });
    play.start(0);
    guard.start(10000);
    // Without a settings object the run takes ProjectIni(), as the main window's does.
    return aSettings ? RunSetupDialog(aParent, *aSettings) : RunSetupDialog(aParent);
}

void ClickOK(TWSSetupDlg& aDialog)
{
    QTest::mouseClick(aDialog.findChild<QPushButton*>("OKBtn"), Qt::LeftButton);
}

class SettingsDialogTest : public ::testing::Test {
protected:
    test::TTempDir Dir;
    const std::string Path = Dir / "sorvik.ini";
};

TEST_F(SettingsDialogTest, EmptyFileShowsDefaultsAndOkWritesEveryKeyInOrder)
{
    TCachedIniFile settings(Path);  // the file does not exist yet
    const bool stored = RunAsUser(&settings, [&](TWSSetupDlg& aDialog) {
        EXPECT_EQ(Edit(aDialog, "HTTPLogFile")->text(), "NUL");
        EXPECT_EQ(Edit(aDialog, "LogFile")->text(), "NUL");
        EXPECT_EQ(Edit(aDialog, "ReconnectTimeout")->text(), "60");
        EXPECT_EQ(Edit(aDialog, "InquireLinkTimeout")->text(), "60");
        EXPECT_EQ(Edit(aDialog, "ReceiverTimeout")->text(), "15");
        auto* ws = aDialog.findChild<QGroupBox*>("WS");
        ASSERT_NE(ws, nullptr);
        for (const std::string& key : ParamKeys) {
            auto* control = ws->findChild<QWidget*>(QString::fromStdString(key), Qt::FindDirectChildrenOnly);
            ASSERT_NE(control, nullptr) << key;
            if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                EXPECT_EQ(edit->text(), "") << key;
            }
        }
        QComboBox* receiveMode = List(aDialog, "RECEIVE_MODE");
        QComboBox* sslMethod = List(aDialog, "PULL_SSL_METHOD");
        QComboBox* verifyMode = List(aDialog, "PULL_SSL_VERIFY_MODE");
        EXPECT_EQ(Items(receiveMode), QStringList({"none", "pull", "push"}));
        EXPECT_EQ(Items(sslMethod), QStringList({"no SSL", "SSL v.2", "SSL v.23", "vSSL v.3", "TLS v.1"}));
        EXPECT_EQ(Items(verifyMode), QStringList({"none", "verify-peer"}));
        // The gateway starts at the operator's https address, and so the
        // TLS method with it rather than "no SSL".
        EXPECT_EQ(Edit(aDialog, "GATEWAY_URL")->text(), "https://gateway.velmora.example:443");
        for (QComboBox* list : {receiveMode, sslMethod, verifyMode}) {
            EXPECT_EQ(list->currentIndex(), list == sslMethod ? 4 : 0) << list->objectName().toStdString();
            EXPECT_FALSE(list->isEditable());
        }
        EXPECT_TRUE(sslMethod->toolTip().contains("TLS 1.2"));
        ClickOK(aDialog);
    });
    EXPECT_TRUE(stored);

    // Flushed, in the order the dialog holds its fields.
    std::vector<std::string> expected = {
        "[VM_WS-Client]",        "LogFile=NUL",        "HttpLogFile=NUL", "ReconnectTimeout=60",
        "InquireLinkTimeout=60", "ReceiverTimeout=15", "[VM_WS]"};
    for (const std::string& key : ParamKeys) {
        const bool isList = key == "RECEIVE_MODE" || key == "PULL_SSL_METHOD" || key == "PULL_SSL_VERIFY_MODE";
        expected.push_back(key + "=" + (key == "PULL_SSL_METHOD" ? "4" : isList ? "0" : ""));
    }
    expected.push_back("GATEWAY_URL=https://gateway.velmora.example:443");
    EXPECT_EQ(Lines(Path), expected);
}

// Every control edits the key it is named after, and a stored value comes
// back as it stood; texts are never checked for being numbers.
TEST_F(SettingsDialogTest, FieldsRoundTripTheirOwnKeysAsTyped)
{
    test::WriteFile(Path,
                    "[VM_WS-Client]\n"
                    "LogFile=/var/log/general.log\nHttpLogFile=/var/log/http.log\n"
                    "ReconnectTimeout=30\nInquireLinkTimeout=45\nReceiverTimeout=5\n"
                    "LogFile.MaxSize=1000\n"
                    "[VM_WS]\n"
                    "BA_ID=ACME\nPULL_RECEIVE_TIMEOUT=11\nPULL_REQUEST_TIMEOUT=12\nPUSH_PORT=0.0.0.0:8081\n"
                    "RECEIVE_MODE=2\nPULL_SSL_METHOD=3\nPULL_SSL_CRT=c.pem\nPULL_SSL_KEY=k.pem\n"
                    "PULL_SSL_ROOT_CRT=r.pem\nPULL_SSL_VERIFY_MODE=1\nPULL_SESSION_MAX=4\n"
                    "PULL_SESSION_START_LIMIT=2\nPUSH_TARGET_NAMESPACE=urn:x\nPULL_SSL_VERIFY_DEPTH=5\n");
    TWriteThroughIniFile settings(Path);
    TWSSetupDlg dialog;
    dialog.Load(settings);
    EXPECT_EQ(Edit(dialog, "LogFile")->text(), "/var/log/general.log");
    EXPECT_EQ(Edit(dialog, "HTTPLogFile")->text(), "/var/log/http.log");
    EXPECT_EQ(Edit(dialog, "ReceiverTimeout")->text(), "5");
    EXPECT_EQ(Edit(dialog, "BA_ID")->text(), "ACME");
    EXPECT_EQ(Edit(dialog, "PULL_RECEIVE_TIMEOUT")->text(), "11");
    EXPECT_EQ(Edit(dialog, "PULL_REQUEST_TIMEOUT")->text(), "12");
    EXPECT_EQ(Edit(dialog, "PUSH_PORT")->text(), "0.0.0.0:8081");
    EXPECT_EQ(List(dialog, "RECEIVE_MODE")->currentText(), "push");
    EXPECT_EQ(List(dialog, "PULL_SSL_METHOD")->currentText(), "vSSL v.3");
    EXPECT_EQ(Edit(dialog, "PULL_SSL_CRT")->text(), "c.pem");
    EXPECT_EQ(Edit(dialog, "PULL_SSL_KEY")->text(), "k.pem");
    EXPECT_EQ(Edit(dialog, "PULL_SSL_ROOT_CRT")->text(), "r.pem");
    EXPECT_EQ(List(dialog, "PULL_SSL_VERIFY_MODE")->currentText(), "verify-peer");
    EXPECT_EQ(Edit(dialog, "PULL_SESSION_MAX")->text(), "4");
    EXPECT_EQ(Edit(dialog, "PULL_SESSION_START_LIMIT")->text(), "2");
    EXPECT_EQ(Edit(dialog, "PUSH_TARGET_NAMESPACE")->text(), "urn:x");

    // The inquire-link timeout is shown, never editable, and kept.
    QLineEdit* inquire = Edit(dialog, "InquireLinkTimeout");
    EXPECT_EQ(inquire->text(), "45");
    EXPECT_FALSE(inquire->isEnabled());
    QTest::keyClicks(inquire, "9");
    EXPECT_EQ(inquire->text(), "45");

    QLineEdit* reconnect = Edit(dialog, "ReconnectTimeout");
    reconnect->selectAll();
    QTest::keyClicks(reconnect, "abc");
    ASSERT_EQ(reconnect->text(), "abc");

    const std::string before = test::ReadFile(Path);
    dialog.Store(settings);
    std::string after = before;
    after.replace(after.find("ReconnectTimeout=30"), 19, "ReconnectTimeout=abc");
    after += "GATEWAY_URL=https://gateway.velmora.example:443\n";  // shown as the default, kept as shown
    EXPECT_EQ(test::ReadFile(Path), after);
    // What the next connection makes of it: the default.
    EXPECT_EQ(settings.ReadNumber(ini::SectionClient, ini::client::ReconnectTimeout, 60), 60);
}

// A stored index outside a list, or no number at all, still opens the
// dialog: the index is clamped to the list and written back clamped.
TEST_F(SettingsDialogTest, ListIndexesAreClampedToTheItems)
{
    struct {
        const char* Key;
        const char* Stored;
        const char* Shown;
        int Written;
    } Cases[] = {
        {"PULL_SSL_METHOD", "7", "TLS v.1", 4},   {"PULL_SSL_METHOD", "-3", "no SSL", 0},
        {"PULL_SSL_METHOD", "$2", "SSL v.23", 2}, {"RECEIVE_MODE", "abc", "none", 0},
        {"RECEIVE_MODE", "", "none", 0},          {"PULL_SSL_VERIFY_MODE", "2147483647", "verify-peer", 1},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(std::string(c.Key) + "=" + c.Stored);
        test::WriteFile(Path, std::string("[VM_WS]\n") + c.Key + "=" + c.Stored + "\n");
        TCachedIniFile settings(Path);
        TWSSetupDlg dialog;
        dialog.Load(settings);
        EXPECT_EQ(List(dialog, c.Key)->currentText().toStdString(), c.Shown);
        dialog.Store(settings);
        EXPECT_EQ(TCachedIniFile(Path).ReadText(ini::SectionParams, c.Key, "absent"), std::to_string(c.Written));
    }
}

// Every field is known by its label's text, as a screen reader says it.
TEST_F(SettingsDialogTest, EveryFieldHasItsLabelAsAccessibleName)
{
    TWSSetupDlg dialog;
    const auto fields = dialog.findChildren<QWidget*>();
    int named = 0;
    for (QWidget* field : fields) {
        if (!qobject_cast<QLineEdit*>(field) && !qobject_cast<QComboBox*>(field))
            continue;
        if (field->parent() && qobject_cast<QComboBox*>(field->parent()))
            continue;  // a list's own inner parts
        EXPECT_FALSE(field->accessibleName().isEmpty()) << field->objectName().toStdString();
        ++named;
    }
    EXPECT_GE(named, 18);
    EXPECT_EQ(Edit(dialog, "ReceiverTimeout")->accessibleName().toStdString(), "Receiver t. (s)");
    EXPECT_EQ(List(dialog, "RECEIVE_MODE")->accessibleName().toStdString(), "Receive mede");
}

// Only OK (the button, or Return as the default button) writes; Cancel,
// Escape and the close box leave the file as it was.
TEST_F(SettingsDialogTest, OnlyOkWrites)
{
    struct {
        const char* Name;
        std::function<void(TWSSetupDlg&)> Close;
        bool Stores;
    } Cases[] = {
        {"Cancel", [](TWSSetupDlg& d) { QTest::mouseClick(d.findChild<QPushButton*>("CancelBtn"), Qt::LeftButton); },
         false},
        {"Escape", [](TWSSetupDlg& d) { QTest::keyClick(d.findChild<QLineEdit*>("BA_ID"), Qt::Key_Escape); }, false},
        {"close box", [](TWSSetupDlg& d) { d.close(); }, false},
        {"Return", [](TWSSetupDlg& d) { QTest::keyClick(d.findChild<QLineEdit*>("BA_ID"), Qt::Key_Return); }, true},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.Name);
        const std::string original = "[VM_WS]\nBA_ID=OLD\n";
        test::WriteFile(Path, original);
        TWriteThroughIniFile settings(Path);  // any write would reach the file at once
        const bool stored = RunAsUser(&settings, [&](TWSSetupDlg& aDialog) {
            QLineEdit* baID = Edit(aDialog, "BA_ID");
            baID->setFocus();
            baID->selectAll();
            QTest::keyClicks(baID, "NEW");
            c.Close(aDialog);
        });
        EXPECT_EQ(stored, c.Stores);
        if (c.Stores) {
            EXPECT_EQ(settings.ReadText(ini::SectionParams, "BA_ID", ""), "NEW");
        } else {
            EXPECT_EQ(test::ReadFile(Path), original);
        }
    }
}

// The caption names the file in use, here the one the "I:" switch chose;
// the dialog has a fixed size and stands in the middle of the screen, not
// over the window that opened it.
TEST_F(SettingsDialogTest, CaptionNamesTheFileInUse)
{
    const fs::path oldCwd = fs::current_path();
    fs::current_path(Dir.Path());
    SetCmdLineParams({"-I:chosen.ini"});
    OpenProjectIni("other.ini", false);
    ASSERT_NE(ProjectIni(), nullptr);
    const std::string chosen = (fs::canonical(Dir.Path()) / "chosen.ini").string();

    QString caption;
    bool fixed = false;
    QPoint offCentre;
    QWidget mainWindow;
    mainWindow.setGeometry(0, 0, 200, 100);
    mainWindow.show();
    RunAsUser(
        nullptr,
        [&](TWSSetupDlg& aDialog) {
            caption = aDialog.windowTitle();
            fixed = aDialog.minimumSize() == aDialog.maximumSize();
            offCentre = aDialog.frameGeometry().center() - aDialog.screen()->availableGeometry().center();
            aDialog.reject();
        },
        nullptr, &mainWindow);

    EXPECT_EQ(caption.toStdString(), "Setings (" + chosen + ")");
    EXPECT_TRUE(fixed);
    EXPECT_LE(offCentre.manhattanLength(), 2);
    AuxProjFinalize();
    SetCmdLineParams({});
    fs::current_path(oldCwd);
}

// A write the settings file refuses ends the store at that key: what was
// written before stays, nothing after it is written, the dialog is gone and
// the error reaches the caller.
TEST_F(SettingsDialogTest, WriteErrorLeavesAfterTheDialogIsGone)
{
    TWriteThroughIniFile settings(Path);
    QPointer<TWSSetupDlg> seen;
    EXPECT_THROW(RunAsUser(
                     &settings,
                     [](TWSSetupDlg& aDialog) {
                         // A line break cannot be stored; BA_ID is the first key of "VM_WS".
                         Edit(aDialog, "BA_ID")->setText("two\nlines");
                         ClickOK(aDialog);
                     },
                     &seen),
                 EIniFileError);
    EXPECT_TRUE(seen.isNull());
    const std::vector<std::string> expected = {"[VM_WS-Client]",      "LogFile=NUL",           "HttpLogFile=NUL",
                                               "ReconnectTimeout=60", "InquireLinkTimeout=60", "ReceiverTimeout=15"};
    EXPECT_EQ(Lines(Path), expected);
}

}  // namespace

// OK is refused, with the reason beside the address, while the gateway's
// scheme and the SSL method disagree; the dialog stays open and writes
// nothing until they agree.
TEST_F(SettingsDialogTest, AnAddressThatDisagreesWithTheSslMethodIsRefusedBesideTheField)
{
    test::WriteFile(Path, "[VM_WS]\nBA_ID=ACME\nGATEWAY_URL=https://gw.example:8443\nPULL_SSL_METHOD=0\n");
    TWriteThroughIniFile settings(Path);
    TWSSetupDlg dialog;
    dialog.Load(settings);
    dialog.show();
    auto* error = dialog.findChild<QLabel*>("GatewayUrlError");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isHidden());
    ClickOK(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text().toStdString(), SGatewayHttpsNoSsl);

    Edit(dialog, "GATEWAY_URL")->setText("http://gw.example:8080");
    List(dialog, "PULL_SSL_METHOD")->setCurrentIndex(4);
    ClickOK(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(error->text().toStdString(), SGatewayHttpSsl);

    List(dialog, "PULL_SSL_METHOD")->setCurrentIndex(0);
    ClickOK(dialog);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// What Connect would refuse is refused at OK beside its field, in the mode
// chosen; a line goes as soon as its field holds, without another OK.
TEST_F(SettingsDialogTest, NumbersConnectWouldRefuseAreRefusedBesideTheirFields)
{
    test::WriteFile(Path,
                    "[VM_WS]\nBA_ID=ACME\nGATEWAY_URL=http://gw.example:80\nRECEIVE_MODE=1\n"
                    "PULL_SSL_METHOD=0\nPULL_SESSION_MAX=\n");
    TWriteThroughIniFile settings(Path);
    TWSSetupDlg dialog;
    dialog.Load(settings);
    dialog.show();
    EXPECT_EQ(dialog.focusWidget(), Edit(dialog, "GATEWAY_URL"));
    auto* sessions = dialog.findChild<QLabel*>("PULL_SESSION_MAXError");
    ASSERT_NE(sessions, nullptr);
    EXPECT_TRUE(sessions->isHidden());
    ClickOK(dialog);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(sessions->isHidden());
    EXPECT_EQ(sessions->text().toStdString(), "A whole number from 1 to 64, please");
    EXPECT_EQ(dialog.focusWidget(), Edit(dialog, "PULL_SESSION_MAX"));
    const struct {
        const char* Text;
        bool Refused;
    } cases[] = {{"0", true}, {"65", true}, {"2x", true}, {"-1", true}, {" 3 ", false}, {"64", false}};
    for (const auto& c : cases) {
        Edit(dialog, "PULL_SESSION_MAX")->setText(c.Text);
        ClickOK(dialog);
        EXPECT_EQ(dialog.isVisible(), c.Refused) << c.Text;
        EXPECT_EQ(sessions->isVisible(), c.Refused) << c.Text;
        dialog.show();
    }
    // Another mode has no receivers to count; a timeout must still be one.
    Edit(dialog, "PULL_SESSION_MAX")->setText("");
    Edit(dialog, "PULL_REQUEST_TIMEOUT")->setText("ten");
    ClickOK(dialog);
    auto* timeout = dialog.findChild<QLabel*>("PULL_REQUEST_TIMEOUTError");
    ASSERT_NE(timeout, nullptr);
    EXPECT_TRUE(timeout->isVisible());
    EXPECT_TRUE(sessions->isVisible());
    List(dialog, "RECEIVE_MODE")->setCurrentIndex(0);
    EXPECT_TRUE(sessions->isHidden());  // at once, not at the next OK
    Edit(dialog, "PULL_REQUEST_TIMEOUT")->setText("10");
    EXPECT_TRUE(timeout->isHidden());
    ClickOK(dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// The address's line goes as soon as the address and the method agree.
TEST_F(SettingsDialogTest, TheAddressLineGoesOnceAddressAndMethodAgree)
{
    test::WriteFile(Path, "[VM_WS]\nBA_ID=ACME\nGATEWAY_URL=http://gw.example:80\nPULL_SSL_METHOD=4\n");
    TWriteThroughIniFile settings(Path);
    TWSSetupDlg dialog;
    dialog.Load(settings);
    dialog.show();
    auto* error = dialog.findChild<QLabel*>("GatewayUrlError");
    ClickOK(dialog);
    EXPECT_TRUE(error->isVisible());
    List(dialog, "PULL_SSL_METHOD")->setCurrentIndex(0);
    EXPECT_TRUE(error->isHidden());
    dialog.reject();
}

TEST(GatewayUrl, HostileAndMalformedAddressesAreRefused)
{
    const struct {
        const char* Url;
        int Ssl;
        const char* Problem;  // nullptr: accepted
    } cases[] = {
        {"http://127.0.0.1:8080", 0, nullptr},
        {"https://gw.example", 4, nullptr},
        {"https://gw.example:443/", 1, nullptr},
        {"http://[::1]:8080", 0, nullptr},
        {"", 4, nullptr},  // the operator's https address
        {"", 0, SGatewayHttpsNoSsl},
        {"https://gw.example", 0, SGatewayHttpsNoSsl},
        {"http://gw.example", 3, SGatewayHttpSsl},
        {"ftp://gw.example", 0, SGatewayUrlForm},
        {"gw.example:80", 0, SGatewayUrlForm},
        {"http://", 0, SGatewayUrlForm},
        {"http://:80", 0, SGatewayUrlForm},
        {"http://user@gw.example", 0, SGatewayUrlForm},
        {"http://gw.example/?x=1", 0, SGatewayUrlForm},
        {"http://gw example", 0, SGatewayUrlForm},
        {"http://gw.example\r\nHost: evil", 0, SGatewayUrlForm},
        {"http://[::1", 0, SGatewayUrlForm},
        {"http://gw.example:0", 0, SGatewayUrlPort},
        {"http://gw.example:65536", 0, SGatewayUrlPort},
        {"http://gw.example:99999999999999999999", 0, SGatewayUrlPort},
        {"http://gw.example:-1", 0, SGatewayUrlPort},
        {"http://gw.example:", 0, SGatewayUrlPort},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GatewayUrlProblem(c.Url, c.Ssl), c.Problem ? c.Problem : "") << c.Url << " " << c.Ssl;
}
