// The main window's size, place and the split between its two logs, kept in
// the settings file (section "VM_WS-Window") from one run to the next.
#pragma once

class QSplitter;
class QWidget;

namespace sorvik {

class TWindowPlacement {
public:
    // Gives aWindow and aSplitter what the last run kept, if anything, then
    // fits the window onto its screen.
    static void Load(QWidget& aWindow, QSplitter& aSplitter);
    // Shrinks aWindow to the available part of the screen it is on (or would
    // open on), frame included, and moves it onto it when it was placed
    // beyond: a size kept from a larger screen, or a default size larger
    // than this screen, never leaves controls out of reach.
    static void FitOnScreen(QWidget& aWindow);
    // Keeps them; never the first thing written, so that a start that ends
    // without settings stays a first start.
    static void Save(const QWidget& aWindow, const QSplitter& aSplitter);
};

}  // namespace sorvik
