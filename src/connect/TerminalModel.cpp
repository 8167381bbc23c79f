#include "connect/TerminalModel.h"

#include "connect/Exceptions.h"

#include <cerrno>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvik {

// ---- characters ----

std::size_t TerminalCharSize(std::string_view aText, std::size_t aPos)
{
    const auto byte = [&](std::size_t aAt) { return static_cast<unsigned char>(aText[aAt]); };
    const unsigned char lead = byte(aPos);
    if (lead < 0xC2 || lead > 0xF4)
        return 1;  // ASCII, a stray continuation byte, or a lead that is never well-formed
    const std::size_t size = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (aText.size() - aPos < size)
        return 1;
    // The second byte's range rules out overlong forms, surrogates and
    // code points past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    if (byte(aPos + 1) < low || byte(aPos + 1) > high)
        return 1;
    for (std::size_t k = 2; k < size; ++k)
        if ((byte(aPos + k) & 0xC0) != 0x80)
            return 1;
    return size;
}

std::size_t TerminalCharCount(std::string_view aText)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < aText.size(); pos += TerminalCharSize(aText, pos))
        ++count;
    return count;
}

std::size_t TerminalColumnOffset(std::string_view aLine, std::size_t aColumn, std::size_t& aMissing)
{
    std::size_t pos = 0;
    std::size_t column = 0;
    while (column < aColumn && pos < aLine.size()) {
        pos += TerminalCharSize(aLine, pos);
        ++column;
    }
    aMissing = aColumn - column;
    return pos;
}

// ---- TTerminalModel ----

void TTerminalModel::WriteLine(const std::string& aText)
{
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        FPendingLines.push_back(aText);
    }
    Wakeup.SetEvent();
}

void TTerminalModel::WriteChars(const std::string& aText)
{
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        FPendingChars += aText;
    }
    Wakeup.SetEvent();
}

std::size_t TTerminalModel::CursorOffset(const TTerminalLines& aLines)
{
    const std::string& line = aLines.back();
    if (FCursor.Lines == &aLines && FCursor.LineCount == aLines.size() && FCursor.LineSize == line.size() &&
        FCursor.Column == FColumn)
        return FCursor.Offset;
    std::size_t missing = 0;
    const std::size_t offset = TerminalColumnOffset(line, static_cast<std::size_t>(FColumn), missing);
    return offset + missing;
}

void TTerminalModel::KeepCursor(const TTerminalLines& aLines, std::size_t aOffset)
{
    FCursor = TCursor{&aLines, aLines.size(), aLines.back().size(), FColumn, aOffset};
}

void TTerminalModel::PutChar(std::string_view aChar, TTerminalLines& aLines)
{
    if (aLines.empty())
        aLines.emplace_back();
    if (aChar.size() == 1) {
        switch (aChar[0]) {
        case '\b':
            if (FColumn > 0) {
                const std::size_t offset = CursorOffset(aLines);
                const std::string& line = aLines.back();
                // One column back: one blank past the line's end, else the
                // whole character that ends at the cursor.
                std::size_t back = 1;
                if (offset <= line.size())
                    for (std::size_t size = 2; size <= 4 && size <= offset; ++size)
                        if (TerminalCharSize(line, offset - size) == size)
                            back = size;
                --FColumn;
                KeepCursor(aLines, offset - back);
            }
            return;
        case '\n':
            aLines.emplace_back(static_cast<std::size_t>(FColumn), ' ');
            KeepCursor(aLines, static_cast<std::size_t>(FColumn));
            return;
        case '\r':
            FColumn = 0;
            KeepCursor(aLines, 0);
            return;
        default: break;
        }
    }
    // Any other character, control bytes included, replaces the character
    // at the cursor, the line padded with blanks up to it.
    std::string& line = aLines.back();
    const std::size_t offset = CursorOffset(aLines);
    if (line.size() < offset)
        line.resize(offset, ' ');
    if (offset == line.size())
        line.append(aChar);
    else
        line.replace(offset, TerminalCharSize(line, offset), aChar);
    ++FColumn;
    KeepCursor(aLines, offset + aChar.size());
}

std::size_t ScrolledOutPrefix(std::string_view aChars, std::size_t aMaxLines)
{
    if (aMaxLines == 0)
        return 0;
    std::size_t breaks = 0;
    for (std::size_t i = aChars.size(); i-- > 0;) {
        if (aChars[i] == '\n' && ++breaks == aMaxLines + 1)
            return i + 1;
    }
    return 0;
}

