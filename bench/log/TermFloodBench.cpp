// term.flood: four threads write 25,000 texts each into one terminal view on
// the offscreen platform while a 10 ms timer measures how late the main
// thread's event loop gets.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchLog.h"
#include "connect/Terminal.h"

namespace sorvik::bench {

namespace {

constexpr int Writers = 4;
constexpr int TextsPerWriter = 25000;
constexpr int TimerMs = 10;

}  // namespace

void RunTermFloodBench(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TTerminal view;
    view.resize(800, 600);
    view.show();
    const int maxLines = view.MaxLines();

    // The order in which the texts reached the view, to know which lines it
    // must end with. The journal's lock only makes that order observable.
    std::mutex journalLock;
    std::vector<std::string> journal;  // guarded by journalLock
    journal.reserve(Writers * TextsPerWriter);
    std::atomic<int> finished{0};

    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 worstLateNs = 0;
    bool checked = false;
    bool linesOk = false;
    QEventLoop loop;

    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(TimerMs);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worstLateNs = std::max(worstLateNs, now - last - qint64(TimerMs) * 1000000);
        last = now;
        if (finished.load() < Writers)
            return;
        const TTerminalLines lines = view.TerminalLines();
        std::lock_guard<std::mutex> lock(journalLock);
        // Each text ends with CR LF, so the cursor stands on an empty last line.
        if (lines.size() < 2 || lines[lines.size() - 2] != journal.back()) {
            if (clock.elapsed() > 120000)
                loop.quit();
            return;
        }
        linesOk = lines.size() >= static_cast<std::size_t>(maxLines) + 1 && lines.back().empty();
        for (int i = 0; linesOk && i < maxLines; ++i)
            linesOk = lines[lines.size() - 2 - static_cast<std::size_t>(i)] ==
                      journal[journal.size() - 1 - static_cast<std::size_t>(i)];
        checked = true;
        loop.quit();
    });
    timer.start();

    const qint64 startNs = clock.nsecsElapsed();
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; k < TextsPerWriter; ++k) {
                const std::string text = "writer " + std::to_string(w) + " text " + std::to_string(k);
                std::lock_guard<std::mutex> lock(journalLock);
                journal.push_back(text);
                view.WriteChars(text + "\r\n");
            }
            ++finished;
        });
    loop.exec();
    const double totalMs = double(clock.nsecsElapsed() - startNs) / 1e6;
    for (auto& w : writers)
        w.join();
    timer.stop();

    const double writes = double(Writers) * TextsPerWriter;
    Figure("term.flood", totalMs, "ms");
    Figure("term.flood_last_lines_ok", checked && linesOk ? 1 : 0, "bool");
    Figure("term.flood_updates_per_write", double(view.UpdateCount()) / writes * 100.0, "%");
    Figure("term.flood_worst_timer_lateness", double(worstLateNs) / 1e6, "ms");
}

}  // namespace sorvik::bench
