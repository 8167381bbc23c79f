/*
 * Covers the text model behind a terminal view and the thread that triggers its updates. WriteLine
 * and WriteChars only queue text; Update then applies it to a list of lines owned by the caller,
 * while the model keeps the cursor column. The tests check the teletype rules, the limit on the
 * number of lines, the skipping of text that would scroll out at once, and the splitting of a long
 * backlog over several updates. The last test runs the thread with a queue that plays the part of
 * the main thread's message loop.
 */
#include "connect/TerminalModel.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace sorvik;

namespace {

using Lines = TTerminalLines;

}  // namespace

TEST(TerminalModel, TeletypeCharacters)
{
    // Column is the cursor position after the text, counted from 0. In "ABC" with two backspaces
    // it goes from 3 to 1, the "x" replaces the "B" and the cursor ends at 2. Invalid bytes count
    // one each: after FF, C3 and "x", two steps back lead to C3, which "y" replaces.
    struct {
        const char* Title;
        std::string Chars;
        Lines Expected;
        std::int32_t Column;
    } cases[] = {
        {"CR LF starts a line at column 0", "AB\r\nC", {"AB", "C"}, 1},
        {"lone LF keeps the column", "AB\nC", {"AB", "  C"}, 3},
        {"backspace moves back, the next byte overwrites", "ABC\b\bx", {"AxC"}, 2},
        {"lone CR overwrites from the start", "AB\rx", {"xB"}, 1},
        {"backspace at column 0 stays", "\bA", {"A"}, 1},
        {"other control bytes are written", std::string("a\tb\0c", 5), {std::string("a\tb\0c", 5)}, 5},
        // Columns count UTF-8 characters, not bytes.
        {"backspace steps back over a whole character", "caf\xC3\xA9\bx", {"cafx"}, 4},
        {"lone LF indents by characters", "\xC3\xA9\nx", {"\xC3\xA9", " x"}, 2},
        {"overwriting replaces whole characters of any size", "\xE2\x82\xAC\xF0\x9F\x98\x80z\rab", {"abz"}, 2},
        {"a byte that is not UTF-8 is a character of its own", "\xFF\xC3x\b\by", {"\xFFyx"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        TTerminalModel model;
        Lines work;
        model.WriteChars(c.Chars);
        // Fatal, because the lines mean nothing if the model did not update them.
        ASSERT_TRUE(model.Update(work));
        EXPECT_EQ(work, c.Expected);
        EXPECT_EQ(model.Column(), c.Column);
    }
}

TEST(TerminalModel, CaretCountsABreakBetweenLines)
{
    TTerminalModel model;
    Lines work;
    model.WriteChars("AB\r\nC");
    model.Update(work);
    // The second argument is the length of a break in the view: 2 for "AB", 2 for the break and
    // column 1 give 5, and a break of length 1 gives 4.
    EXPECT_EQ(model.Caret(work, 2), 5u);  // after the C, CR LF between lines
    EXPECT_EQ(model.Caret(work, 1), 4u);

    TTerminalModel utf8;
    work.clear();
    utf8.WriteChars("\xC3\xA9\r\n\xC3\xBC");
    utf8.Update(work);
    // Positions are in characters here too: 1 + 1 + 1 = 3, where counting bytes would give 5.
    EXPECT_EQ(utf8.Caret(work, 1), 3u);
}

TEST(TerminalModel, LinesComeBeforeCharactersAndCharactersStartAFreshLine)
{
    TTerminalModel model;
    Lines work{"kept"};  // text already in the view stays
    // Queued before the line but shown after it: within one update the lines come first, whatever
    // the order of the calls.
    model.WriteChars("two");
    model.WriteLine("one");
    model.Update(work);
    EXPECT_EQ(work, (Lines{"kept", "one", "two"}));
    // False when characters ended the update, true below when it brought only lines.
    EXPECT_FALSE(model.LinesAdded());

    model.WriteLine("three");
    model.Update(work);
    EXPECT_TRUE(model.LinesAdded());
    EXPECT_EQ(model.Column(), 0);
    // The characters open a line of their own instead of being added to "three".
    model.WriteChars("x");
    model.Update(work);
    EXPECT_EQ(work, (Lines{"kept", "one", "two", "three", "x"}));
}

// A flood that a view could not show in time: the text that would only
// scroll through is skipped, and the view ends as if it had shown it all.
TEST(TerminalModel, SkipsWhatWouldOnlyScrollThroughAndEndsTheSame)
{
    std::string flood;
    for (int i = 0; i < 500; ++i)
        flood += "line " + std::to_string(i) + (i % 7 == 0 ? "\rLINE" : "") + (i % 5 == 0 ? "ab\b" : "") + "\r\n";
    flood += "tail";
    // One run gets the flood in a single piece, where much can be skipped; the other gets 3 bytes
    // per update, where breaks are also split between pieces. Both must end with the same lines.
    for (const std::size_t piece : {flood.size(), std::size_t{3}}) {
        TTerminalModel model;
        model.SetMaxLines(20);
        Lines work{"old 1", "old 2"};
        for (std::size_t pos = 0; pos < flood.size(); pos += piece) {
            model.WriteChars(flood.substr(pos, piece));
            model.Update(work);
        }
        model.WriteLine("");  // one more update trims the overshoot
        model.Update(work);
        ASSERT_EQ(work.size(), 20u) << piece;
        EXPECT_EQ(work[17], "line 499") << piece;
        EXPECT_EQ(work[18], "tail") << piece;
        EXPECT_EQ(work[0], "line 482") << piece;
    }
    // Prefix is the number of bytes that may be skipped so that the remaining text still has
    // MaxLines line feeds. Three feeds with a limit of 2 skip "a" and its feed, 2 bytes; three
    // with a limit of 3 skip nothing. A limit of 0 also skips nothing.
    const struct {
        const char* Text;
        std::size_t MaxLines;
        std::size_t Prefix;
    } cases[] = {{"a\nb\nc\n", 2, 2}, {"a\nb\nc\n", 3, 0}, {"a\nb\nc", 1, 2}, {"abc", 1, 0}, {"a\nb\n", 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ScrolledOutPrefix(c.Text, c.MaxLines), c.Prefix) << c.Text << " " << c.MaxLines;
}

TEST(TerminalModel, TrimsToMaxLinesBeforeInterpretingCharacters)
{
    TTerminalModel model;
    model.SetMaxLines(3);
    Lines work;
    for (const char* line : {"1", "2", "3", "4", "5"})
        model.WriteLine(line);
    model.Update(work);
    EXPECT_EQ(work, (Lines{"3", "4", "5"}));

    model.SetMaxLines(100);
    work.clear();
    std::string pairs;
    for (int i = 0; i < 150; ++i)
        pairs += "\r\n";
    model.WriteChars(pairs);
    model.Update(work);
    // Line feeds may overshoot until the next update, by the line the cursor waits on.
    EXPECT_EQ(work.size(), 101u);
    // The surplus line is removed first, then "x" goes onto the line where the cursor was waiting,
    // so the count is exactly 100.
    model.WriteChars("x");
    model.Update(work);
    EXPECT_EQ(work.size(), 100u);
    EXPECT_EQ(work.back(), "x");
}

TEST(TerminalModel, LongBacklogIsShownOverSeveralUpdates)
{
    TTerminalModel model;
    Lines work;
    // Ten bytes more than one update takes, so the first update must stop at the limit and leave a
    // rest.
    model.WriteChars(std::string(TTerminalModel::CharsPerUpdate + 10, 'a'));
    model.Wakeup.ResetEvent();  // as the update thread does before each update
    model.Update(work);
    EXPECT_EQ(work.back().size(), TTerminalModel::CharsPerUpdate);
    EXPECT_TRUE(model.Wakeup.IsSet());  // the rest asks for another update
    // Cleared again so that the last check shows whether the second update, which empties the
    // backlog, asks for another one.
    model.Wakeup.ResetEvent();
    model.Update(work);
    EXPECT_EQ(work, (Lines{std::string(TTerminalModel::CharsPerUpdate + 10, 'a')}));
    EXPECT_FALSE(model.Wakeup.IsSet());
}

TEST(TerminalModel, BacklogIsCutBetweenCharacters)
{
    TTerminalModel model;
    Lines work;
    // One byte below the limit, so the two-byte character that follows begins inside the limit and
    // ends outside it.
    const std::string head(TTerminalModel::CharsPerUpdate - 1, 'a');
    model.WriteChars(head + "\xC3\xA9");  // the limit falls inside the last character
    model.Update(work);
    ASSERT_EQ(work.size(), 1u);
    // The first update stops one byte early rather than show half a character; the second adds it
    // whole, and it moves the column by one.
    EXPECT_EQ(work[0].size(), head.size());
    model.Update(work);
    EXPECT_TRUE(work[0] == head + "\xC3\xA9");
    EXPECT_EQ(model.Column(), static_cast<std::int32_t>(head.size()) + 1);
}

TEST(TerminalModel, StoppedModelLeavesTheLinesAlone)
{
    TTerminalModel model;
    model.WriteLine("late");
    model.Stop();
    Lines work{"shown"};
    // The line was queued before Stop and is still not shown, so a late update cannot touch a view
    // that is going away.
    EXPECT_FALSE(model.Update(work));
    EXPECT_EQ(work, (Lines{"shown"}));
}

TEST(TerminalThread, HandsUpdatesToTheMainThreadAndStopsWithOnePending)
{
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::function<void()>> mainQueue;  // guarded by lock
    TTerminalModel model;
    Lines work;
    int updates = 0;
    // The first callback runs on the terminal thread and only hands work over; the second does the
    // update and runs inside that work, on whichever thread executes it.
    auto thread = std::make_unique<TTerminalThread>(
        model,
        [&](std::function<void()> aWork) {
            {
                std::lock_guard<std::mutex> g(lock);
                mainQueue.push_back(std::move(aWork));
            }
            posted.notify_all();
        },
        [&] {
            // A plain int is enough, as the work is executed only on the test's own thread.
            ++updates;
            model.Update(work);
        });
    // Hands the work back instead of running it, so the lock is released before the update runs
    // and the terminal thread can post again.
    auto takeOne = [&] {
        std::unique_lock<std::mutex> g(lock);
        EXPECT_TRUE(posted.wait_for(g, std::chrono::seconds(10), [&] { return !mainQueue.empty(); }));
        auto w = std::move(mainQueue.front());
        mainQueue.pop_front();
        return w;
    };

    model.WriteLine("a");
    takeOne()();  // the "main thread" runs the update
    EXPECT_EQ(work, (Lines{"a"}));

    model.WriteLine("b");
    auto pending = takeOne();  // the thread now waits for this one to run
    // Only this thread could run the pending work, so a destructor that waited for it would hang
    // here.
    thread.reset();            // stopping does not wait for it
    // The work outlives the thread object, so it must notice the stop by itself; the update count
    // stays at 1 and "b" is not shown.
    pending();                 // running it late does nothing
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(work, (Lines{"a"}));
}
