// The terminal's model, free of any window toolkit: the queues that writers
// fill from any thread, the teletype interpretation of queued characters,
// and the update thread that hands the queued text to the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connect/Sync.h"
#include "connect/TerminalSink.h"

namespace sorvik {

using TTerminalLines = std::vector<std::string>;

// The terminal's lines are UTF-8 byte strings and its columns count
// characters, so that the cursor moves by what the view shows: a character
// is one well-formed UTF-8 sequence, or else a single byte (shown as one
// replacement character).
// Bytes in the character that begins at aPos (< aText.size()): 1 to 4.
std::size_t TerminalCharSize(std::string_view aText, std::size_t aPos);
// Characters in aText.
std::size_t TerminalCharCount(std::string_view aText);
// Byte offset of column aColumn in aLine; for a column past the end of the
// line, aLine.size(), and aMissing the number of columns past it.
std::size_t TerminalColumnOffset(std::string_view aLine, std::size_t aColumn, std::size_t& aMissing);

class TTerminalModel : public ITerminalSink {
public:
    static constexpr std::size_t CharsPerUpdate = 8 * 1024;

    TTerminalModel() = default;
    ~TTerminalModel() override = default;
    TTerminalModel(const TTerminalModel&) = delete;
    TTerminalModel& operator=(const TTerminalModel&) = delete;

    // Any thread: append under QueueLock, then signal Wakeup.
    void WriteLine(const std::string& aText) override;
    void WriteChars(const std::string& aText) override;

    // Main thread only from here on (the update's side).
    std::int32_t MaxLines() const { return FMaxLines; }
    void SetMaxLines(std::int32_t aValue) { FMaxLines = aValue; }
    std::int32_t Column() const { return FColumn; }
    bool LinesAdded() const { return FLinesAdded; }

    // Interprets one character (one to four bytes, see TerminalCharSize)
    // against aLines, the teletype way. Within one update the model keeps
    // where its cursor stands in the last line, so that a long line is not
    // walked again for every character.
    virtual void PutChar(std::string_view aChar, TTerminalLines& aLines);

    // The model's part of one update: takes both queues and applies them to
    // aWork, which holds the view's current lines on entry (lines first,
    // trimming to MaxLines, then the characters). Returns false when the
    // terminal has been told to stop; aWork is then untouched.
    // At most CharsPerUpdate bytes are taken at once, cut between two
    // characters; a longer backlog stays queued and Wakeup is signalled
    // again, so that a flood is shown in several short updates instead of
    // stalling the main thread.
    bool Update(TTerminalLines& aWork);

    // Caret offset of Column in the last line of aLines, in characters,
    // counting aLineBreakSize characters for each break between lines.
    std::size_t Caret(const TTerminalLines& aLines, std::size_t aLineBreakSize) const;

    // Signalled by every write and by Stop.
    TEvent Wakeup;
    void Stop();
    bool Stopped() const { return FStopped.load(); }

private:
    // Byte offset of the cursor in the last line of aLines, counting one
    // byte per column past the line's end.
    std::size_t CursorOffset(const TTerminalLines& aLines);
    void KeepCursor(const TTerminalLines& aLines, std::size_t aOffset);

    std::mutex FQueueLock;         // innermost lock of the program
    TTerminalLines FPendingLines;  // guarded by FQueueLock
    std::string FPendingChars;     // guarded by FQueueLock
    std::atomic<bool> FStopped{false};
    // Owned by the update on the main thread; nothing else touches them.
    std::int32_t FMaxLines = 100;
    std::int32_t FColumn = 0;
    bool FLinesAdded = false;
    // Where the cursor stood after the last PutChar: valid while the lines,
    // the last line's size and Column are still those it was kept for.
    struct TCursor {
        const TTerminalLines* Lines = nullptr;  // not owned; only compared
        std::size_t LineCount = 0;
        std::size_t LineSize = 0;
        std::int32_t Column = 0;
        std::size_t Offset = 0;
    } FCursor;
};

// The update thread: sleeps until a write signals the model's Wakeup, then
// has the update run on the main thread and waits until it ran. It never
// waits for the main thread past Stop, so the owner (the view, on the main
// thread) can stop and join it at any time, even with an update pending.
// The length of the front of aChars that at least aMaxLines whole lines
// follow (it ends with a line break), so that a view of aMaxLines lines
// would never show it; 0 when there is no such front.
std::size_t ScrolledOutPrefix(std::string_view aChars, std::size_t aMaxLines);

class TTerminalThread {
public:
    // Under a stream of writes an update starts at most this often. What is
    // written in between is shown by the next update (and what would only
    // scroll through the view is skipped), so that a flood leaves the main
    // thread most of its time; the first write after a quiet spell is shown
    // at once.
    static constexpr std::chrono::milliseconds MinUpdateInterval{40};

    // Queues a piece of work for the main thread; the work must be dropped
    // if the view is gone before it runs.
    using TPostToMainThread = std::function<void(std::function<void()> aWork)>;

    // aModel is not owned and outlives the thread; aUpdate is the update
    // that runs on the main thread.
    TTerminalThread(TTerminalModel& aModel, TPostToMainThread aPost, std::function<void()> aUpdate);
    ~TTerminalThread();  // Stop, then join
    TTerminalThread(const TTerminalThread&) = delete;
    TTerminalThread& operator=(const TTerminalThread&) = delete;

    void Stop();

    // How many updates the thread has handed to the main thread.
    std::uint64_t UpdateCount() const { return FUpdateCount.load(); }

private:
    void Execute();

    // Shared with the work queued for the main thread, so that work that
    // runs late finds the thread's stop mark instead of a dead object.
    struct TSyncState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool UpdateDone = false;  // guarded by Lock
        bool Stopping = false;    // guarded by Lock
    };

    TTerminalModel& FModel;  // not owned
    TPostToMainThread FPost;
    std::function<void()> FUpdate;
    std::shared_ptr<TSyncState> FSync;
    std::atomic<std::uint64_t> FUpdateCount{0};
    std::thread FThread;  // last member: starts once everything above exists
};

}  // namespace sorvik
