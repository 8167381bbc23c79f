// The window and Setup on small and scaled screens. The program runs on
// offscreen screens (screens.json) of the sizes that a 1024x600 screen, a
// 1280x800 one at scale 1.5 and a 1920x1080 one at scale 2 have in
// device-independent pixels, beside a large one; the primary is the
// 1024x600 one. scripts/screenshots renders the same at the real scales.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>

#include <string>

#include "../QtTestApp.h"
#include "AppFixture.h"
#include "app/WindowPlacement.h"
#include "app/dg_SorvikSettings.h"

namespace sorvik::testing {
namespace {

QScreen* ScreenNamed(const char* aName)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == QLatin1String(aName))
            return screen;
    return nullptr;
}

std::string Text(const QRect& aRect)
{
    return std::to_string(aRect.x()) + "," + std::to_string(aRect.y()) + " " + std::to_string(aRect.width()) + "x" +
           std::to_string(aRect.height());
}

// The controls an operator works with that stand outside aTop's own area,
// or have no room: none may. Those inside a scroll area are reached by
// scrolling and not counted.
std::vector<std::string> OutOfReach(QWidget* aTop)
{
    std::vector<std::string> out;
    for (QWidget* w : aTop->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(aTop))
            continue;
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w) &&
            !qobject_cast<QAbstractSpinBox*>(w) && !qobject_cast<QTabBar*>(w) && !qobject_cast<QStatusBar*>(w))
            continue;
        bool scrolled = false;
        for (QWidget* p = w->parentWidget(); p && p != aTop; p = p->parentWidget())
            scrolled = scrolled || qobject_cast<QScrollArea*>(p);
        if (scrolled || qobject_cast<QLineEdit*>(w->parentWidget()) ||
            qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
            continue;
        const QRect where(w->mapTo(aTop, QPoint(0, 0)), w->size());
        if (!aTop->rect().contains(where) || w->width() < 8 || w->height() < 8)
            out.push_back(w->objectName().toStdString() + " at " + Text(where));
    }
    return out;
}

class FormScreens : public TAppFixture, public ::testing::WithParamInterface<const char*> {};

// A first start on the primary screen, and a window placed for a larger
// screen: both come within the screen, frame included, and every control
// of every page is in reach.
TEST_P(FormScreens, TheWindowOpensWithinTheScreenWithEveryControlInReach)
{
    QScreen* screen = ScreenNamed(GetParam());
    ASSERT_NE(screen, nullptr);
    const QRect room = screen->availableGeometry();
    WriteSettings(SimSettings(0));
    StartApp();
    if (screen != QGuiApplication::primaryScreen()) {
        // Placed there by a run on this screen before it became smaller.
        Form->setGeometry(room.x() + 40, room.y() + 30, 1180, 720);
        TWindowPlacement::FitOnScreen(*Form);
    }
    EXPECT_TRUE(room.contains(Form->geometry())) << Text(Form->geometry()) << " on " << Text(room);
    Connect();
    Form->show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(room.contains(Form->frameGeometry())) << Text(Form->frameGeometry()) << " on " << Text(room);
    // The longest counter the text field allows ("UCS-2 · 60 SMS · 4000 / 4020").
    Form->MsgEdit->setText(QString(Form->MsgEdit->maxLength(), QChar(0x0416)));
    for (int page = 0; page < 3; ++page) {
        Form->TabSet1->setCurrentIndex(page);
        QCoreApplication::processEvents();
        const std::vector<std::string> out = OutOfReach(Form.get());
        EXPECT_TRUE(out.empty()) << "page " << page << ": " << out.front();
    }
    // The counter is read whole, however long the text.
    Form->TabSet1->setCurrentIndex(0);
    QCoreApplication::processEvents();
    // (a second line where the screen is narrow).
    QLabel* counter = Form->MessageCoding;
    const bool whole = counter->width() >= counter->sizeHint().width() ||
                       (counter->wordWrap() && counter->height() >= counter->heightForWidth(counter->width()));
    EXPECT_TRUE(whole) << counter->text().toStdString() << " in " << counter->width() << "x" << counter->height();
    EXPECT_TRUE(Form->rect().contains(QRect(counter->mapTo(Form.get(), QPoint(0, 0)), counter->size())));
    // The logs give way first, and still show some lines.
    EXPECT_GE(Form->Log1->height(), 40);
    EXPECT_GE(Form->Log2->height(), 40);
}

// Setup fits the screen: its fields scroll, OK and Cancel stay in view.
TEST_P(FormScreens, SetupFitsWithOkAndCancelInView)
{
    QScreen* screen = ScreenNamed(GetParam());
    ASSERT_NE(screen, nullptr);
    WriteSettings(SimSettings(1));
    StartApp();
    // Opened by the window, on the window's screen.
    Form->setGeometry(screen->availableGeometry().adjusted(10, 10, -10, -10));
    Form->show();
    TWSSetupDlg dialog(Form.get());
    dialog.Load(*ProjectIni());
    dialog.show();
    QCoreApplication::processEvents();
    const QRect room = screen->availableGeometry();
    EXPECT_TRUE(room.contains(dialog.frameGeometry())) << Text(dialog.frameGeometry()) << " on " << Text(room);
    const std::vector<std::string> out = OutOfReach(&dialog);
    EXPECT_TRUE(out.empty()) << out.front();
    for (const char* name : {"OKBtn", "CancelBtn"})
        EXPECT_NE(dialog.findChild<QAbstractButton*>(name), nullptr);
    // Every field is in the scrolled part; the first one is the gateway's.
    auto* scroll = dialog.findChild<QScrollArea*>("SetupScroll");
    ASSERT_NE(scroll, nullptr);
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>())
        EXPECT_TRUE(scroll->widget()->isAncestorOf(field)) << field->objectName().toStdString();
    EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "",
              "GATEWAY_URL");
    dialog.reject();
}

INSTANTIATE_TEST_SUITE_P(Small, FormScreens, ::testing::Values("small", "scaled-1.5", "scaled-2.0"),
                         [](const auto& aInfo) {
                             std::string name = aInfo.param;
                             for (char& c : name)
                                 if (c == '-' || c == '.')
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace sorvik::testing
