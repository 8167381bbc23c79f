// log.file_autoopen against a plain open/append/close loop of the same
// bytes, and log.rotation with its check that the kept history is intact.
//
// The machine is shared, so the bar figures are the CPU time of the running
// thread (user and system, which holds the file system calls) and not the
// wall clock, which mostly measures waiting for a processor; the wall-clock
// ratio is printed beside them.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "BenchLog.h"
#include "connect/ConnectHelpers.h"
#include "connect/FileLogger.h"

namespace sorvik::bench {

namespace {

namespace fs = std::filesystem;

constexpr int Calls = 100000;
constexpr int Blocks = 20;
constexpr int PerBlock = Calls / Blocks;

struct TTimes {
    double Cpu = 0;   // seconds of this thread's CPU time
    double Wall = 0;  // seconds of the steady clock
};

double ThreadCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

template <class Work>
TTimes Measure(Work aWork)
{
    const double cpu = ThreadCpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    aWork();
    return {ThreadCpuSeconds() - cpu, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count()};
}

std::string Text(int aIndex)
{
    return "Message 4711 received from +49170" + std::to_string(1000000 + aIndex) + ": status delivered";
}

std::string ReadFile(const fs::path& aPath)
{
    std::ifstream in(aPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<TFileLogger> MainLogger(const fs::path& aFile, std::int32_t aMaxSize, std::uint16_t aRotate,
                                        int& aErrors)
{
    auto logger = std::make_unique<TFileLogger>();
    logger->SetLogFlags(MainLogFlags);
    logger->SetMaxLineLength(0);
    logger->SetAutoOpen(true);
    logger->SetMaxFileSize(aMaxSize);
    logger->SetRotateCount(aRotate);
    logger->SetLogFile(aFile.string());
    logger->OnException = [&aErrors](TLogger*, const std::exception&) { ++aErrors; };
    return logger;
}

// The pieces one Log call each wrote: the main format ends every text with
// CR LF (the very first text is preceded by one more).
std::vector<std::string> SplitCalls(const std::string& aOutput)
{
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    std::size_t from = 2;
    while (begin < aOutput.size()) {
        const std::size_t end = aOutput.find("\r\n", from);
        if (end == std::string::npos)
            break;
        pieces.push_back(aOutput.substr(begin, end + 2 - begin));
        begin = end + 2;
        from = begin;
    }
    return pieces;
}

// aLock adds the one system call that keeps a second writer out, to tell
// the cost of the lock from the cost of the logger.
void WriteFloor(const fs::path& aFile, const std::vector<std::string>& aPieces, bool aLock)
{
    for (const std::string& piece : aPieces) {
        const int fd = ::open(aFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        if (aLock)
            ::flock(fd, LOCK_EX | LOCK_NB);
        if (::write(fd, piece.data(), piece.size()) < 0) {
        }
        ::close(fd);
    }
}

// The live file and its history, oldest first, must hold consecutive texts
// that end with the last one.
int CheckRotation(const fs::path& aDir, int aRotateCount, int& aKeptTexts)
{
    std::string all;
    for (int n = aRotateCount; n >= 1; --n)
        all += ReadFile(aDir / ("rot.log." + std::to_string(n)));
    all += ReadFile(aDir / "rot.log");
    int errors = 0;
    int expected = -1;
    aKeptTexts = 0;
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t end = all.find("\r\n", pos);
        if (end == std::string::npos) {
            ++errors;
            break;
        }
        const std::string line = all.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
            continue;  // the break before the very first text
        const std::size_t close = line.find(')');
        const std::size_t from = line.find("+49170");
        if (close == std::string::npos || from == std::string::npos || from + 13 > line.size()) {
            ++errors;
            continue;
        }
        const int index = std::atoi(line.substr(from + 6, 7).c_str()) - 1000000;
        if ((expected >= 0 && index != expected) || line.substr(close + 1) != Text(index))
            ++errors;
        expected = index + 1;
        ++aKeptTexts;
    }
    if (expected != Calls)
        ++errors;
    return errors;
}

}  // namespace

void RunFileLogBench()
{
    SetShortDateFormat("dd.mm.yyyy");
    std::string templ = (fs::temp_directory_path() / "bench-log-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        return;
    const fs::path dir = templ;
    std::vector<std::string> texts;
    for (int i = 0; i < Calls; ++i)
        texts.push_back(Text(i));

    // The logger and the floors run in alternating blocks, so that load from
    // other processes falls on all of them alike; figures are medians.
    int errors = 0;
    std::vector<TTimes> logger, floor, locked;
    {
        auto log = MainLogger(dir / "auto.log", 0, 0, errors);
        std::size_t done = 0;
        for (int block = 0; block < Blocks; ++block) {
            logger.push_back(Measure([&] {
                for (int i = block * PerBlock; i < (block + 1) * PerBlock; ++i)
                    log->Log("", 1, texts[static_cast<std::size_t>(i)]);
            }));
            const std::string written = ReadFile(dir / "auto.log");
            const std::vector<std::string> pieces = SplitCalls(written.substr(done));
            done = written.size();
            if (static_cast<int>(pieces.size()) != PerBlock)
                ++errors;
            floor.push_back(Measure([&] { WriteFloor(dir / "floor.log", pieces, false); }));
            locked.push_back(Measure([&] { WriteFloor(dir / "locked.log", pieces, true); }));
        }
    }
    if (ReadFile(dir / "floor.log") != ReadFile(dir / "auto.log"))
        ++errors;

    auto perCall = [](const std::vector<TTimes>& aTimes, double TTimes::*aField) {
        std::vector<double> v;
        for (const TTimes& t : aTimes)
            v.push_back(t.*aField * 1e6 / PerBlock);
        return SpreadOf(v);
    };
    auto ratio = [](const std::vector<TTimes>& a, const std::vector<TTimes>& b, double TTimes::*aField) {
        std::vector<double> v;
        for (std::size_t i = 0; i < a.size(); ++i)
            v.push_back(a[i].*aField / b[i].*aField);
        return SpreadOf(v);
    };
    FigureSpread("log.file_autoopen", perCall(logger, &TTimes::Cpu), "us/call");
    FigureSpread("log.file_autoopen_floor", perCall(floor, &TTimes::Cpu), "us/call");
    FigureSpread("log.file_autoopen_ratio", ratio(logger, floor, &TTimes::Cpu), "x");
    FigureSpread("log.file_autoopen_floor_locked", perCall(locked, &TTimes::Cpu), "us/call");
    FigureSpread("log.file_autoopen_ratio_locked", ratio(logger, locked, &TTimes::Cpu), "x");
    Figure("log.file_autoopen_wall", perCall(logger, &TTimes::Wall).Median, "us/call");
    Figure("log.file_autoopen_floor_wall", perCall(floor, &TTimes::Wall).Median, "us/call");
    Figure("log.file_autoopen_ratio_wall", ratio(logger, floor, &TTimes::Wall).Median, "x");
    Figure("log.file_autoopen_errors", errors, "count");

    constexpr int RotateCount = 5;
    int rotationErrors = 0;
    std::vector<TTimes> rotation;
    {
        auto log = MainLogger(dir / "rot.log", 64 * 1024, RotateCount, rotationErrors);
        for (int block = 0; block < Blocks; ++block)
            rotation.push_back(Measure([&] {
                for (int i = block * PerBlock; i < (block + 1) * PerBlock; ++i)
                    log->Log("", 1, texts[static_cast<std::size_t>(i)]);
            }));
    }
    int kept = 0;
    rotationErrors += CheckRotation(dir, RotateCount, kept);
    Figure("log.rotation", perCall(rotation, &TTimes::Cpu).Median, "us/call");
    Figure("log.rotation_ratio", ratio(rotation, floor, &TTimes::Cpu).Median, "x");
    Figure("log.rotation_kept_texts", kept, "count");
    Figure("log.rotation_errors", rotationErrors, "count");

    fs::remove_all(dir);
}

}  // namespace sorvik::bench
