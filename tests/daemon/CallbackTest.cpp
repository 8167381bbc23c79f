// Callbacks of submissions: CallbackAllow's hosts and networks, the
// interface refusing a callback outside it, and the dispatcher against a
// local server that fails, times out, answers slowly and drops the
// connection: every event posted until it is taken, in order per row, under
// one event id and one body, signed; given up after its attempts, the row's
// next event going on; a stop breaking a post without counting it.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "PostEndpoint.h"
#include "client/HttpServer.h"
#include "daemon/Api.h"
#include "daemon/CallbackAllow.h"
#include "daemon/CallbackDispatcher.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/Signature.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The endpoint is built with this limit and the dispatcher posts under it, so both sides of the
// time-dependent faults use one figure. Change it here and not in only one of the two.
constexpr auto kTimeout = 300ms;

std::vector<std::string> FakeResolve(const std::string& aHost)
{
    static const std::map<std::string, std::vector<std::string>> names{{"inside.test", {"127.0.0.1"}},
                                                                       {"moved.test", {"127.0.0.1", "10.9.9.9"}},
                                                                       {"corp.example", {"10.1.1.1"}},
                                                                       {"localhost", {"127.0.0.2"}}};
    const auto it = names.find(aHost);
    return it == names.end() ? std::vector<std::string>() : it->second;
}

TEST(CallbackAllowTest, HostsAndNetworksAreFollowedAndNothingElse)
{
    // Entries may be parted by semicolons or commas with blanks around them. The three kinds are a
    // network, an exact host name and a wildcard for the names below a domain.
    TCallbackAllow allow = TCallbackAllow::Parse("127.0.0.0/8; hooks.example.com, *.corp.example");
    // Must be set before the first Refusal, or the .test names would be looked up for real.
    allow.Resolve = FakeResolve;
    const struct {
        const char* Url;
        const char* Refused;  // part of the reason; empty: followed
    } cases[] = {
        {"http://127.0.0.5:8080/cb?t=1", ""},
        {"https://HOOKS.example.com/x", ""},
        {"http://a.b.corp.example/", ""},
        {"http://inside.test:9/", ""},
        {"http://10.0.0.1/", "not in CallbackAllow"},
        {"http://[::1]:80/", "not in CallbackAllow"},
        {"http://corp.example/", "resolves to 10.1.1.1"},
        {"http://moved.test/", "resolves to 10.9.9.9"},
        {"http://nowhere.test/", "does not resolve"},
        {"http://user:pw@127.0.0.1/", "user name"},
        {"ftp://127.0.0.1/", "http:// or https://"},
        {"http://127.0.0.1:99999/", "port"},
        {"http:///x", "no host"},
        {"http://127.0.0.1/a b", "blank"},
    };
    for (const auto& c : cases) {
        const std::string why = allow.Refusal(c.Url);
        if (*c.Refused == 0)
            EXPECT_EQ(why, "") << c.Url;
        else
            EXPECT_NE(why.find(c.Refused), std::string::npos) << c.Url << ": " << why;
    }
    // An empty list refuses even loopback, with a reason of its own, while "*" lets through an
    // address that no network names.
    EXPECT_NE(TCallbackAllow::Parse("").Refusal("http://127.0.0.1/").find("CallbackAllow is empty"), std::string::npos);
    EXPECT_EQ(TCallbackAllow::Parse("*").Refusal("http://192.0.2.1/"), "");
    // The connection itself: a listed name goes anywhere, any other host
    // only into the networks.
    EXPECT_EQ(allow.AddressRefusal("hooks.example.com", "192.0.2.7"), "");
    EXPECT_EQ(allow.AddressRefusal("inside.test", "127.0.0.1"), "");
    EXPECT_NE(allow.AddressRefusal("inside.test", "192.0.2.7").find("connected to 192.0.2.7"), std::string::npos);
    // One bad entry fails the whole list, although the entry before it is good; a prefix of 33 is
    // one more than an IPv4 address has bits.
    EXPECT_THROW(TCallbackAllow::Parse("127.0.0.1, bad_host!"), EDaemonSettingsError);
    EXPECT_THROW(TCallbackAllow::Parse("10.0.0.0/33"), EDaemonSettingsError);
}

