// libFuzzer target: what the command line reads from outside: its
// arguments, the file of numbers of --to-file and the time of --since.
// The input is the arguments separated by NUL bytes (one after the last
// does no harm), then three NUL bytes and the content of the file (every
// --to-file reads it). Our usage
// errors are the expected outcome. Findings besides a crash: a number read
// from the file that breaks what the reader promises (not empty, no
// control character, at most MaxRecipientLength bytes), or that the outbox
// would refuse, so that a queue takes what is never sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "OutboxRowCheck.h"
#include "cli/CliArgs.h"
#include "cli/CliRecipients.h"
#include "service/SmsInput.h"
#include "settings/HistoryText.h"

namespace sorvik::fuzz {
namespace {

void CheckNumbers(const std::vector<std::string>& aNumbers)
{
    for (const std::string& number : aNumbers) {
        if (number.empty() || number.size() > MaxNumberLength || number.front() == '#')
            Finding("the file of numbers gave \"" + number + "\"");
        for (const unsigned char c : number)
            if (c < 0x20 || c == 0x7f)
                Finding("the file of numbers gave one with control character " + std::to_string(c));
        TOutboxMessage row;
        row.To = number;
        row.Body = "x";
        if (const std::string fault = CheckOutboxRow(row); !fault.empty())
            Finding("the file of numbers gave \"" + number + "\", which the outbox refuses: " + fault);
    }
}

void Parse(std::string_view aInput)
{
    std::string_view args = aInput;
    std::string_view fileText;
    if (const std::size_t end = aInput.find(std::string_view("\0\0\0", 3)); end != std::string_view::npos) {
        args = aInput.substr(0, end);
        fileText = aInput.substr(end + 3);
    }
    std::vector<std::string> argv{"sorvik-cli"};
    while (!args.empty())
        argv.emplace_back(TakeUntil(args, '\0'));

    TStoreTime time{};
    for (std::size_t i = 1; i < argv.size(); ++i)
        ParseHistoryTime(argv[i], time);

    const std::string file = FuzzDir() / "numbers.txt";
    WriteWholeFile(file, fileText);
    try {
        CheckNumbers(cli::ParseRecipientLines(fileText, file));
    } catch (const cli::ECliUsage&) {
    }

    cli::TCliArgs parsed;
    try {
        parsed = cli::ParseCliArgs(argv);
    } catch (const cli::ECliUsage&) {
        return;
    }
    if (!parsed.Since.empty() && !ParseHistoryTime(parsed.Since, time))
        Finding("the parser took --since " + parsed.Since + ", which the history does not read");
    cli::CliHelp(parsed.Command);
    for (std::string& toFile : parsed.ToFiles)
        toFile = file;
    try {
        cli::Recipients(parsed);
    } catch (const cli::ECliUsage&) {
    }
}

}  // namespace
}  // namespace sorvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    sorvik::fuzz::Parse(std::string_view(reinterpret_cast<const char*>(aData), aSize));
    return 0;
}
