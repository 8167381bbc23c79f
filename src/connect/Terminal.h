// The terminal view: a read-only text view without word wrap that shows the
// last MaxLines lines of what any thread writes to it. Writers only queue;
// the view's update thread has the queued text applied on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QPlainTextEdit>
#include <QString>

#include "connect/TerminalModel.h"

namespace sorvik {

class TTerminal : public QPlainTextEdit, public ITerminalSink {
public:
    explicit TTerminal(QWidget* aParent = nullptr);
    // Stops and joins the update thread; an update still queued for the main
    // thread is dropped with the view.
    ~TTerminal() override;

    // Any thread.
    void WriteLine(const std::string& aText) override;
    void WriteChars(const std::string& aText) override;

    // Main thread.
    std::int32_t MaxLines() const { return FModel->MaxLines(); }
    void SetMaxLines(std::int32_t aValue) { FModel->SetMaxLines(aValue); }
    std::int32_t Column() const { return FModel->Column(); }
    // Applies the queued text now; this is what the update thread has run.
    void UpdateTerminal();
    // The view's lines as byte strings (UTF-8).
    TTerminalLines TerminalLines() const;

    // Updates handed to the main thread so far (for measurements).
    std::uint64_t UpdateCount() const { return FThread->UpdateCount(); }

private:
    static TTerminalLines LinesOf(const QString& aText);
    // Turns the document from aShown into aWork by editing its ends only;
    // false when aWork is not aShown scrolled and extended.
    bool ApplyChange(const TTerminalLines& aShown, const TTerminalLines& aWork);

    std::unique_ptr<TTerminalModel> FModel;
    // The lines last put into the view, valid while nothing else changed
    // the document: the next update starts from these bytes instead of
    // re-reading the control, which keeps bytes that are not UTF-8, and
    // characters the control hands back replaced, intact. Main thread.
    TTerminalLines FShownLines;
    bool FShownValid = false;
    bool FUpdating = false;                    // an update is editing the document
    std::unique_ptr<TTerminalThread> FThread;  // after the model it serves
};

}  // namespace sorvik
