// The History page: every column in reach, the detail view closed by a
// button and by Escape; and the right column that stays put while a run
// shows its progress.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>

#include "../QtTestApp.h"
#include "AppFixture.h"
#include "app/HistoryPage.h"
#include "settings/HistoryText.h"

namespace sorvik::testing {
namespace {

class FormHistory : public TAppFixture {};

TEST_F(FormHistory, EveryColumnIsInReachAndTheDetailViewCloses)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    Form->MSISDN->setText("4917000");
    Form->MsgEdit->setText("a text for the history");
    Click(Form->Button3);
    Form->WaitForJob();
    Form->show();
    Form->TabSet1->setCurrentIndex(2);
    ASSERT_TRUE(WaitFor([&] { return !Form->History->Loading() && Form->History->VisibleRows() == 1; })) << Dump();
    QTableView* table = Form->History->HistoryTable;
    EXPECT_FALSE(table->isColumnHidden(hcId));
    EXPECT_GE(table->columnWidth(hcId), 48);
    // A narrow page scrolls sideways to the last column.
    table->resize(360, 200);
    // The scroll range follows the resize once the view has laid itself out
    // again, which a loaded machine may not do within one pass of events.
    EXPECT_TRUE(WaitFor([&] { return table->horizontalScrollBar()->maximum() > 0; }));
    table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
    const int idEnd =
        table->horizontalHeader()->sectionViewportPosition(hcId) + table->horizontalHeader()->sectionSize(hcId);
    EXPECT_GT(idEnd, 0);
    EXPECT_LE(idEnd, table->viewport()->width() + 1);

    for (const bool byEscape : {false, true}) {
        Form->History->ShowRow(0);
        QWidget* view = Form->History->HistoryBodyView;
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->isVisible());
        if (byEscape) {
            QTest::keyClick(view, Qt::Key_Escape);
        } else {
            auto* buttons = view->findChild<QDialogButtonBox*>("HistoryBodyButtons");
            ASSERT_NE(buttons, nullptr);
            Click(buttons->button(QDialogButtonBox::Close));
        }
        EXPECT_FALSE(view->isVisible()) << (byEscape ? "Escape" : "Close");
    }
    Click(Form->DisconnectButton);
}

TEST_F(FormHistory, TheRightColumnStaysPutWhileARunShowsItsProgress)
{
    WriteSettings(SimSettings(0));
    StartApp();
    Connect();
    Form->show();
    QCoreApplication::processEvents();
    const QRect before = Form->ConnectButton->geometry();
    const QRect logBefore = Form->Log1->geometry();
    Form->JobProgress->show();
    Form->JobCancel->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(Form->ConnectButton->geometry(), before);
    EXPECT_EQ(Form->Log1->geometry(), logBefore);
    Form->JobProgress->hide();
    Form->JobCancel->hide();
    Click(Form->DisconnectButton);
}

}  // namespace
}  // namespace sorvik::testing
