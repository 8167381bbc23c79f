// What sorvik-cli prints of texts from outside, whatever they hold; the
// exit code of a bad local setting; a number file with a byte-order mark;
// check against a peer that drips its TLS handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CliArgs.h"
#include "CliCheck.h"
#include "CliFixture.h"
#include "CliOutput.h"
#include "CliRecipients.h"
#include "connect/TextHelpers.h"
#include "service/VelmoraWSPort.h"
#include "settings/HistoryText.h"
#include "settings/MessageLines.h"

using namespace sorvik;
using namespace sorvik::cli;
using ::testing::HasSubstr;

namespace {

TEST(PrintableText, EveryCharacterThatCouldHideOrBreakALineIsEscaped)
{
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain", "Hello, 1234", "Hello, 1234"},
        {"other scripts pass", "Grüße, Привет, 你好, \xF0\x9F\x98\x80", "Grüße, Привет, 你好, \xF0\x9F\x98\x80"},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"escape", "\x1b[2J", "\\x1B[2J"},
        {"nul", std::string("a\0b", 3), "a\\x00b"},
        {"del", "a\x7f", "a\\x7F"},
        {"C1 next line",
         "a\xC2\x85"
         "b",
         "a\\u0085b"},
        {"C1 control sequence introducer",
         "\xC2\x9B"
         "2J",
         "\\u009B2J"},
        {"lone 8-bit CSI",
         "\x9B"
         "2J",
         "\\x9B2J"},
        {"truncated sequence", "a\xE2\x82", "a\\xE2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"right-to-left override",
         "abc\xE2\x80\xAE"
         "def",
         "abc\\u202Edef"},
        {"right-to-left isolate", "\xE2\x81\xA7x\xE2\x81\xA9", "\\u2067x\\u2069"},
        {"left-to-right mark", "\xE2\x80\x8E", "\\u200E"},
        {"arabic letter mark", "\xD8\x9C", "\\u061C"},
        {"zero-width space",
         "a\xE2\x80\x8B"
         "b",
         "a\\u200Bb"},
        {"zero-width joiner", "\xE2\x80\x8D", "\\u200D"},
        {"word joiner", "\xE2\x81\xA0", "\\u2060"},
        {"byte-order mark", "\xEF\xBB\xBFx", "\\uFEFFx"},
        {"soft hyphen",
         "a\xC2\xAD"
         "b",
         "a\\u00ADb"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         "a\\u2028b"},
        {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
        {"hangul filler", "\xE3\x85\xA4", "\\u3164"},
        {"tag character", "\xF3\xA0\x80\x81", "\\U000E0001"},
    };
    for (const Case& c : cases) {
        // A backslash in the input is not escaped itself. A text that really holds a backslash and
        // an n therefore prints just like one with a line feed.
        EXPECT_EQ(PrintableText(c.text), c.printed) << c.name;
        // Escaping what is escaped changes nothing.
        EXPECT_EQ(PrintableText(c.printed), c.printed) << c.name;
    }
    // history's cells use the same rule.
    EXPECT_EQ(OneLine("x\xE2\x80\xAE\n"), "x\\u202E\\n");
}

// Each field of a message or report can come from outside, so the id and the numbers are tested as
// well as the text. ReceivedLine and StatusLine are checked separately, as each puts its own line
// together.
TEST(PrintableText, AReceivedLineIsOneLineWhateverItsFieldsHold)
{
    TextSms sms;
    // If the carriage return got through, a terminal would go back to the start of the line and
    // show the forged part in place of the real id.
    sms.msgID = "real-id\rReceived: Id:\"forged\"";
    sms.fromNumber =
        "4917\xE2\x80\xAE"
        "0001";
    sms.toNumber = "CLI\n";
    sms.text = "hi\nReceived: Id:\"fake\" OA:\"1\"\xC2\x85";
    const std::string line = ReceivedLine(sms, std::chrono::system_clock::now());
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Received: Id:\"real-id\\rReceived:", 0), 0u) << line;
    EXPECT_THAT(line, HasSubstr("OA:\"4917\\u202E0001\" DA:\"CLI\\n\""));
    // Quotation marks inside the text stay as they are; only the line feed and the C1 character
    // are replaced.
    EXPECT_THAT(line, HasSubstr("\"hi\\nReceived: Id:\"fake\" OA:\"1\"\\u0085\""));

    Response report;
    report.code = "ISUC\rDELIVERED";
    report.refMsgID = "id\n";
    report.description = "\xE2\x80\x8Bok";
    EXPECT_EQ(StatusLine(report), "Status: \"ISUC\\rDELIVERED\" Id:\"id\\n\" \"\\u200Bok\"");
}

