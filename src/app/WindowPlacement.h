// The main window's size, place and the split between its two logs, kept in
// the settings file (section "VM_WS-Window") from one run to the next.
#pragma once

class QSplitter;
class QWidget;

namespace sorvik {

class TWindowPlacement {
public:
    // Gives aWindow and aSplitter what the last run kept, if anything.
    static void Load(QWidget& aWindow, QSplitter& aSplitter);
    // Keeps them; never the first thing written, so that a start that ends
    // without settings stays a first start.
    static void Save(const QWidget& aWindow, const QSplitter& aSplitter);
};

}  // namespace sorvik
