#include "connect/Terminal.h"

#include <algorithm>
#include <utility>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "connect/PostToObject.h"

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
    // Any change but an update's own (a clear, a paste by a program) makes
    // the next update read the control back.
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (!FUpdating)
            FShownValid = false;
    });
    FThread = std::make_unique<TTerminalThread>(
        *FModel,
        [this](std::function<void()> aWork) {
            // Queued to this object: Qt drops the call if the view is gone first.
            PostToObject(this, std::move(aWork));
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

TTerminalLines TTerminal::LinesOf(const QString& aText)
{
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
    return FShownValid ? FShownLines : LinesOf(toPlainText());
}

bool TTerminal::ApplyChange(const TTerminalLines& aShown, const TTerminalLines& aWork)
{
    // A view that scrolls drops lines at the top, may add to its last line
    // and appends new ones: find how many were dropped such that every
    // other complete line stayed, then edit only the ends of the document.
    // Laying out the whole text again at every update would hold the main
    // thread for tens of milliseconds once the lines are long.
    if (aShown.empty() || aWork.empty())
        return false;
    const std::size_t shown = aShown.size();
    for (std::size_t dropped = 0; dropped < shown; ++dropped) {
        const std::size_t kept = shown - 1 - dropped;  // complete lines that stay
        if (kept >= aWork.size())
            continue;
        if (!std::equal(aShown.begin() + static_cast<std::ptrdiff_t>(dropped), aShown.end() - 1, aWork.begin()))
            continue;
        // Positions only, inside one edit block: a cursor that moves by
        // blocks or to their ends, or that is placed outside an edit block,
        // lays out the text of the block it stands in, and under a flood
        // that is most of an update's time.
        QTextDocument* doc = document();
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        cursor.setPosition(doc->lastBlock().position());
        cursor.setPosition(doc->characterCount() - 1, QTextCursor::KeepAnchor);
        QString tail = Decode(aWork[kept]);
        for (std::size_t i = kept + 1; i < aWork.size(); ++i) {
            tail += QLatin1Char('\n');
            tail += Decode(aWork[i]);
        }
        cursor.insertText(tail);
        if (dropped > 0) {
            cursor.setPosition(0);
            cursor.setPosition(doc->findBlockByNumber(static_cast<int>(dropped)).position(), QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        cursor.endEditBlock();
        return true;
    }
    return false;
}

void TTerminal::UpdateTerminal()
{
    if (FModel->Stopped())
        return;
    // While the document holds what the last update put there, its lines
    // are known as bytes: no need to read the control back (which would
    // also lose bytes that are not UTF-8 and characters it replaces).
    const bool ours = FShownValid;
    TTerminalLines work = ours ? FShownLines : LinesOf(toPlainText());
    const TTerminalLines before = work;
    if (!FModel->Update(work))
        return;

    FUpdating = true;
    setUpdatesEnabled(false);
    if (work != before && !ApplyChange(before, work))
        setPlainText(JoinLines(work));

    // Caret: Column counts the model's characters in the last line; the
    // control counts UTF-16 units from the start of its last block.
    qsizetype caret = document()->lastBlock().position();
    if (!work.empty()) {
        const std::string& last = work.back();
        std::size_t missing = 0;
        const std::size_t offset =
            TerminalColumnOffset(last, static_cast<std::size_t>(std::max(FModel->Column(), 0)), missing);
        caret += Decode(last.substr(0, offset)).size() + static_cast<qsizetype>(missing);
    }
    caret = std::min<qsizetype>(caret, document()->characterCount() - 1);
    QTextCursor cursor = textCursor();
    if (cursor.position() != caret || cursor.hasSelection()) {
        cursor.setPosition(static_cast<int>(caret));
        setTextCursor(cursor);
    }
    setUpdatesEnabled(true);
    ensureCursorVisible();
    FUpdating = false;

    FShownLines = std::move(work);
    FShownValid = true;
}

}  // namespace sorvik
