// Times each codec figure beside its floor in the same run and prints
// "name: value unit" lines, the ratios, and the memory of a long decode loop.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "../BenchSupport.h"
#include "CodecCases.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace {

using Clock = std::chrono::steady_clock;

// Operations a round of aCase needs to last about 0.2 s.
std::size_t RoundCount(const sorvik::bench::TCodecCase& aCase)
{
    std::size_t count = 64;
    for (;;) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i)
            aCase.Run();
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed > 0.05)
            break;
        count *= 2;
    }
    return std::max<std::size_t>(count * 4, 1);
}

double RoundNs(const sorvik::bench::TCodecCase& aCase, std::size_t aCount)
{
    auto start = Clock::now();
    for (std::size_t i = 0; i < aCount; ++i)
        aCase.Run();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(aCount);
}

long ResidentKB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool skipMemory = argc > 1 && std::string(argv[1]) == "--no-memory";
    auto cases = sorvik::bench::MakeCodecCases();
    // Each figure and its floor take their rounds in turn. The figures are
    // the best round of each, the least disturbed; the ratio is the median
    // of the ratios of adjacent rounds, with their range.
    constexpr int kRounds = 5;
    std::map<std::string, const sorvik::bench::TCodecCase*> byName;
    for (const auto& c : cases)
        byName[c.Name] = &c;
    for (const auto& c : cases) {
        const auto floor = byName.find(c.Name + "_floor");
        if (floor == byName.end())
            continue;
        const std::size_t count = RoundCount(c);
        const std::size_t floorCount = RoundCount(*floor->second);
        const sorvik::bench::TAlternation run = sorvik::bench::Alternate(
            kRounds, [&] { return RoundNs(c, count); }, [&] { return RoundNs(*floor->second, floorCount); });
        std::printf("%s: %.0f ns/op\n", c.Name.c_str(), *std::min_element(run.A.begin(), run.A.end()));
        std::printf("%s: %.0f ns/op\n", floor->first.c_str(), *std::min_element(run.B.begin(), run.B.end()));
        sorvik::bench::FigureSpread(c.Name + "_ratio", sorvik::bench::SpreadOf(run.Ratios), "x");
    }
    if (skipMemory)
        return 0;

    // A long decode loop must not grow: compare the resident size after the
    // first thousand decodes with the size and the peak at the end.
    std::string answer = sorvik::bench::ReceiveTextSmsAnswer();
    const sorvik::TPortTypeInfo& port = sorvik::PPGwInfo();
    long afterThousand = 0;
    for (long i = 1; i <= 1000000; ++i) {
        sorvik::TSoapValue v = sorvik::ReadResponse(answer, port, "receive");
        if (i == 1000)
            afterThousand = ResidentKB();
    }
    long atEnd = ResidentKB();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("codec.decode_loop_rss_after_1000: %ld kB\n", afterThousand);
    std::printf("codec.decode_loop_rss_after_1000000: %ld kB\n", atEnd);
    std::printf("codec.decode_loop_rss_growth: %ld kB\n", atEnd - afterThousand);
    std::printf("codec.decode_loop_peak_rss: %ld kB\n", long(usage.ru_maxrss));
    return 0;
}