bool TTerminalModel::Update(TTerminalLines& aWork)
{
    if (Stopped())
        return false;

    TTerminalLines lines;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        lines.swap(FPendingLines);
    }
    if (!lines.empty()) {
        aWork.insert(aWork.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        FColumn = 0;
        FLinesAdded = true;
    }

    const std::size_t maxLines = FMaxLines > 0 ? static_cast<std::size_t>(FMaxLines) : 0;
    if (aWork.size() > maxLines)
        aWork.erase(aWork.begin(), aWork.begin() + static_cast<std::ptrdiff_t>(aWork.size() - maxLines));

    std::string chars;
    bool more = false;
    bool restart = false;
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        // Text followed by MaxLines whole lines would only scroll through
        // the view: under a flood the view skips it instead of falling
        // behind by all it could not show in time.
        const std::size_t skip = ScrolledOutPrefix(FPendingChars, maxLines);
        if (skip > 0) {
            FPendingChars.erase(0, skip);
            restart = true;
        }
        if (FPendingChars.size() <= CharsPerUpdate) {
            chars.swap(FPendingChars);
        } else {
            // Not inside a character: its bytes would show as several.
            std::size_t cut = CharsPerUpdate;
            while (cut > CharsPerUpdate - 3 && (static_cast<unsigned char>(FPendingChars[cut]) & 0xC0) == 0x80)
                --cut;
            if ((static_cast<unsigned char>(FPendingChars[cut]) & 0xC0) == 0x80)
                cut = CharsPerUpdate;  // no character to keep whole: stray bytes
            chars.assign(FPendingChars, 0, cut);
            FPendingChars.erase(0, cut);
            more = true;
        }
    }
    if (more)
        Wakeup.SetEvent();
    if (restart) {
        // Every line before is gone; the text goes on at the start of a new line.
        aWork.assign(1, std::string());
        FColumn = 0;
        FLinesAdded = false;
    }
    if (!chars.empty()) {
        if (FLinesAdded)
            aWork.emplace_back();
        FLinesAdded = false;
    }
    // The lines may have changed since the last update (the view's text is
    // the user's too): the cursor's place in them is found afresh.
    FCursor = TCursor{};
    for (std::size_t pos = 0; pos < chars.size();) {
        const std::size_t size = TerminalCharSize(chars, pos);
        PutChar(std::string_view(chars).substr(pos, size), aWork);
        pos += size;
    }
    return true;
}

std::size_t TTerminalModel::Caret(const TTerminalLines& aLines, std::size_t aLineBreakSize) const
{
    std::size_t caret = static_cast<std::size_t>(FColumn);
    for (std::size_t i = 0; i + 1 < aLines.size(); ++i)
        caret += TerminalCharCount(aLines[i]) + aLineBreakSize;
    return caret;
}

void TTerminalModel::Stop()
{
    FStopped.store(true);
    Wakeup.SetEvent();
}

// ---- TTerminalThread ----

TTerminalThread::TTerminalThread(TTerminalModel& aModel, TPostToMainThread aPost, std::function<void()> aUpdate)
    : FModel(aModel),
      FPost(std::move(aPost)),
      FUpdate(std::move(aUpdate)),
      FSync(std::make_shared<TSyncState>()),
      FThread([this] { Execute(); })
{
}

TTerminalThread::~TTerminalThread()
{
    Stop();
    if (FThread.joinable())
        FThread.join();
}

void TTerminalThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(FSync->Lock);
        FSync->Stopping = true;
    }
    FSync->Changed.notify_all();
    FModel.Stop();
}

void TTerminalThread::Execute()
{
    // One step above normal: a lower nice value. Unprivileged processes may
    // not raise their priority; the thread then runs at normal priority.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        (void)::setpriority(PRIO_PROCESS, tid, nice - 1);

    const std::shared_ptr<TSyncState> sync = FSync;
    std::chrono::steady_clock::time_point lastPost{};  // long ago
    for (;;) {
        FModel.Wakeup.WaitFor(INFINITE);
        {
            std::unique_lock<std::mutex> lock(sync->Lock);
            sync->Changed.wait_until(lock, lastPost + MinUpdateInterval, [&] { return sync->Stopping; });
            if (sync->Stopping)
                return;
            sync->UpdateDone = false;
        }
        FModel.Wakeup.ResetEvent();
        lastPost = std::chrono::steady_clock::now();
        ++FUpdateCount;
        FPost([sync, update = &FUpdate] {
            {
                std::lock_guard<std::mutex> lock(sync->Lock);
                if (sync->Stopping)
                    return;  // the terminal is going: leave everything alone
            }
            try {
                (*update)();
            } catch (...) {
                HandleCurrentException();  // the update runs from the event loop: nobody else can take it
            }
            {
                std::lock_guard<std::mutex> lock(sync->Lock);
                sync->UpdateDone = true;
            }
            sync->Changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(sync->Lock);
        sync->Changed.wait(lock, [&] { return sync->UpdateDone || sync->Stopping; });
        if (sync->Stopping)
            return;
    }
}

}  // namespace sorvik
