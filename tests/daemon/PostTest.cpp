// Received items posted to a URL: against a local server that fails,
// times out, answers slowly and drops the connection, every item is posted
// until it is taken, in order, each under one event id and one body on
// every attempt; the log says once when the URL starts failing and once
// when it takes items again, and never the secret; the signature is the
// one the README's shell line computes from the post as received.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "../TempDir.h"
#include "../TestCerts.h"
#include "PostEndpoint.h"
#include "client/HttpServer.h"
#include "client/VelmoraWSClient.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/PostEvent.h"
#include "daemon/ReceiveRunner.h"
#include "daemon/Signature.h"
#include "daemon/UrlPoster.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One value serves both the endpoint and the poster's PostTimeout, so a test that needs another
// limit sets FSettings before it builds its runner.
constexpr auto kTimeout = 300ms;

using posttest::TFault;
using posttest::TSeen;

// An endpoint that answers the next requests with the faults queued, then 200.
class TEndpoint : public posttest::TPostEndpoint {
public:
    TEndpoint() : TPostEndpoint(kTimeout, "{\"ok\":true}", "{\"ok\":true}") {}
};

// The account and numbers are fixed because the assertions on "account" and "from" compare with
// them; the id is what tells two items apart.
std::unique_ptr<TextSms> Text(const std::string& aId, const std::string& aText)
{
    auto sms = std::make_unique<TextSms>();
    sms->baID = "ACC";
    sms->msgID = aId;
    sms->fromNumber = "4917000";
    sms->toNumber = "1234";
    sms->text = aText;
    return sms;
}

// A file that cannot be opened reads as an empty string, so a check that something is absent means
// little unless another check finds something present.
std::string ReadAll(const fs::path& aPath)
{
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes one character past the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t Count(const std::string& aText, const std::string& aWhat)
{
    std::size_t n = 0;
    for (std::size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1))
        ++n;
    return n;
}

// Members are destroyed in reverse order, so FDir, declared first, goes last, after the FLog whose
// file lies inside it.
struct PostTest : ::testing::Test {
    test::TTempDir FDir;
    TEndpoint FEndpoint;
    TDaemonSettings FSettings;
    TDaemonLog FLog;
    TMetrics FMetrics;
    TVelmoraWSClient FClient;

    PostTest()
    {
        // Both addresses lead to the same endpoint and differ only in path, which keeps all posts
        // in one sequence and still shows which setting was used.
        FSettings.PostOnReceive = FEndpoint.Url("/received");
        FSettings.PostOnReport = FEndpoint.Url("/reports");
        FSettings.PostTimeout = kTimeout;
        // Short, because the retries run in real time: four failed attempts add only tens of
        // milliseconds of waiting.
        FSettings.PostRetryDelay = 10ms;
        FSettings.CallbackSecret = "s3cr3t-of-the-receiver";
        FLog.SetFiles((FDir.Path() / "general.log").string(), "");
    }
};

