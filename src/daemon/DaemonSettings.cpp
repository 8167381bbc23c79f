/*
 * Reads and checks the service's settings, so that a bad value stops the start and not the work
 * later. ReadDaemonSettings goes through the keys in turn, with helpers for numbers, times,
 * commands, URLs and the token file; the first value refused raises EDaemonSettingsError with its
 * key and text. Some checks need earlier results: a URL is weighed against the command already
 * split for the same items. SplitCommand, ParseListen and Backoff keep no state and can be called
 * on their own.
 */
#include "daemon/DaemonSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "connect/TextHelpers.h"
#include "daemon/CallbackAllow.h"
#include "settings/AuxProj.h"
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
    const std::string text = aIni.ReadText(ini::SectionClient, aKey, "");
    if (text.empty())
        return aDefault;
    std::istringstream in(text);
    // The classic locale makes the point the decimal mark, whatever locale the process runs in.
    in.imbue(std::locale::classic());
    double value = 0;
    char rest = 0;
    // The second read looks for anything left over: "5s" gives 5 and then finds the "s", so it is
    // refused, while blanks at the end pass. The finite test is needed because a NaN fails both
    // range comparisons and would slip through.
    if (!(in >> value) || (in >> rest) || !std::isfinite(value) || value < aMin || value > aMax) {
        std::ostringstream range;
        range.imbue(std::locale::classic());
        range << "not a number from " << aMin << " to " << aMax;
        Bad(aKey, text, range.str());
    }
    return value;
}

// Rounded to whole milliseconds: 2.5 gives 2500, and 0.0004 gives 0.
std::chrono::milliseconds Seconds(TIniFile& aIni, const char* aKey, double aDefault, double aMin, double aMax)
{
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(Decimal(aIni, aKey, aDefault, aMin, aMax) * 1000)));
}