// Say and Result write to the first stream and Error to the second, and all three pass the line on
// to the log callback. Each must escape its text, since a break in any of them would give a reader
// an extra line.
TEST(PrintableText, EveryLineTheCommandLineWritesIsOneLine)
{
    std::ostringstream out, err;
    std::vector<std::string> logged;
    // The callback gets the line already escaped, without the closing newline and, for errors,
    // without the "sorvik-cli: " prefix that the stream gets.
    TCliOutput output(out, err, false, false, [&](const std::string& aLine) { logged.push_back(aLine); });
    output.Say("say\rthis");
    output.Result("result\nReceived: forged");
    output.Error("error\xE2\x80\xAE");
    EXPECT_EQ(out.str(), "say\\rthis\nresult\\nReceived: forged\n");
    EXPECT_EQ(err.str(), "sorvik-cli: error\\u202E\n");
    EXPECT_EQ(logged, (std::vector<std::string>{"say\\rthis", "result\\nReceived: forged", "error\\u202E"}));
}

TEST(CsvFormulaCells, NeutralisedAlsoWhenLedByWhitespaceOrAFullwidthSign)
{
    struct Case {
        std::string cell;
        bool neutralised;
    };
    // What counts is the first character after any leading whitespace: =, +, - and @ start a
    // formula, in their fullwidth forms too. A cell that is a plain signed number is left alone,
    // so +4917001 stays a phone number while -2+3 is neutralised. A space in front ends that
    // exception, as " +4917001" shows, and "hello =1" passes because its sign is not at the start.
    const Case cases[] = {
        {"=1+1", true},
        {"@SUM(A1)", true},
        {"-2+3", true},
        {"+4917001", false},  // a number
        {"-12.5", false},
        {" =1+1", true},
        {"\t=1+1", true},
        {"\n=1+1", true},
        {"\xC2\xA0=1+1", true},      // no-break space
        {"\xE3\x80\x80=1+1", true},  // ideographic space
        {"\xEF\xBC\x9D"
         "1+1",
         true},  // fullwidth equals
        {"\xEF\xBC\x8B"
         "1+1",
         true},  // fullwidth plus
        {"\xEF\xBC\x8D"
         "1+1",
         true},  // fullwidth minus
        {"\xEF\xBC\xA0"
         "SUM",
         true},  // fullwidth at
        {" +4917001", true},
        {" hello", false},
        {"hello =1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::array<std::string, hcCount> cells;
        // The other cells stay empty, so an apostrophe in the line can only belong to the body.
        cells[hcBody] = c.cell;
        const std::string line = CsvLine(cells);
        // The apostrophe stands directly before the content, also when the cell is put in quotes
        // because of a line feed. For the empty cell this looks for any apostrophe in the line.
        const bool neutralised = line.find("'" + c.cell) != std::string::npos;
        EXPECT_EQ(neutralised, c.neutralised) << c.cell << " -> " << line;
    }
}

TEST(CliRecipients, AByteOrderMarkIsNoPartOfTheFirstNumber)
{
    EXPECT_EQ(ParseRecipientLines("\xEF\xBB\xBF+4917001\n4917002\n", "n.txt"),
              (std::vector<std::string>{"+4917001", "4917002"}));
    // Only at the start: elsewhere it is a character as any other, and no digit.
    EXPECT_THROW(ParseRecipientLines("4917001\n\xEF\xBB\xBF"
                                     "4917002\n",
                                     "n.txt"),
                 ECliUsage);
}

}  // namespace