TEST_F(PostTest, EveryItemIsPostedUntilTakenInOrderUnderOneEventId)
{
    TReceiveRunner runner(FClient, FSettings, FLog, FMetrics);
    std::vector<std::unique_ptr<Message>> items;
    items.push_back(Text("m1", "first"));
    items.push_back(Text("m2", "zweite \u00fcber"));
    auto report = std::make_unique<Response>();
    report->baID = "ACC";
    report->refMsgID = "out-7";
    report->code = "0";
    report->type_ = "delivered";
    report->description = "ok";
    items.push_back(std::move(report));
    items.push_back(Text("m3", "third"));
    // m1 fails twice, m2 once and then is slow, the report once, m3 never.
    FEndpoint.Queue({TFault::Status500, TFault::TimeOut, TFault::None, TFault::Drop, TFault::Slow, TFault::Status500});
    // Handle comes back only when its item has been taken or the runner is broken, which is why
    // the posts can be counted straight after the loop without waiting.
    for (const auto& item : items)
        runner.Handle(*item);

    const std::vector<TSeen> seen = FEndpoint.Seen();
    ASSERT_EQ(seen.size(), 8u);
    // The item behind each expected post. The six queued answers and the default 200 give m1 three
    // posts (500, time-out, taken), m2 two (dropped, slow but taken), the report two (500, then
    // the queue is empty) and m3 one: eight in all.
    const std::vector<std::size_t> itemOf{0, 0, 0, 1, 1, 2, 2, 3};
    const std::vector<std::string> paths{"/received", "/received", "/reports", "/received"};
    std::vector<std::string> events;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("post " + std::to_string(i));
        const std::size_t item = itemOf[i];
        EXPECT_EQ(seen[i].Path, paths[item]);
        // Only the last post of an item is taken. Post 1 is followed by another of item 0, so it
        // must have failed; post 2 is followed by item 1, so it was taken. The size test comes
        // first to keep itemOf[i + 1] inside the vector.
        EXPECT_EQ(seen[i].Taken, i + 1 == seen.size() || itemOf[i + 1] != item);
        // itemOf starts at 0 and rises by at most one, so events is too short exactly at the first
        // post of an item: at post 3 it holds one id and item is 1.
        if (events.size() <= item) {
            events.push_back(seen[i].Event);
            EXPECT_EQ(seen[i].Attempt, "1");
        } else {
            // A retry: the same event, the same body.
            EXPECT_EQ(seen[i].Event, events[item]);
            // An item's first post takes the other branch, so i - 1 exists here and belongs to the
            // same item; comparing neighbours makes all its bodies equal.
            EXPECT_EQ(seen[i].Body, seen[i - 1].Body);
        }
        const auto doc = nlohmann::json::parse(seen[i].Body);
        EXPECT_EQ(doc["event_id"], seen[i].Event);
        EXPECT_EQ(doc["account"], "ACC");
    }
    // The set drops duplicates, so four remaining ids mean that no two items share one.
    EXPECT_EQ(std::set<std::string>(events.begin(), events.end()).size(), 4u);
    // Index 3 is m2's first post and index 5 below the report's, both read off itemOf; a change to
    // the queued faults moves them.
    const auto second = nlohmann::json::parse(seen[3].Body);
    EXPECT_EQ(second["msgid"], "m2");
    EXPECT_EQ(second["text"], "zweite \u00fcber");
    EXPECT_EQ(second["from"], "4917000");
    EXPECT_EQ(second["kind"], "text");
    const auto posted = nlohmann::json::parse(seen[5].Body);
    EXPECT_EQ(posted["kind"], "report");
    EXPECT_EQ(posted["ref_msgid"], "out-7");
    EXPECT_EQ(posted["report_type"], "delivered");

    // The eight posts split into four taken and four failed: two 500s, one time-out and one
    // dropped connection. The slow answer arrives in time and is no failure.
    EXPECT_EQ(FMetrics.Posts.load(), 4u);
    EXPECT_EQ(FMetrics.PostFailures.load(), 4u);
    EXPECT_EQ(FMetrics.Handled.load(), 4u);
    EXPECT_EQ(FMetrics.PostWaitingSince.load(), 0);
    // The current time is passed in, so the ages are exact. A waiting-since of 0 means nothing
    // waits and must print as 0, not as an age of 2000000000 seconds; the value set below gives
    // 42.
    const std::string metrics = PostMetricsText(FMetrics, 2000000000);
    EXPECT_NE(metrics.find("sorvik_posts_total{result=\"taken\"} 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("sorvik_posts_total{result=\"failed\"} 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("sorvik_post_oldest_waiting_seconds 0\n"), std::string::npos) << metrics;
    FMetrics.PostWaitingSince = 2000000000 - 42;
    EXPECT_NE(PostMetricsText(FMetrics, 2000000000).find("sorvik_post_oldest_waiting_seconds 42\n"), std::string::npos);
    // Four failures make three runs because m1's 500 and time-out follow each other with no
    // success between.
    const std::string log = ReadAll(FDir.Path() / "general.log");
    // Three runs of failures, each told once as it starts and once as it ends.
    EXPECT_EQ(Count(log, " fails: "), 3u) << log;
    EXPECT_EQ(Count(log, "takes items again"), 3u) << log;
    // The two counts above show that the log was really read, so zero here means the secret is
    // absent and not that the file is.
    EXPECT_EQ(Count(log, FSettings.CallbackSecret), 0u);
}

TEST_F(PostTest, TheSignatureIsTheOneTheReadmesShellLineComputes)
{
    TReceiveRunner runner(FClient, FSettings, FLog, FMetrics);
    // Quotes, a variable, backticks and a line break would change if the body ever passed through
    // a command line; it reaches the script as a file instead.
    runner.Handle(*Text("m1", "sign \"me\" $HOME `x`\n"));
    const std::vector<TSeen> seen = FEndpoint.Seen();
    ASSERT_EQ(seen.size(), 1u);
    const std::string readme = ReadAll(SORVIK_README);
    const std::size_t at = readme.find("openssl dgst -sha256 -hmac");
    ASSERT_NE(at, std::string::npos);
    // If the command stood on the README's first line, rfind would give npos, and npos + 1 wraps
    // to 0, the start of the file.
    const std::size_t begin = readme.rfind('\n', at) + 1;
    std::string line = readme.substr(begin, readme.find('\n', at) - begin);
    // Drops the indentation and a "$ " prompt, which are not part of the command.
    line = line.substr(line.find_first_not_of(" $"));
    {
        // The inner scope closes both streams, and so flushes them, before bash reads the files.
        // The body is written in binary because the signature covers its exact bytes.
        std::ofstream body(FDir.Path() / "body.json", std::ios::binary);
        body << seen[0].Body;
        std::ofstream script(FDir.Path() / "check.sh");
        script << line << "\n";
    }
    // The README's line has to read the post under these names. Single quotes suffice since
    // neither the timestamp nor the test's secret is expected to hold one.
    const std::string command = "cd '" + FDir.Path().string() + "' && TIMESTAMP='" + seen[0].Timestamp + "' SECRET='" +
                                FSettings.CallbackSecret + "' bash check.sh";
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char out[256] = {};
    const std::size_t got = std::fread(out, 1, sizeof out - 1, shell);
    ASSERT_EQ(::pclose(shell), 0) << command;
    std::string digest(out, got);
    // What follows the first blank or line break, such as a file name, is not part of the digest.
    digest = digest.substr(0, digest.find_first_of(" \n"));
    EXPECT_EQ(seen[0].Signature, "sha256=" + digest) << line;
    // SHA-256 gives 32 bytes, 64 hexadecimal digits; this rules out a match between two empty
    // digests.
    EXPECT_EQ(digest.size(), 64u);
}

TEST_F(PostTest, AStopBreaksAPostInFlightAndLeavesItsItemUnhandled)
{
    // Far beyond the two seconds allowed below, so only the break can end the post in time. It is
    // set before the runner is built from the settings.
    FSettings.PostTimeout = 30s;
    TReceiveRunner runner(FClient, FSettings, FLog, FMetrics);
    FEndpoint.Queue({TFault::TimeOut});
    auto msg = Text("m1", "held");
    const auto start = std::chrono::steady_clock::now();
    // The future's destructor waits for the thread, and it is declared after msg and runner, so
    // neither can go while Handle still uses them, even when an assertion returns early.
    auto handled = std::async(std::launch::async, [&] { runner.Handle(*msg); });
    // The break has to meet a post already at the endpoint; one that came earlier would test
    // something else. Five seconds bound the wait.
    while (FEndpoint.Seen().empty() && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(5ms);
    FClient.BreakCalls();
    runner.Break();
    ASSERT_EQ(handled.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(FMetrics.Handled.load(), 0u);
    EXPECT_EQ(FMetrics.Posts.load(), 0u);
}

// An https address is verified as the gateway is: the chain against the
// roots given, and the host name.
TEST(PostTlsTest, AnHttpsAddressIsTakenOnlyFromAServerTheRootsVouchFor)
{
    const testing::TTestCerts certs("post");
    certs.Make();
    struct TCase {
        const char* Cert;
        const char* Root;
        bool Taken;
    } cases[] = {{"server", "ca.crt", true},
                 {"unknown", "ca.crt", false},
                 {"wronghost", "ca.crt", false},
                 {"server", "unknown-ca.crt", false}};
    // Each refused case differs from the first in one thing, the certificate or the root. The
    // checks are EXPECTs, so a failing case still lets the loop finish and the certificates be
    // removed.
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Cert) + " under " + c.Root);
        THttpServer server;
        server.SetBindAddress("127.0.0.1");
        server.SetTlsCertificateFiles(certs(std::string(c.Cert) + ".crt"), certs(std::string(c.Cert) + ".key"));
        // The first case shows that this default response counts as taken, so a refusal in the
        // others comes from the TLS check and not from the answer.
        server.OnRequest = [](const THttpRequest&) { return THttpResponse{}; };
        server.Start();
        TTlsOptions tls;
        tls.RootCertFile = certs(c.Root);
        // The port is read after Start, when the server is listening.
        TUrlPoster poster("https://127.0.0.1:" + std::to_string(server.Port()) + "/received", tls, 5s, "");
        const TPostResult result = poster.Post(MakePostEvent(*Text("m1", "over TLS")), 1);
        EXPECT_EQ(result.Taken, c.Taken) << result.Error;
    }
    certs.Remove();
}

TEST(PostEventTest, TheEventIdNamesTheItemWhenEverItIsMade)
{
    // Made twice from the same item, as after a restart: the same id.
    EXPECT_EQ(MakePostEvent(*Text("m1", "a")).EventId, MakePostEvent(*Text("m1", "a")).EventId);
    // Only the message id differs, so the event id must depend on it.
    EXPECT_NE(MakePostEvent(*Text("m1", "a")).EventId, MakePostEvent(*Text("m2", "a")).EventId);
    // A text that is no UTF-8 goes as hexadecimal, as one with a NUL byte does.
    const auto doc = nlohmann::json::parse(MakePostEvent(*Text("m3", std::string("\xffz"))).Body);
    // The byte 0xFF never occurs in UTF-8. The whole text changes form, not just the bad byte:
    // 0xFF and "z" (0x7A) become FF7A.
    EXPECT_FALSE(doc.contains("text"));
    EXPECT_EQ(doc["hex"], "FF7A");
}

TEST(PostEventTest, ALongMessageSaysItsPartsAndThoseThatDidNotArrive)
{
    auto whole = Text("m4", "first and third");
    // A message that was not joined has no "parts" at all, rather than a count of one.
    EXPECT_FALSE(nlohmann::json::parse(MakePostEvent(*whole).Body).contains("parts"));
    whole->joinedParts = 3;
    whole->missingParts = {2};
    const auto doc = nlohmann::json::parse(MakePostEvent(*whole).Body);
    EXPECT_EQ(doc["text"], "first and third");
    // Both values are JSON strings; a number 3 would not compare equal to "3".
    EXPECT_EQ(doc["parts"], "3");
    EXPECT_EQ(doc["parts_missing"], "2");
    // The program is given the same.
    const std::vector<std::string> env = ItemEnvironment(*whole, 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "SORVIK_PARTS=3"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "SORVIK_PARTS_MISSING=2"), env.end());
}

}  // namespace
}  // namespace sorvik::daemon
