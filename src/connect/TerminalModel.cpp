#include "connect/TerminalModel.h"

#include "connect/Exceptions.h"

#include <cerrno>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvik {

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

void TTerminalModel::PutChar(char aChar, TTerminalLines& aLines)
{
    if (aLines.empty())
        aLines.emplace_back();
    switch (aChar) {
    case '\b':
        if (FColumn > 0)
            --FColumn;
        break;
    case '\n':
        aLines.emplace_back(static_cast<std::size_t>(FColumn), ' ');
        break;
    case '\r':
        FColumn = 0;
        break;
    default: {
        std::string& line = aLines.back();
        const auto col = static_cast<std::size_t>(FColumn);
        if (line.size() < col + 1)
            line.resize(col + 1, ' ');
        line[col] = aChar;
        ++FColumn;
        break;
    }
    }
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
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        if (FPendingChars.size() <= CharsPerUpdate) {
            chars.swap(FPendingChars);
        } else {
            chars.assign(FPendingChars, 0, CharsPerUpdate);
            FPendingChars.erase(0, CharsPerUpdate);
            more = true;
        }
    }
    if (more)
        Wakeup.SetEvent();
    if (!chars.empty()) {
        if (FLinesAdded)
            aWork.emplace_back();
        FLinesAdded = false;
    }
    for (char c : chars)
        PutChar(c, aWork);
    return true;
}

std::size_t TTerminalModel::Caret(const TTerminalLines& aLines, std::size_t aLineBreakSize) const
{
    std::size_t caret = static_cast<std::size_t>(FColumn);
    for (std::size_t i = 0; i + 1 < aLines.size(); ++i)
        caret += aLines[i].size() + aLineBreakSize;
    return caret;
}

void TTerminalModel::Stop()
{
    FStopped.store(true);
    Wakeup.SetEvent();
}

// ---- TTerminalThread ----

TTerminalThread::TTerminalThread(TTerminalModel& aModel, TPostToMainThread aPost, std::function<void()> aUpdate)
    : FModel(aModel), FPost(std::move(aPost)), FUpdate(std::move(aUpdate)), FSync(std::make_shared<TSyncState>()),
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
    for (;;) {
        FModel.Wakeup.WaitFor(INFINITE);
        {
            std::lock_guard<std::mutex> lock(sync->Lock);
            if (sync->Stopping)
                return;
            sync->UpdateDone = false;
        }
        FModel.Wakeup.ResetEvent();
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
