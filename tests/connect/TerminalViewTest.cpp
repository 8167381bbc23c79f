/*
 * Drives a TTerminal through its write calls and compares three things: the text the control
 * holds, the lines of the model behind it, and the caret. Written text reaches the control through
 * a later update, so most cases write, let WaitUntil run the event loop until the text or the line
 * count is there, and only then compare. The scrolling case calls UpdateTerminal itself instead,
 * to check the outcome of each single update. Further cases write from several threads, destroy a
 * view right after a write, and feed one through a TFileTermLogger.
 */
#include "connect/Terminal.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTextCursor>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../QtTestApp.h"
#include "connect/ConnectHelpers.h"
#include "connect/LogTerm.h"

using namespace sorvik;

namespace {

// Runs the event loop until aDone holds or ten seconds passed.
template <class Pred>
bool WaitUntil(Pred aDone)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without a
    // wait, even on a slow machine.
    while (!aDone()) {
        if (timer.elapsed() > 10000)
            return false;
        // qWait processes events while it waits; a plain sleep would keep queued updates from ever
        // reaching the view on this thread.
        QTest::qWait(5);
    }
    return true;
}

}  // namespace

TEST(TerminalView, ReadOnlyWithoutWrapAndCaretAfterTheText)
{
    TTerminal view;
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(view.lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(view.MaxLines(), 100);

    view.WriteChars("AB\r\nC");
    ASSERT_TRUE(WaitUntil([&] { return view.toPlainText() == "AB\nC"; }));
    EXPECT_EQ(view.TerminalLines(), (TTerminalLines{"AB", "C"}));
    // Two letters, one line break and "C" make four positions; the CR LF pair counts as one.
    EXPECT_EQ(view.textCursor().position(), 4);
    EXPECT_FALSE(view.textCursor().hasSelection());

    view.WriteChars("\bx");  // the caret follows the cursor, not the end of the text
    ASSERT_TRUE(WaitUntil([&] { return view.toPlainText() == "AB\nx"; }));
    EXPECT_EQ(view.textCursor().position(), 4);
    // CR goes back to column 0 and "z" overwrites "x", so the caret ends at 3 + 1 = 4 again.
    view.WriteChars("\rz");
    ASSERT_TRUE(WaitUntil([&] { return view.toPlainText() == "AB\nz"; }));
    EXPECT_EQ(view.textCursor().position(), 4);
}

TEST(TerminalView, KeepsBytesThatAreNotUtf8AndTextPutInDirectly)
{
    TTerminal view;
    view.setPlainText("typed");
    view.WriteLine(std::string("\xFF\xFE", 2));
    view.WriteChars("\xC3\xA9t\xC3\xA9");  // UTF-8 "été"
    // Three lines, because WriteLine starts below the unfinished "typed" and ends its own line,
    // which leaves the last text on a third.
    ASSERT_TRUE(WaitUntil([&] { return view.TerminalLines().size() == 3; }));
    // The invalid bytes are compared in the model's lines, since the control's Unicode text cannot
    // give them back unchanged.
    EXPECT_EQ(view.TerminalLines(), (TTerminalLines{"typed", std::string("\xFF\xFE", 2), "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(view.textCursor().position(), view.toPlainText().size());
}

TEST(TerminalView, ColumnsStayRightWhenTheControlGivesItsTextBack)
{
    TTerminal view;
    // The control hands a no-break space back as a blank.
    view.WriteChars("caf\xC3\xA9\xC2\xA0");
    ASSERT_TRUE(WaitUntil([&] { return !view.toPlainText().isEmpty(); }));
    // Written only once the first part is shown, so this update has to fit text next to what the
    // control already altered.
    view.WriteChars("ok");
    ASSERT_TRUE(WaitUntil([&] { return view.toPlainText().endsWith(QStringLiteral("ok")); }));
    EXPECT_EQ(view.TerminalLines(), (TTerminalLines{"caf\xC3\xA9\xC2\xA0ok"}));
    // Columns count characters, not bytes: "caf", the accented letter, the no-break space and "ok"
    // make 7 columns out of 9 bytes.
    EXPECT_EQ(view.Column(), 7);
    EXPECT_EQ(view.textCursor().position(), 7);

    // A character outside the basic plane is one column but two of the
    // control's units.
    view.WriteChars(
        "\r\n\xF0\x9F\x98\x80"
        "ab\b");
    ASSERT_TRUE(WaitUntil([&] { return view.TerminalLines().size() == 2; }));
    EXPECT_EQ(view.Column(), 2);
    // The second line starts at 7 + 1 = 8; the emoji takes two units and "a" one, which gives 11
    // although the column is only 2.
    EXPECT_EQ(view.textCursor().position(), 8 + 3);
}

TEST(TerminalView, ScrollingUpdatesEditTheControlToTheModelsLines)
{
    // Each step is applied by one update, which edits only the ends of the
    // control's text: it must end up holding exactly the model's lines.
    const std::vector<std::string> steps = {
        "one\r\ntwo\r\nthr",                    // a partial last line
        "ee\r\nfour\r\n",                       // completed, then a new empty one
        "five\r\nsix\r\nseven\r\neight",        // scrolls some lines out
        "\r\nnine\r\nten\r\neleven\r\n12\r\n",  // scrolls every complete line out
        "x",                                    // only the last line changes
        "\ry\r\n\r\n",                          // overwritten, then empty lines
    };
    TTerminal view;
    view.SetMaxLines(5);
    for (const std::string& step : steps) {
        view.WriteChars(step);
        // Applied directly, without the event loop, so that each step is one update and its result
        // can be checked before the next.
        view.UpdateTerminal();
        const TTerminalLines lines = view.TerminalLines();
        QString expected;
        for (std::size_t i = 0; i < lines.size(); ++i)
            expected += (i > 0 ? "\n" : "") + QString::fromStdString(lines[i]);
        ASSERT_EQ(view.toPlainText(), expected) << step;
        // Without a line break lastIndexOf gives -1, which makes the start 0. After the first step
        // the last break is at 7, so the line starts at 8 and column 3 puts the caret at 11.
        const int lastLineStart = static_cast<int>(expected.lastIndexOf(QLatin1Char('\n')) + 1);
        EXPECT_EQ(view.textCursor().position(), lastLineStart + view.Column()) << step;
    }
    // Seven lines remain under a limit of five: the limit is no exact cap on what the view holds
    // between updates.
    EXPECT_EQ(view.TerminalLines(), (TTerminalLines{"nine", "ten", "eleven", "12", "y", "", ""}));
}

TEST(TerminalView, FedFromSeveralThreads)
{
    TTerminal view;
    // Well above the 2001 lines expected, so none scrolls out before it is counted.
    view.SetMaxLines(10000);
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&view, t] {
            for (int k = 0; k < PerThread; ++k)
                view.WriteChars("t" + std::to_string(t) + "-" + std::to_string(k) + "\r\n");
        });
    // No event loop runs here during the joins; a write that waited for the view's thread would
    // hang the test.
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(WaitUntil([&] { return view.TerminalLines().size() == Threads * PerThread + 1; }));

    const TTerminalLines lines = view.TerminalLines();
    EXPECT_EQ(lines.back(), "");
    // The next number due from each thread. Threads may interleave freely, but the lines of one
    // must stay whole and in order.
    std::vector<int> next(Threads, 0);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // The digit after "t" names the writer, which works for up to ten threads.
        const int t = lines[i][1] - '0';
        ASSERT_TRUE(t >= 0 && t < Threads) << lines[i];
        EXPECT_EQ(lines[i], "t" + std::to_string(t) + "-" + std::to_string(next[t]));
        ++next[t];
    }
    // Fewer updates than the 2000 writes shows that waiting writes are merged into one update.
    EXPECT_LT(view.UpdateCount(), static_cast<std::uint64_t>(Threads * PerThread));
}

TEST(TerminalView, DestroyingWithAnUpdatePendingIsHarmless)
{
    for (int i = 0; i < 20; ++i) {
        auto view = std::make_unique<TTerminal>();
        view->WriteLine("pending");
        // Odd rounds give the event loop a moment before the view goes, even ones destroy it
        // straight after the write.
        if (i % 2)
            QTest::qWait(1);
        view.reset();
        QTest::qWait(1);  // a queued update, if any, must have been dropped
    }
}

TEST(TerminalView, FileTermLoggerShowsOneLinePerText)
{
    SetShortDateFormat("dd.mm.yyyy");
    TTerminal view;
    TFileTermLogger logger;
    logger.SetLogFlags(MainLogFlags);
    logger.SetMaxLineLength(0);
    logger.SetLogFile("NUL");
    logger.SetAutoOpen(true);
    logger.SetTerminal(&view);
    logger.Log("", 1, "first");
    logger.Log("", 1, "second");
    logger.Log("", 3, "error");
    // An empty line, "first", "second", another empty line, "error" and the open last line make
    // six.
    ASSERT_TRUE(WaitUntil([&] { return view.TerminalLines().size() == 6; }));
    const TTerminalLines lines = view.TerminalLines();
    EXPECT_EQ(lines[0], "");
    // Only the tail is compared, six characters for ")first". A line shorter than that makes
    // substr throw instead of passing.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), ")first");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 7), ")second");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4].substr(lines[4].size() - 6), ")error");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(view.Column(), 0);
}
