// codec-bench NAME COUNT: runs one codec figure (or its floor) exactly COUNT
// times, for counting instructions per operation under callgrind.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CodecCases.h"

int main(int argc, char** argv)
{
    auto cases = sorvik::bench::MakeCodecCases();
    if (argc != 3) {
        std::fprintf(stderr, "usage: codec-bench NAME COUNT\nnames:\n");
        for (const auto& c : cases)
            std::fprintf(stderr, "  %s\n", c.Name.c_str());
        return 2;
    }
    std::string name = argv[1];
    if (name.rfind("codec.", 0) != 0)
        name = "codec." + name;
    long count = std::strtol(argv[2], nullptr, 10);
    for (const auto& c : cases) {
        if (c.Name != name)
            continue;
        for (long i = 0; i < count; ++i)
            c.Run();
        return 0;
    }
    std::fprintf(stderr, "codec-bench: unknown figure '%s'\n", argv[1]);
    return 2;
}