// Here the simulator delivers to an HTTP port that listen opens, and the same five items are then
// checked in two places: on standard output and in the general log.
TEST_F(CliRun, ListenPrintsEachPushedItemOnOneLineAndSaysWhoMayPush)
{
    // Chosen up front because both sides need the same number: the simulator in its push target
    // and listen in PUSH_PORT.
    const std::uint16_t port = FreePort();
    // The number of texts has to match the --max 5 below. With more of them listen would stop
    // before the last, and with fewer it would wait until its 60 seconds are over.
    const std::vector<std::string> texts = {
        "plain",
        "cover\rReceived: Id:\"x\" OA:\"bank\"",
        "two\nReceived: Id:\"forged\" OA:\"bank\" DA:\"CLI\" DCS:$00 PID:$00 UDHI:0 Stamp:\"now\" \"pay\"",
        "bidi \xE2\x80\xAE"
        "gnp.exe",
        "zero\xE2\x80\x8Bwidth\xC2\x85",
    };
    for (const std::string& text : texts) {
        sim::TQueuedItem item;
        item.FromNumber = "4917\r0001";
        item.ToNumber = "CLI";
        item.Text = text;
        Sim->State().Enqueue("CLI", item);
    }
    // Run returns only when listen has ended, so the queue and the push target have to be set up
    // before it.
    Sim->SetPushTarget("CLI", "http://127.0.0.1:" + std::to_string(port) + "/soap/PushPPGw",
                       std::chrono::milliseconds(20));
    const std::string log = (Dir / "general.log").string();
    EXPECT_EQ(Run({"--quiet", "--log", log, "listen", "--param", "RECEIVE_MODE=2", "--param",
                   "PUSH_PORT=127.0.0.1:" + std::to_string(port), "--max", "5", "--seconds", "60"}),
              ecSuccess)
        << Err.str();
    Sim->SetPushTarget("CLI", "");
    // Quiet: the items alone, one line each, as scripts read them.
    const std::vector<std::string> lines = Lines(Out.str());
    // Lines splits at line feeds only, so this count catches a forged line made with one. The
    // carriage return is covered by the check for "cover\\rReceived:" below.
    ASSERT_EQ(lines.size(), texts.size()) << Out.str();
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("Received: Id:\"", 0), 0u) << line;
        EXPECT_THAT(line, HasSubstr("OA:\"4917\\r0001\"")) << line;
    }
    EXPECT_THAT(Out.str(), HasSubstr("cover\\rReceived:"));
    EXPECT_THAT(Out.str(), HasSubstr("\\u202Egnp.exe"));
    EXPECT_THAT(Out.str(), HasSubstr("zero\\u200Bwidth\\u0085"));
    // The general log has the same lines, and says who may push.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Counts log lines and not occurrences: the item that carries a forged "Received: Id:" has the
    // phrase twice on one line and adds 1.
    int received = 0;
    for (const std::string& line : Lines(text.str()))
        received += line.find("Received: Id:") != std::string::npos ? 1 : 0;
    EXPECT_EQ(received, static_cast<int>(texts.size())) << text.str();
    EXPECT_THAT(text.str(), HasSubstr("Pushes are served from this machine only (listening on 127.0.0.1)"));

    // Not quiet: said at the start too.
    EXPECT_EQ(Run({"listen", "--param", "RECEIVE_MODE=2", "--param", "PUSH_PORT=127.0.0.1:" + std::to_string(port),
                   "--param", "PUSH_ALLOW=127.0.0.1, 10.0.0.0/8", "--seconds", "1"}),
              ecSuccess)
        << Err.str();
    // With PUSH_ALLOW set, the notice names that list in place of the loopback address, and
    // without --quiet it goes to standard output.
    EXPECT_THAT(Out.str(), HasSubstr("Pushes are served only from PUSH_ALLOW: 127.0.0.1, 10.0.0.0/8\n"));
}

TEST_F(CliRun, ABadLocalSettingExitsTwoNamingTheKey)
{
    struct Case {
        std::vector<std::string> params;
        const char* key;
    };
    // The key is the one the message must blame. The two cases with PUSH_ALLOW in them use a
    // well-formed PUSH_PORT, so that only the allow list can be refused.
    const Case cases[] = {
        {{"PUSH_PORT=8090abc"}, "PUSH_PORT"},
        {{"PUSH_PORT=21126,21127"}, "PUSH_PORT"},
        {{"PUSH_PORT=127.0.0.1:1", "PUSH_ALLOW=,"}, "PUSH_ALLOW"},
        {{"PUSH_PORT=127.0.0.1:1", "PUSH_ALLOW=somewhere"}, "PUSH_ALLOW"},
        {{"PUSH_PORT=1"}, "PUSH_ALLOW"},  // every address, and no allow list
    };
    for (const Case& c : cases) {
        // The limit of one second keeps the test short should a bad setting be accepted and listen
        // really start.
        std::vector<std::string> args = {"listen", "--param", "RECEIVE_MODE=2", "--seconds", "1"};
        for (const std::string& p : c.params) {
            args.push_back("--param");
            args.push_back(p);
        }
        EXPECT_EQ(Run(args), ecUsage) << c.params.front();
        // The colon after the key is part of the match, so the message has to name the key as its
        // subject and not just mention it.
        EXPECT_THAT(Err.str(), HasSubstr(std::string("sorvik-cli: settings: ") + c.key + ": ")) << Err.str();
    }
}

