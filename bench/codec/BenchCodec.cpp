// Times each codec figure beside its floor in the same run and prints
// "name: value unit" lines, the ratios, and the memory of a long decode loop.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "CodecCases.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of several rounds of about 0.2 s each: the least disturbed figure.
double NsPerOp(const sorvik::bench::TCodecCase& aCase)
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
    count = std::max<std::size_t>(count * 4, 1);
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i)
            aCase.Run();
        double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(count);
        best = std::min(best, ns);
    }
    return best;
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
    std::map<std::string, double> figures;
    for (const auto& c : cases) {
        double ns = NsPerOp(c);
        figures[c.Name] = ns;
        std::printf("%s: %.0f ns/op\n", c.Name.c_str(), ns);
        std::fflush(stdout);
    }
    for (const char* name : {"codec.encode_send_textsms", "codec.decode_response", "codec.decode_receive_textsms",
                             "codec.decode_receive_binarysms"}) {
        double ratio = figures[name] / figures[std::string(name) + "_floor"];
        std::printf("%s_ratio: %.2f x\n", name, ratio);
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
