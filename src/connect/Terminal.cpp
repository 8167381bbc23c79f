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

    // Caret: Column in the last line, in the control's characters.
    qsizetype caret = 0;
    for (std::size_t i = 0; i + 1 < work.size(); ++i)
        caret += Decode(work[i]).size() + 1;
    if (!work.empty()) {
        const std::string& last = work.back();
        const auto column = static_cast<std::size_t>(std::max(FModel->Column(), 0));
        const std::size_t inLine = std::min(column, last.size());
        caret += Decode(last.substr(0, inLine)).size() + static_cast<qsizetype>(column - inLine);
    }
    caret = std::min(caret, text.size());

    setUpdatesEnabled(false);
    if (current != text)
        setPlainText(text);
    QTextCursor cursor = textCursor();
    if (cursor.position() != caret || cursor.hasSelection()) {
        cursor.setPosition(static_cast<int>(caret));
        setTextCursor(cursor);
    }
    setUpdatesEnabled(true);
    ensureCursorVisible();

    FShownText = text;
    FShownLines = std::move(work);
}

}  // namespace sorvik