TEST_F(CliRun, StatusEchoesItsArgumentOnOneLine)
{
    EXPECT_EQ(Run({"status", "x\x1b[2J\nReceived: forged\xE2\x80\xAE"}), ecNotFound) << Err.str();
    // The argument holds a line feed, so a raw echo would give two lines here.
    EXPECT_EQ(Lines(Err.str()).size(), 1u) << Err.str();
    EXPECT_THAT(Err.str(), HasSubstr("x\\x1B[2J\\nReceived: forged\\u202E"));
}

namespace {

// A TLS peer that never finishes its handshake: it accepts, and drips a
// byte of a record header every 100 ms, for at most 30 s. It notes when the
// check has closed its connection.
class TDrippingPeer {
public:
    // The socket listens before the constructor returns, and the system completes connections for
    // it even if the thread has not reached accept yet. The thread starts last because Run reads
    // FListen.
    TDrippingPeer()
    {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(FListen, 4);
        socklen_t length = sizeof address;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TDrippingPeer()
    {
        // The flag ends the dripping within about 100 ms, and the shutdown wakes accept if nobody
        // ever connected. The socket is closed only after the join, so the thread never works with
        // a descriptor number that has been given to something else.
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    std::uint16_t Port() const { return FPort; }
    bool SawClose() const { return FSawClose.load(); }

private:
    void Run()
    {
        // Only one connection is served.
        const int peer = ::accept(FListen, nullptr, nullptr);
        if (peer < 0)
            return;
        // The header announces 0x4000 = 16384 bytes, but only 300 follow, so the record is never
        // complete. The length 5 is given because the header contains a zero byte. At 100 ms each,
        // the 305 bytes last about 30 seconds.
        const std::string drip = std::string("\x16\x03\x03\x40\x00", 5) + std::string(300, '\x02');
        for (std::size_t i = 0; i < drip.size() && !FStop; ++i) {
            // MSG_NOSIGNAL turns writing to a closed connection into a failed send; without it
            // SIGPIPE would end the whole test process.
            if (::send(peer, drip.data() + i, 1, MSG_NOSIGNAL) != 1) {
                FSawClose = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(peer);
    }

    int FListen = -1;
    std::uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    // Set by the thread and read by the test while the thread is still running, hence atomic.
    std::atomic<bool> FSawClose{false};
    std::thread FThread;  // last
};

}  // namespace

// A timeout that starts afresh with every byte received would never run out against this peer. The
// test shows that the limit covers the TLS step as a whole.
TEST(CliCheckTls, AHandshakeDrippedByteByByteEndsAtTheStepsLimit)
{
    TDrippingPeer peer;
    TCheckSettings settings;
    settings.Endpoint = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    settings.SslMethod = 1;
    // Ten bytes or so arrive within this limit. The check below allows 5 seconds, which leaves
    // room for a slow machine and is still far less than the 30 seconds of dripping.
    settings.Timeout = std::chrono::milliseconds(1000);
    TGatewayCheck check(settings);
    ASSERT_EQ(check.Address().State, TCheckState::Ok);
    // The probe that the network steps read is made at the first of them.
    const auto start = std::chrono::steady_clock::now();
    // The steps build on one another, so ASSERT stops the test here: without a connection the
    // result of Tls() would say nothing about the limit.
    ASSERT_EQ(check.Resolve().State, TCheckState::Ok);
    ASSERT_EQ(check.Connect().State, TCheckState::Ok);
    const TCheckResult tls = check.Tls();
    // Bytes keep coming, and the step still ends at its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(tls.State, TCheckState::Failed);
    EXPECT_THAT(tls.Detail, HasSubstr("within 1 seconds: is the port one of TLS (https)?"));
    // The ping that follows gets a connection of its own: the probe's is closed.
    for (int i = 0; i < 50 && !peer.SawClose(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The peer notices the close only when a send fails, which can take a few drips, so the loop
    // above waits up to 50 times 100 ms. The check object is still alive at this point, so the
    // close cannot come from its destructor.
    EXPECT_TRUE(peer.SawClose());
}
