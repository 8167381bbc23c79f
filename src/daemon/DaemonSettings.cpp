/*
 * Reads the service's settings from the client section into a TDaemonSettings and checks them on
 * the way. ReadDaemonSettings calls the helpers for numbers, command lines, the listen address and
 * the token file. A value that does not pass goes through Bad, which raises, so the caller gets a
 * complete set or none.
 */
#include "daemon/DaemonSettings.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

#include "connect/TextHelpers.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"

namespace sorvik::daemon {

namespace {

constexpr std::size_t kMaxTokenFile = 4096;

[[noreturn]] void Bad(const std::string& aKey, const std::string& aValue, const std::string& aWhat)
{
    throw EDaemonSettingsError(aKey + "=" + aValue + ": " + aWhat);
}

// A decimal number of seconds (or per second) from aMin to aMax; aDefault when missing.
double Decimal(TIniFile& aIni, const char* aKey, double aDefault, double aMin, double aMax)
{
    // The default is returned without a range check; only a value from the file is tested.
    const std::string text = aIni.ReadText(ini::SectionClient, aKey, "");
    if (text.empty())
        return aDefault;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    char rest = 0;
    // Reading one more character finds trailing text: "5s" is refused, while blanks after the
    // number are skipped. The classic locale makes "1.5" read the same everywhere.
    if (!(in >> value) || (in >> rest) || !std::isfinite(value) || value < aMin || value > aMax) {
        std::ostringstream range;
        range.imbue(std::locale::classic());
        range << "not a number from " << aMin << " to " << aMax;
        Bad(aKey, text, range.str());
    }
    return value;
}

// Rounded to whole milliseconds: 0.1 gives 100, 2.5 gives 2500.
std::chrono::milliseconds Seconds(TIniFile& aIni, const char* aKey, double aDefault, double aMin, double aMax)
{
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(Decimal(aIni, aKey, aDefault, aMin, aMax) * 1000)));
}

std::string ReadTokenFile(const std::string& aFile)
{
    std::ifstream in(aFile, std::ios::binary);
    if (!in)
        Bad(keys::ApiTokenFile, aFile, "cannot be read");
    // One byte more than allowed is asked for, so that a file that is too long shows: 4096 bytes
    // pass, 4097 do not. The limit counts the whole file, not just its first line.
    std::string text(kMaxTokenFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxTokenFile)
        Bad(keys::ApiTokenFile, aFile, "is longer than a token file can be");
    const std::size_t end = text.find_first_of("\r\n");
    // Without a line end, end is npos and the whole text is returned.
    return text.substr(0, end);
}

}  // namespace

// Goes through the line once with two states, the open quote and inWord. The line mail "a b"c ''
// gives three words: mail, a bc and an empty one.
std::vector<std::string> SplitCommand(const std::string& aLine, const std::string& aKey)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < aLine.size(); ++i) {
        const char c = aLine[i];
        // Tested before the backslash, which is therefore a plain character inside single quotes.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        // A backslash at the very end has nothing to take and is kept as a character.
        if (c == '\\' && i + 1 < aLine.size()) {
            word += aLine[++i];
            inWord = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // Set by the quote itself, so that "" counts as a word though it adds no character.
            inWord = true;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::exchange(word, std::string()));
            inWord = false;
            continue;
        }
        word += c;
        inWord = true;
    }
    if (quote)
        Bad(aKey, aLine, std::string("a quote ") + quote + " is not closed");
    if (inWord)
        words.push_back(word);
    return words;
}

void ParseListen(const std::string& aValue, std::string& aAddress, unsigned& aPort)
{
    std::string host, port;
    if (!aValue.empty() && aValue[0] == '[') {
        // For "[::1]:8099" close is 4: the host is the three characters from 1, "::1", and the
        // port starts at 6.
        const std::size_t close = aValue.find(']');
        if (close == std::string::npos || close + 1 >= aValue.size() || aValue[close + 1] != ':')
            Bad(keys::ApiListen, aValue, "not ADDRESS:PORT");
        host = aValue.substr(1, close - 1);
        port = aValue.substr(close + 2);
    } else {
        const std::size_t colon = aValue.rfind(':');
        // First and last colon must be the same one, so a bare "::1:8099" is refused instead of
        // being split at a guess.
        if (colon == std::string::npos || aValue.find(':') != colon)
            Bad(keys::ApiListen, aValue, "not ADDRESS:PORT (an IPv6 address goes in brackets)");
        host = aValue.substr(0, colon);
        port = aValue.substr(colon + 1);
    }
    // At most five digits, so stoul can neither fail nor overflow; 99999 gets through to the range
    // test below.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        Bad(keys::ApiListen, aValue, "not ADDRESS:PORT");
    const unsigned long number = std::stoul(port);
    if (number > 65535)
        Bad(keys::ApiListen, aValue, "the port is not from 0 to 65535");
    // The results are written only after every check has passed. The host is not checked for being
    // an address.
    aAddress = host;
    aPort = static_cast<unsigned>(number);
}

// With 10 s first, attempts 1, 2 and 3 give 10, 20 and 40 s, attempt 7 gives 640 s, and attempt 8
// would give 1280 s and is cut to 900. The loop stops at the limit, so a high attempt number
// cannot overflow. A first wait of 0 stays 0.
std::chrono::milliseconds Backoff(std::chrono::milliseconds aFirst, int aAttempt)
{
    std::chrono::milliseconds wait = aFirst;
    for (int i = 1; i < aAttempt && wait < MaxBackoff; ++i)
        wait *= 2;
    return std::min(wait, MaxBackoff);
}

TDaemonSettings ReadDaemonSettings(TIniFile& aIni)
{
    TDaemonSettings s;
    s.OutboxRate = Decimal(aIni, keys::OutboxRate, 0, 0, 100000);
    const double retries = Decimal(aIni, keys::OutboxRetries, s.OutboxRetries, 0, 1000);
    // Decimal accepts fractions, so 2.5 retries has to be refused here.
    if (retries != std::floor(retries))
        Bad(keys::OutboxRetries, aIni.ReadText(ini::SectionClient, keys::OutboxRetries, ""), "not a whole number");
    s.OutboxRetries = static_cast<int>(retries);
    s.OutboxRetryDelay = Seconds(aIni, keys::OutboxRetryDelay, 10, 0, 86400);
    s.RunOnReceive = SplitCommand(aIni.ReadText(ini::SectionClient, keys::RunOnReceive, ""), keys::RunOnReceive);
    s.RunOnReport = SplitCommand(aIni.ReadText(ini::SectionClient, keys::RunOnReport, ""), keys::RunOnReport);
    s.RunTimeout = Seconds(aIni, keys::RunTimeout, 60, 0.1, 86400);
    s.RunRetryDelay = Seconds(aIni, keys::RunRetryDelay, 5, 0, 86400);
    const std::string listen = aIni.ReadText(ini::SectionClient, keys::ApiListen, "");
    // An empty value leaves ApiAddress empty, which the daemon takes as no HTTP interface.
    if (!listen.empty())
        ParseListen(listen, s.ApiAddress, s.ApiPort);
    s.ApiToken = aIni.ReadText(ini::SectionClient, keys::ApiToken, "");
    const std::string tokenFile = aIni.ReadText(ini::SectionClient, keys::ApiTokenFile, "");
    // ApiToken wins: when it is set, the token file is not even opened.
    if (s.ApiToken.empty() && !tokenFile.empty())
        s.ApiToken = ReadTokenFile(tokenFile);
    return s;
}

}  // namespace sorvik::daemon
