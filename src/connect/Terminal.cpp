#include "connect/Terminal.h"

#include <algorithm>
#include <utility>

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>

namespace sorvik {

namespace {

QString Decode(const std::string& aLine)
{
    return QString::fromUtf8(aLine.data(), static_cast<qsizetype>(aLine.size()));
}

QString JoinLines(const TTerminalLines& aLines)
{
    QString text;
    for (std::size_t i = 0; i < aLines.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += Decode(aLines[i]);
    }
    return text;
}

}  // namespace

TTerminal::TTerminal(QWidget* aParent) : QPlainTextEdit(aParent), FModel(std::make_unique<TTerminalModel>())
{
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setWordWrapMode(QTextOption::NoWrap);
    setUndoRedoEnabled(false);
    FThread = std::make_unique<TTerminalThread>(
        *FModel,
        [this](std::function<void()> aWork) {
            // Queued to this object: Qt drops the call if the view is gone first.
            QMetaObject::invokeMethod(this, std::move(aWork), Qt::QueuedConnection);
        },
        [this] { UpdateTerminal(); });
}

TTerminal::~TTerminal()
{
    FThread.reset();
}

void TTerminal::WriteLine(const std::string& aText)
{
    FModel->WriteLine(aText);
}

void TTerminal::WriteChars(const std::string& aText)
{
    FModel->WriteChars(aText);
}

TTerminalLines TTerminal::LinesOf(const QString& aText) const
{
    if (aText == FShownText)
        return FShownLines;
    TTerminalLines lines;
    if (aText.isEmpty())
        return lines;  // an empty control holds no line
    for (const QString& line : aText.split(QLatin1Char('\n'))) {
        const QByteArray bytes = line.toUtf8();
        lines.emplace_back(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return lines;
}

TTerminalLines TTerminal::TerminalLines() const
{
    return LinesOf(toPlainText());
}

void TTerminal::UpdateTerminal()
{
    if (FModel->Stopped())
        return;
    const QString current = toPlainText();
    TTerminalLines work = LinesOf(current);
    if (!FModel->Update(work))
        return;
    const QString text = JoinLines(work);

    // Caret: Column counts the model's characters in the last line; the
    // control counts UTF-16 units.
    qsizetype caret = 0;
    for (std::size_t i = 0; i + 1 < work.size(); ++i)
        caret += Decode(work[i]).size() + 1;
    if (!work.empty()) {
        const std::string& last = work.back();
        std::size_t missing = 0;
        const std::size_t offset =
            TerminalColumnOffset(last, static_cast<std::size_t>(std::max(FModel->Column(), 0)), missing);
        caret += Decode(last.substr(0, offset)).size() + static_cast<qsizetype>(missing);
    }
    caret = std::min(caret, text.size());

    // The control gives its text back with some characters replaced (a
    // no-break space comes back as a blank): while it still shows what it
    // gave back after the last update, the lines are compared as bytes.
    const bool same = current == FShownText ? work == FShownLines : current == text;
    setUpdatesEnabled(false);
    if (!same)
        setPlainText(text);
    QTextCursor cursor = textCursor();
    if (cursor.position() != caret || cursor.hasSelection()) {
        cursor.setPosition(static_cast<int>(caret));
        setTextCursor(cursor);
    }
    setUpdatesEnabled(true);
    ensureCursorVisible();

    FShownText = same ? current : toPlainText();
    FShownLines = std::move(work);
}

}  // namespace sorvik