using posttest::TFault;
using posttest::TSeen;

// Fixes the constructor's arguments so that the fixture can hold the endpoint as a plain member.
class TEndpoint : public posttest::TPostEndpoint {
public:
    TEndpoint() : TPostEndpoint(kTimeout, "", "{\"dropped\":true}") {}
};

// Counts occurrences by searching again one character after each hit, so overlapping ones count
// too: "aa" is found twice in "aaa".
std::size_t Count(const std::string& aText, const std::string& aWhat)
{
    std::size_t n = 0;
    for (std::size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1))
        ++n;
    return n;
}

// Handed to ClaimNext as the maker of message ids. The counter lives as long as the process, so
// ids don't repeat between tests; it has no lock, so use it from one thread.
std::string NewId()
{
    static int ids = 0;
    return "cbmsg-" + std::to_string(++ids);
}

// Each test changes FSettings first and then makes its dispatcher as a local variable. The
// dispatcher is therefore destroyed before the fixture closes the store and removes the directory.
struct CallbackTest : ::testing::Test {
    fs::path FDir;
    TSqliteMessageStore FStore;
    TEndpoint FEndpoint;
    TDaemonSettings FSettings;
    TDaemonLog FLog;
    TMetrics FMetrics;

    CallbackTest()
    {
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        FDir = fs::temp_directory_path() / ("sorvik-cb-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FStore.Open((FDir / "store.db").string());
        FSettings.PostTimeout = kTimeout;
        // Short enough that several retries of one event fit easily into Drain's ten seconds.
        FSettings.PostRetryDelay = 10ms;
        FSettings.CallbackSecret = "s3cr3t-of-the-receiver";
        FSettings.CallbackAllow = "127.0.0.1";
        FLog.SetFiles((FDir / "general.log").string(), "");
    }
    ~CallbackTest() override
    {
        // Closed first, so that the database is no longer open when its files are removed.
        FStore.Close();
        fs::remove_all(FDir);
    }
    // Queues a row with the callback and takes it to aState: its message id.
    std::string Settled(const std::string& aCallback, TOutboxState aState)
    {
        TOutboxMessage m;
        m.To = "+4917";
        m.Body = "hello";
        m.Callback = aCallback;
        const std::int64_t id = FStore.Enqueue({m}).at(0);
        // The claim must return the row just queued. It does because each earlier call settled its
        // own row before returning, so no other row is waiting.
        const TOutboxClaim c = FStore.ClaimNext("ACC", NewId);
        EXPECT_TRUE(c.Message && c.Message->Id == id);
        // The detail is empty only for an accepted row; the text of the others is looked for later
        // in the posted body.
        FStore.SettleOutbox(id, aState, aState == TOutboxState::osAccepted ? "" : "no such number");
        // A failed claim gives an empty id, so the test goes on to report its failure and doesn't
        // read a missing message.
        return c.Message ? c.Message->MsgID : std::string();
    }
    void Report(const std::string& aMsgID, const std::string& aType)
    {
        TSubmission sub;
        sub.MsgID = aMsgID;
        sub.Account = "ACC";
        sub.Accepted = true;
        sub.SubmittedAt = std::chrono::system_clock::now();
        // The submission is stored under the same account and id that the report names, so that
        // ApplyReport has something to match.
        FStore.RecordSubmission(sub);
        // An ASSERT in a helper leaves only the helper: after a failure here the calling test
        // still runs on.
        ASSERT_TRUE(FStore.ApplyReport("ACC", aMsgID, aType, "0", "fine", std::chrono::system_clock::now()));
    }
    // Rounds of the dispatcher until no event waits, at most a few seconds.
    void Drain(TCallbackDispatcher& aDispatcher)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        // One round isn't enough, since a failed event waits for its retry delay and the row's
        // next event waits behind it. The deadline keeps an event that never settles from hanging
        // the test.
        while (FStore.OldestPendingCallback() && std::chrono::steady_clock::now() < until) {
            aDispatcher.RunOnce();
            std::this_thread::sleep_for(5ms);
        }
        // Tells a drained store from a loop that ended by its deadline.
        EXPECT_FALSE(FStore.OldestPendingCallback());
    }
    std::string Log() const
    {
        std::ifstream in(FDir / "general.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(CallbackTest, EveryChangeIsPostedUntilTakenInOrderPerRowUnderOneEventIdSigned)
{
    // The store is new, so this is row 1 and the /r2 message row 2; CallbackEvents below relies on
    // these numbers.
    const std::string first = Settled(FEndpoint.Url("/r1"), TOutboxState::osAccepted);
    Settled(FEndpoint.Url("/r2"), TOutboxState::osRefused);
    // The report is added while the row's accepted event is still unposted, so two events of one
    // row wait at once.
    Report(first, "delivered");
    // Round one posts the first event of each row; then r1's first goes
    // again through a failure, a time-out and a dropped connection.
    FEndpoint.Queue({TFault::Status500, TFault::Slow, TFault::Status500, TFault::TimeOut, TFault::Drop});
    TCallbackDispatcher dispatcher(FStore, FSettings, FLog, FMetrics);
    Drain(dispatcher);

    const std::vector<TSeen> seen = FEndpoint.Seen();
    // Five posts of r1's accepted event, one of r2's refusal and one of r1's report. The faults go
    // out in order of arrival: r1 gets the first 500, r2 the slow answer, and r1 the second 500,
    // the time-out and the drop before its fifth post is taken.
    ASSERT_EQ(seen.size(), 7u);
    std::map<std::string, std::vector<std::string>> takenStates;  // by path
    std::map<std::string, std::vector<TSeen>> byEvent;
    for (const TSeen& s : seen) {
        const auto doc = nlohmann::json::parse(s.Body);
        EXPECT_EQ(doc["event_id"], s.Event);
        // Computed again from the timestamp and body as they arrived, the way a receiver holding
        // the same secret would check it.
        EXPECT_EQ(s.Signature, "sha256=" + SignPost(FSettings.CallbackSecret, s.Timestamp, s.Body));
        // Only posts that were taken count for the order; the failed ones are looked at by event
        // further down.
        if (s.Taken)
            takenStates[s.Path].push_back(doc["state"].get<std::string>());
        byEvent[s.Event].push_back(s);
    }
    // The report comes second although the accepted event failed four times before it: a row's
    // later event doesn't overtake an earlier one.
    EXPECT_EQ(takenStates["/r1"], (std::vector<std::string>{"accepted", "report"}));
    EXPECT_EQ(takenStates["/r2"], (std::vector<std::string>{"refused"}));
    ASSERT_EQ(byEvent.size(), 3u);
    for (const auto& [event, posts] : byEvent) {
        for (std::size_t i = 0; i < posts.size(); ++i) {
            // Attempts are numbered from 1 for each event, so r1's accepted event runs from "1" to
            // "5" while the other two have only "1".
            EXPECT_EQ(posts[i].Attempt, std::to_string(i + 1)) << event;
            EXPECT_EQ(posts[i].Body, posts[0].Body) << event;  // the same body on every attempt
            // Taken on the last post and on none before it, so an event isn't posted again once it
            // was taken.
            EXPECT_EQ(posts[i].Taken, i + 1 == posts.size()) << event;
        }
    }
    // The last post is r1's report, which had to wait for the fifth attempt; the second post
    // overall, seen[1], is r2's refusal from the first round.
    const auto doc = nlohmann::json::parse(seen.back().Body);
    EXPECT_EQ(doc["msgid"], first);
    EXPECT_EQ(doc["account"], "ACC");
    EXPECT_EQ(doc["report"]["type"], "delivered");
    EXPECT_EQ(nlohmann::json::parse(seen[1].Body)["detail"], "no such number");
    const auto events = FStore.CallbackEvents(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Attempts, 5);
    EXPECT_EQ(events[0].Status, TCallbackStatus::csPosted);

    EXPECT_EQ(FMetrics.CallbackPosts.load(), 3u);
    // The two 500s, the time-out and the drop. The slow answer still came within the limit and
    // counts as a post.
    EXPECT_EQ(FMetrics.CallbackFailures.load(), 4u);
    const std::string metrics = CallbackMetricsText(FMetrics, 0);
    EXPECT_NE(metrics.find("sorvik_callback_posts_total{result=\"failed\"} 4\n"), std::string::npos) << metrics;
    // One run of failures of r1's URL, told once as it starts and once as it ends.
    const std::string log = Log();
    // Four failures in a row make one line, and the success after them one more.
    EXPECT_EQ(Count(log, "Callback to " + FEndpoint.Url("/r1") + " fails: "), 1u) << log;
    EXPECT_EQ(Count(log, "Callback to " + FEndpoint.Url("/r1") + " takes items again"), 1u) << log;
    // Without a URL in the search text this also shows that r2's slow answer was not logged as a
    // failure.
    EXPECT_EQ(Count(log, " fails: "), 1u) << log;
    EXPECT_EQ(Count(log, FSettings.CallbackSecret), 0u);
}

TEST_F(CallbackTest, AnEventIsGivenUpAfterItsAttemptsAndOneOutsideTheListIsNeverPosted)
{
    FSettings.CallbackAttempts = 2;
    FSettings.CallbackAllow = "127.0.0.1, inside.test";
    const std::string first = Settled(FEndpoint.Url("/r1"), TOutboxState::osAccepted);
    Report(first, "delivered");
    // Written with SQL, or allowed once: checked again before each post.
    Settled("http://127.0.0.2:1/elsewhere", TOutboxState::osFailed);
    Settled("http://moved.test:1/x", TOutboxState::osRefused);
    // Exactly as many failures as CallbackAttempts, so the accepted event uses up both and the
    // report behind it meets a working endpoint.
    FEndpoint.Queue({TFault::Status500, TFault::Status500});
    TCallbackDispatcher dispatcher(FStore, FSettings, FLog, FMetrics);
    dispatcher.SetResolver(FakeResolve);
    Drain(dispatcher);

    const std::vector<TSeen> seen = FEndpoint.Seen();
    // Two failed posts of the accepted event and the report; nothing of the other two rows
    // arrived.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(seen[2].Body)["state"], "report");  // the next event went on
    const auto r1 = FStore.CallbackEvents(1);
    ASSERT_EQ(r1.size(), 2u);
    EXPECT_EQ(r1[0].Status, TCallbackStatus::csGaveUp);
    EXPECT_EQ(r1[0].Attempts, 2);
    EXPECT_EQ(r1[0].LastError, "answered 500");
    EXPECT_EQ(r1[1].Status, TCallbackStatus::csPosted);
    // Row 2 is the address outside the list and row 3 is moved.test, in the order they were
    // queued.
    for (const std::int64_t row : {2, 3}) {
        const auto events = FStore.CallbackEvents(row);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Status, TCallbackStatus::csGaveUp);
        // rfind from position 0 can match only at the start, so 0 means the error begins with this
        // text.
        EXPECT_EQ(events[0].LastError.rfind("not posted: ", 0), 0u) << events[0].LastError;
    }
    EXPECT_NE(FStore.CallbackEvents(3)[0].LastError.find("resolves to 10.9.9.9"), std::string::npos);
    // The accepted event of row 1 and the single events of rows 2 and 3.
    EXPECT_EQ(FMetrics.CallbackGaveUp.load(), 3u);
}

// A name that resolved inside the list when it was checked but connects
// outside it (as DNS may move it in between) sends nothing.
TEST_F(CallbackTest, AConnectionOutsideTheListSendsNothingWhateverTheNameResolvedTo)
{
    FSettings.CallbackAllow = "127.0.0.2";
    // With one attempt the first refused connection already settles the event, and Drain can
    // finish.
    FSettings.CallbackAttempts = 1;
    const std::string url = FEndpoint.Url("/r1");
    Settled("http://localhost" + url.substr(url.rfind(':')), TOutboxState::osAccepted);
    TCallbackDispatcher dispatcher(FStore, FSettings, FLog, FMetrics);
    dispatcher.SetResolver(FakeResolve);  // says 127.0.0.2; the connection goes to 127.0.0.1
    Drain(dispatcher);
    EXPECT_TRUE(FEndpoint.Seen().empty());
    const auto events = FStore.CallbackEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, TCallbackStatus::csGaveUp);
    EXPECT_NE(events[0].LastError.find("outside CallbackAllow"), std::string::npos) << events[0].LastError;
}

TEST_F(CallbackTest, AStopBreaksAPostInFlightAndLeavesItsEventPendingUncounted)
{
    // Far longer than the five seconds allowed below, so the post can't end in time through its
    // own limit; only Stop can break it.
    FSettings.PostTimeout = 30s;
    Settled(FEndpoint.Url("/r1"), TOutboxState::osAccepted);
    FEndpoint.Queue({TFault::TimeOut});
    TCallbackDispatcher dispatcher(FStore, FSettings, FLog, FMetrics);
    dispatcher.Start();
    const auto start = std::chrono::steady_clock::now();
    // Stop has to meet a post that is under way, so wait until the endpoint has seen it. The limit
    // keeps a dispatcher that never posts from hanging the test.
    while (FEndpoint.Seen().empty() && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(5ms);
    dispatcher.Stop();
    // Measured from before the wait, so it bounds the wait and Stop together.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto events = FStore.CallbackEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, TCallbackStatus::csPending);
    // A broken post costs no attempt, so the event keeps its full number for the next run.
    EXPECT_EQ(events[0].Attempts, 0);
}

TEST_F(CallbackTest, TheInterfaceTakesACallbackOnlyInsideCallbackAllow)
{
    FSettings.ApiAddress = "127.0.0.1";
    const struct {
        const char* Allow;
        const char* Type;
        std::string Body;
        int Status;
    } cases[] = {
        {"", "application/json", R"({"to":"1","text":"x","callback":"http://127.0.0.1:9/cb"})", 400},
        {"127.0.0.1", "application/json", R"({"to":"1","text":"x","callback":"http://127.0.0.1:9/cb"})", 202},
        {"127.0.0.1", "application/x-www-form-urlencoded", "to=1&text=x&callback=http%3A%2F%2F127.0.0.1%3A9%2Fcb", 202},
        {"127.0.0.1", "application/json", R"({"to":"1","text":"x","callback":"http://10.0.0.1/cb"})", 400},
        {"127.0.0.1", "application/json", R"({"to":"1","text":"x","callback":"ftp://127.0.0.1/"})", 400},
        {"127.0.0.1", "application/json", R"({"to":"1","text":"x","callback":7})", 400},
        {"", "application/json", R"({"to":"1","text":"x"})", 202},
    };
    for (const auto& c : cases) {
        // The interface is built anew for each case, after its list is set. The empty list refuses
        // a submission with a callback but takes one without.
        FSettings.CallbackAllow = c.Allow;
        TDaemonApi api(FStore, FSettings, FMetrics, nullptr, nullptr);
        THttpRequest r;
        r.Method = "POST";
        r.Path = "/messages";
        r.Body = c.Body;
        r.PeerAddress = "127.0.0.1";
        r.Headers.emplace("Content-Type", c.Type);
        const THttpResponse answer = api.Handle(r);
        EXPECT_EQ(answer.Status, c.Status) << c.Body << ": " << answer.Body;
        const auto doc = nlohmann::json::parse(answer.Body);
        if (c.Status == 400) {
            // The reason must name the field in quotes, so that a 400 for some other fault in the
            // body doesn't pass as the expected one.
            EXPECT_NE(doc["error"].get<std::string>().find("\"callback\""), std::string::npos) << answer.Body;
        } else if (c.Body.find("callback") != std::string::npos) {
            // The JSON body and the percent-encoded form must both end up as the same decoded URL
            // in the stored row.
            EXPECT_EQ(FStore.FindOutbox(doc["id"].get<std::int64_t>())->Callback, "http://127.0.0.1:9/cb");
        }
    }
    // One row for each of the three cases answered 202; the refused ones left none.
    EXPECT_EQ(FStore.CountOutbox().Queued, 3);
}

}  // namespace
}  // namespace sorvik::daemon
