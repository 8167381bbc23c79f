// What assistive tools are told, read through QAccessible as a screen
// reader reads it: every list's name, value, items and actions, choosing an
// item, and the counter and the binary mirror beside the message.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>

#include <string>

#include "../QtTestApp.h"
#include "AppFixture.h"
#include "app/dg_SorvikSettings.h"

namespace sorvik::testing {
namespace {

// Drives the main window and the settings dialog through Qt's accessibility interfaces and
// compares the answers with the widgets' own state. CheckList does this for one combo box, from
// its name to choosing an item by accessible actions alone; the first test runs it on three lists
// of the window and three of the dialog. The second test reads a label and a text field instead.
// Both write the settings before StartApp and stay disconnected, so nothing is submitted.
class FormAccess : public TAppFixture {};

std::string Said(QAccessibleInterface* aFace, QAccessible::Text aText)
{
    // A missing interface turns into a text of its own, so the comparison fails readably instead
    // of dereferencing null.
    return aFace ? aFace->text(aText).toStdString() : "(no interface)";
}

// Reads a list through its interface and chooses its last item through it.
void CheckList(QComboBox* aList, const std::string& aName)
{
    SCOPED_TRACE(aName);
    // With a single item the first and the last would be the same, and the selection checks at the
    // end would contradict each other.
    ASSERT_GE(aList->count(), 2);
    // Starting at item 0 makes the later choice of the last item a real change.
    aList->setCurrentIndex(0);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(aList);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::ComboBox);
    EXPECT_EQ(Said(face, QAccessible::Name), aName);
    EXPECT_EQ(Said(face, QAccessible::Value), aList->itemText(0).toStdString());
    ASSERT_EQ(face->childCount(), aList->count());
    for (int i = 0; i < aList->count(); ++i) {
        EXPECT_EQ(Said(face->child(i), QAccessible::Name), aList->itemText(i).toStdString());
        EXPECT_EQ(face->indexOfChild(face->child(i)), i);
    }
    EXPECT_TRUE(face->child(0)->state().selected);
    ASSERT_NE(face->actionInterface(), nullptr);
    EXPECT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    // The popup is opened first, so that finding it hidden at the end shows that pressing the item
    // also closed it.
    face->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    EXPECT_TRUE(aList->view()->isVisible());
    const int last = aList->count() - 1;
    QAccessibleInterface* item = face->child(last);
    ASSERT_NE(item->actionInterface(), nullptr);
    item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(aList->currentIndex(), last);
    EXPECT_EQ(Said(face, QAccessible::Value), aList->itemText(last).toStdString());
    EXPECT_TRUE(face->child(last)->state().selected);
    EXPECT_FALSE(face->child(0)->state().selected);
    EXPECT_FALSE(aList->view()->isVisible());
}

TEST_F(FormAccess, EveryListSaysWhatItIsForWhatIsChosenAndLetsAnItemBeChosen)
{
    WriteSettings(SimSettings(1));
    StartApp();
    Form->show();
    CheckList(Form->VP, "VP (hours)");
    CheckList(Form->ReportRequest, "Report req.");
    CheckList(Form->Priority, "Priority");

    TWSSetupDlg dialog(Form.get());
    dialog.Load(*ProjectIni());
    dialog.show();
    CheckList(dialog.findChild<QComboBox*>("RECEIVE_MODE"), "Receive mede");
    CheckList(dialog.findChild<QComboBox*>("PULL_SSL_METHOD"), "SSL method");
    CheckList(dialog.findChild<QComboBox*>("PULL_SSL_VERIFY_MODE"), "Certificate verify mode");
    dialog.reject();
}

TEST_F(FormAccess, TheCounterAndTheBinaryMirrorAreReadWhole)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Form->MsgEdit->setText("hello");
    EXPECT_EQ(Said(QAccessible::queryAccessibleInterface(Form->MessageCoding), QAccessible::Name),
              "Limit and coding: GSM · 1 SMS · 5 / 160");

    // A user data header of one byte, 0x05, then a NUL and "A".
    Form->Binary->setChecked(true);
    // Six hex digits make three bytes, 05 00 41, and the length counts bytes.
    Form->MsgHexEdit->setText("050041");
    EXPECT_EQ(Form->MessageLength->text().toStdString(), "3");
    QAccessibleInterface* mirror = QAccessible::queryAccessibleInterface(Form->MsgEdit);
    ASSERT_NE(mirror->textInterface(), nullptr);
    const QString said = mirror->textInterface()->text(0, mirror->textInterface()->characterCount());
    EXPECT_EQ(said.size(), 3);
    // The NUL must appear as some other character, not vanish: one character per byte keeps "A" at
    // index 2.
    EXPECT_FALSE(said.contains(QChar(0)));
    EXPECT_EQ(said.at(2), QLatin1Char('A'));
    // The explicit length 3 keeps the bytes after the NUL, and the split literal stops "A" from
    // being read as another hex digit of \x00.
    EXPECT_EQ(Form->GetMessageData(), std::string("\x05\x00"
                                                  "A",
                                                  3));
}

}  // namespace
}  // namespace sorvik::testing
