/*
 * Restores the window's geometry and the splitter's state from hex text in the project's settings
 * file, and writes them back the same way. Load ends in FitOnScreen whether or not anything was
 * stored, so a default size is fitted too. FitOnScreen picks a screen, takes the window frame off
 * its available area, then shrinks and moves the window into what is left.
 */
#include "app/WindowPlacement.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <string>

#include "settings/AuxProj.h"
#include "settings/IniFile.h"

namespace sorvik {

namespace {

constexpr const char* SectionWindow = "VM_WS-Window";
constexpr const char* KeyGeometry = "Geometry";
constexpr const char* KeySplitter = "Splitter1";
// The frame a window manager adds, allowed for until the window is shown:
// a title bar and thin borders.
constexpr QMargins FrameAllowance(4, 32, 4, 4);

// Readable text of bytes kept in a settings file, or nothing.
QByteArray FromHexSetting(const std::string& aHex)
{
    return QByteArray::fromHex(QByteArray::fromStdString(aHex));
}

}  // namespace

void TWindowPlacement::Load(QWidget& aWindow, QSplitter& aSplitter)
{
    if (TIniFile* ini = ProjectIni()) {
        const QByteArray geometry = FromHexSetting(ini->ReadText(SectionWindow, KeyGeometry, ""));
        // An absent key reads as empty and leaves the window as it was built.
        if (!geometry.isEmpty())
            aWindow.restoreGeometry(geometry);
        const QByteArray splitter = FromHexSetting(ini->ReadText(SectionWindow, KeySplitter, ""));
        if (!splitter.isEmpty())
            aSplitter.restoreState(splitter);
    }
    FitOnScreen(aWindow);
}

void TWindowPlacement::FitOnScreen(QWidget& aWindow)
{
    const QRect wanted = aWindow.geometry();
    // The screen that shows most of it; one beyond every screen goes to
    // the screen it would open on.
    QScreen* screen = nullptr;
    // Starting at 0 with a strict comparison leaves out screens that show nothing of the window;
    // on a tie the first one listed wins.
    qint64 shown = 0;
    for (QScreen* candidate : QGuiApplication::screens()) {
        const QRect common = candidate->geometry().intersected(wanted);
        if (qint64(common.width()) * common.height() > shown) {
            shown = qint64(common.width()) * common.height();
            screen = candidate;
        }
    }
    if (!screen)
        screen = aWindow.isVisible() ? aWindow.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Stays zero on the offscreen platform unless a visible window has a measurable frame.
    QMargins frame;
    if (aWindow.isVisible() && aWindow.frameGeometry() != wanted) {
        const QRect outer = aWindow.frameGeometry();
        frame = QMargins(wanted.left() - outer.left(), wanted.top() - outer.top(), outer.right() - wanted.right(),
                         outer.bottom() - wanted.bottom());
    } else if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        frame = FrameAllowance;
    }
    // An available area of 1920 by 1080 at (0, 0), less FrameAllowance, leaves 1912 by 1044 at (4,
    // 32).
    const QRect room = screen->availableGeometry().marginsRemoved(frame);
    const QSize size = wanted.size().boundedTo(room.size());
    if (!aWindow.testAttribute(Qt::WA_Moved) && !aWindow.isVisible()) {
        // Never placed: the window manager places it.
        aWindow.resize(size);
        return;
    }
    // QRect::right() is left + width - 1, hence the + 1. In a room from 4 to 1915, a window 800
    // wide may start at 1116 at most, so one at 1500 moves there. The max keeps the upper bound
    // from falling below the lower, which std::clamp does not allow.
    const int x = std::clamp(wanted.left(), room.left(), std::max(room.left(), room.right() + 1 - size.width()));
    const int y = std::clamp(wanted.top(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height()));
    // setGeometry places the area inside the frame, which is why the frame came off the room
    // first.
    aWindow.setGeometry(QRect(QPoint(x, y), size));
}

void TWindowPlacement::Save(const QWidget& aWindow, const QSplitter& aSplitter)
{
    TIniFile* ini = ProjectIni();
    if (!ini || !std::filesystem::exists(ini->FilePath()))
        return;
    // Hex keeps the binary state intact in a text file; FromHexSetting undoes it.
    ini->WriteText(SectionWindow, KeyGeometry, aWindow.saveGeometry().toHex().toStdString());
    ini->WriteText(SectionWindow, KeySplitter, aSplitter.saveState().toHex().toStdString());
    ini->Flush();
}

}  // namespace sorvik