// The token is the first line, blanks around it cut. Read without
// blocking and only from a regular file: a FIFO or a device named here
// would hang the start or hand out whatever it yields.
std::string ReadTokenFile(const std::string& aFile)
{
    struct stat st {};
    if (::stat(aFile.c_str(), &st) != 0)
        Bad(keys::ApiTokenFile, aFile, std::string("cannot be read: ") + std::strerror(errno));
    // Tested before the open, so that a FIFO or a device found here is not opened at all.
    if (!S_ISREG(st.st_mode))
        Bad(keys::ApiTokenFile, aFile, "is not a regular file");
    const int fd = ::open(aFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        Bad(keys::ApiTokenFile, aFile, std::string("cannot be read: ") + std::strerror(errno));
    // One byte more than the limit, so that a longer file shows: 4096 bytes pass, while a larger
    // file fills all 4097 and is refused below.
    std::string text(kMaxTokenFile + 1, '\0');
    std::size_t got = 0;
    // Asked again of the open descriptor, as the name may have come to mean another file since the
    // first test.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (regular && got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A signal interrupted the read before it got any data; it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before the close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            Bad(keys::ApiTokenFile, aFile, std::string("cannot be read: ") + std::strerror(error));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!regular)
        Bad(keys::ApiTokenFile, aFile, "is not a regular file");
    text.resize(got);
    if (text.size() > kMaxTokenFile)
        Bad(keys::ApiTokenFile, aFile, "is longer than a token file can be");
    std::string token = text.substr(0, text.find_first_of("\r\n"));
    const std::size_t first = token.find_first_not_of(" \t");
    // For "  ab " the first character kept is at 2 and the last at 3, so 3 + 1 - 2 = 2 characters
    // are taken. A line of blanks only gives an empty token, refused next.
    token = first == std::string::npos ? std::string() : token.substr(first, token.find_last_not_of(" \t") + 1 - first);
    if (token.empty())
        Bad(keys::ApiTokenFile, aFile, "holds no token on its first line");
    return token;
}

// Why aPath cannot be run as a program; empty when it can.
std::string NotAProgram(const std::string& aPath)
{
    struct stat st {};
    if (::stat(aPath.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // AT_EACCESS asks for the effective user, whose rights count when a program is executed; the
    // plain check would ask for the real one.
    if (::faccessat(AT_FDCWD, aPath.c_str(), X_OK, AT_EACCESS) != 0)
        return std::string("not executable by this user: ") + std::strerror(errno);
    return {};
}

// The program of a command must be there to run, where execvp would find
// it: a word with a slash as it is, a bare name in PATH.
void CheckProgram(const std::vector<std::string>& aCommand, const char* aKey, const std::string& aLine)
{
    // No command is set, so there is nothing to look for.
    if (aCommand.empty())
        return;
    const std::string& word = aCommand[0];
    if (word.find('/') != std::string::npos) {
        const std::string why = NotAProgram(word);
        if (!why.empty())
            Bad(aKey, aLine, "\"" + word + "\" is not a program this service can run: " + why);
        return;
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry in PATH, as in ":/bin", stands for the current directory. A file that
        // cannot be run does not end the search; a later directory may hold one that can.
        if (NotAProgram((dir.empty() ? std::string(".") : dir) + "/" + word).empty())
            return;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    Bad(aKey, aLine, "\"" + word + "\" is no executable program in PATH (" + dirs + ")");
}

// A URL to post to, or empty; a program for the same items besides is refused.
std::string PostUrl(TIniFile& aIni, const char* aKey, const char* aProgramKey, bool aProgram)
{
    const std::string url = aIni.ReadText(ini::SectionClient, aKey, "");
    if (url.empty())
        return url;
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        Bad(aKey, url, "not an http:// or https:// address");
    // Asked only once a URL is set, so a program alone raises nothing.
    if (aProgram)
        Bad(aKey, url,
            std::string("set together with ") + aProgramKey + ": an item goes to a program or to a URL, not to both; " +
                "remove one of them");
    return url;
}

}  // namespace

// Splits at blanks and tabs, with quotes and backslashes but no expansion of variables or
// patterns. Quotes do not end a word: a"b c"d is the one word "ab cd". inWord remembers that a
// word has begun even if it is still empty, so "" in the line gives an empty argument.
std::vector<std::string> SplitCommand(const std::string& aLine, const std::string& aKey)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < aLine.size(); ++i) {
        const char c = aLine[i];
        // Comes before the backslash test, because inside single quotes a backslash is an ordinary
        // character.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        // The next character is taken as it is, inside double quotes too, where "\n" gives the
        // letter n. A backslash at the very end of the line has nothing to protect and stays in
        // the word.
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

// aAddress and aPort are written only when the whole value has passed, so a refused value leaves
// them alone.
void ParseListen(const std::string& aValue, std::string& aAddress, unsigned& aPort)
{
    std::string host, port;
    if (!aValue.empty() && aValue[0] == '[') {
        const std::size_t close = aValue.find(']');
        if (close == std::string::npos || close + 1 >= aValue.size() || aValue[close + 1] != ':')
            Bad(keys::ApiListen, aValue, "not ADDRESS:PORT");
        // For "[::1]:8080" the bracket closes at 4: the host is the 3 characters from 1, "::1",
        // and the port begins at 6.
        host = aValue.substr(1, close - 1);
        port = aValue.substr(close + 2);
    } else {
        const std::size_t colon = aValue.rfind(':');
        // The first and the last colon must be the same one, so a bare "::1" is refused rather
        // than split at a guess.
        if (colon == std::string::npos || aValue.find(':') != colon)
            Bad(keys::ApiListen, aValue, "not ADDRESS:PORT (an IPv6 address goes in brackets)");
        host = aValue.substr(0, colon);
        port = aValue.substr(colon + 1);
    }
    // At most five digits get through, so stoul cannot overflow; 99999 is left to the range test
    // below. Port 0 is accepted.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        Bad(keys::ApiListen, aValue, "not ADDRESS:PORT");
    const unsigned long number = std::stoul(port);
    if (number > 65535)
        Bad(keys::ApiListen, aValue, "the port is not from 0 to 65535");
    aAddress = host;
    aPort = static_cast<unsigned>(number);
}

// Doubles the delay for each attempt after the first: from 5 s, attempts 1, 2 and 3 wait 5, 10 and
// 20 s. Doubling stops once MaxBackoff is reached, which keeps a high attempt number from
// overflowing, and the result is cut to that limit. A delay of zero stays zero.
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
    // Counts are read as decimals and then tested, so "2.5" is refused and not cut to 2. The other
    // counts below are treated alike.
    if (retries != std::floor(retries))
        Bad(keys::OutboxRetries, aIni.ReadText(ini::SectionClient, keys::OutboxRetries, ""), "not a whole number");
    s.OutboxRetries = static_cast<int>(retries);
    s.OutboxRetryDelay = Seconds(aIni, keys::OutboxRetryDelay, 10, 0, 86400);
    const double sessions = Decimal(aIni, keys::OutboxSessions, s.OutboxSessions, 1, 64);
    if (sessions != std::floor(sessions))
        Bad(keys::OutboxSessions, aIni.ReadText(ini::SectionClient, keys::OutboxSessions, ""), "not a whole number");
    s.OutboxSessions = static_cast<int>(sessions);
    s.MaxParts = ReadMaxParts(aIni);
    const std::string onReceive = aIni.ReadText(ini::SectionClient, keys::RunOnReceive, "");
    const std::string onReport = aIni.ReadText(ini::SectionClient, keys::RunOnReport, "");
    s.RunOnReceive = SplitCommand(onReceive, keys::RunOnReceive);
    s.RunOnReport = SplitCommand(onReport, keys::RunOnReport);
    // Checked now, so that a missing program ends the start instead of failing at the first item.
    // The unsplit line is passed for the message.
    CheckProgram(s.RunOnReceive, keys::RunOnReceive, onReceive);
    CheckProgram(s.RunOnReport, keys::RunOnReport, onReport);
    s.RunTimeout = Seconds(aIni, keys::RunTimeout, 60, 0.1, 86400);
    s.RunRetryDelay = Seconds(aIni, keys::RunRetryDelay, 5, 0, 86400);
    // Needs RunOnReceive already split, since a command that is not empty rules the URL out.
    s.PostOnReceive = PostUrl(aIni, keys::PostOnReceive, keys::RunOnReceive, !s.RunOnReceive.empty());
    s.PostOnReport = PostUrl(aIni, keys::PostOnReport, keys::RunOnReport, !s.RunOnReport.empty());
    s.PostTimeout = Seconds(aIni, keys::PostTimeout, 10, 0.1, 3600);
    s.PostRetryDelay = Seconds(aIni, keys::PostRetryDelay, 5, 0, 86400);
    // One post at a time keeps the order of the items; more post at once
    // where the order does not matter, each on a connection of its own.
    const double inFlight = Decimal(aIni, keys::PostInFlight, 1, 1, 64);
    if (inFlight != std::floor(inFlight))
        Bad(keys::PostInFlight, aIni.ReadText(ini::SectionClient, keys::PostInFlight, ""), "not a whole number");
    s.PostInFlight = static_cast<int>(inFlight);
    s.CallbackSecret = aIni.ReadText(ini::SectionClient, keys::CallbackSecret, "");
    s.CallbackAllow = aIni.ReadText(ini::SectionClient, keys::CallbackAllow, "");
    TCallbackAllow::Parse(s.CallbackAllow);
    const double attempts = Decimal(aIni, keys::CallbackAttempts, s.CallbackAttempts, 1, 1000);
    if (attempts != std::floor(attempts))
        Bad(keys::CallbackAttempts, aIni.ReadText(ini::SectionClient, keys::CallbackAttempts, ""),
            "not a whole number");
    s.CallbackAttempts = static_cast<int>(attempts);
    const std::string listen = aIni.ReadText(ini::SectionClient, keys::ApiListen, "");
    // Without ApiListen the address is not set here; the daemon makes the HTTP interface only when
    // it is not empty.
    if (!listen.empty())
        ParseListen(listen, s.ApiAddress, s.ApiPort);
    s.ApiToken = aIni.ReadText(ini::SectionClient, keys::ApiToken, "");
    const std::string tokenFile = aIni.ReadText(ini::SectionClient, keys::ApiTokenFile, "");
    // A token in the settings goes first: the file is read only when ApiToken is empty.
    if (s.ApiToken.empty() && !tokenFile.empty())
        s.ApiToken = ReadTokenFile(tokenFile);
    return s;
}

}  // namespace sorvik::daemon
