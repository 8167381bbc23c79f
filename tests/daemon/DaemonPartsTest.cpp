// The service's settings, its token check and the HTTP interface's answers
// to requests good and bad (without the network: the handler itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "daemon/Api.h"
#include "daemon/DaemonSettings.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxMessage.h"
#include "settings/IniFile.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DaemonSettingsTest, CommandLinesAreSplitWithoutAShell)
{
    struct {
        const char* Line;
        std::vector<std::string> Words;
    } cases[] = {
        {"prog a  b", {"prog", "a", "b"}},
        {"'/opt/my prog' \"x y\" z\\ w", {"/opt/my prog", "x y", "z w"}},
        {"prog $HOME ; rm * | `id`", {"prog", "$HOME", ";", "rm", "*", "|", "`id`"}},
        {"prog '' \"\"", {"prog", "", ""}},
        {"", {}},
    };
    // Quotes and a backslash keep blanks inside a word, while $, ;, *, | and backquotes stay plain
    // characters. '' and "" each give an empty word, but an empty line gives no words at all.
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommand(c.Line, "RunOnReceive"), c.Words) << c.Line;
    // A quote left open is an error and isn't closed silently at the end of the line.
    EXPECT_THROW(SplitCommand("prog 'open", "RunOnReceive"), EDaemonSettingsError);
}

TEST(DaemonSettingsTest, ListenAddressesAreAddressAndPort)
{
    std::string address;
    unsigned port = 0;
    ParseListen("127.0.0.1:8099", address, port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 8099u);
    // An IPv6 address holds colons itself, so it needs brackets to set off the port; they are not
    // part of the address returned. "::1:80" without them is refused below.
    ParseListen("[::1]:80", address, port);
    EXPECT_EQ(address, "::1");
    // Among these are a missing port, one of 65536 (one over the 16-bit limit), a sign, characters
    // after the number and an empty address.
    for (const char* bad :
         {"8099", "127.0.0.1", "127.0.0.1:", "::1:80", "1.2.3.4:65536", "1.2.3.4:80x", ":80", "[::1]80", "1.2.3.4:-1"})
        EXPECT_THROW(ParseListen(bad, address, port), EDaemonSettingsError) << bad;
}

// OutboxSessions (8 when missing) and PostInFlight (1 when missing): a
// whole number from 1 to 64 or refused naming the key.
TEST(DaemonSettingsTest, OutboxSessionsAndPostInFlightAreWholeNumbersFrom1To64)
{
    const fs::path File = fs::temp_directory_path() / ("sorvik-sessions-" + std::to_string(::getpid()) + ".ini");
    // The pointer to member lets one loop check both settings, each with its own key and default.
    struct TCase {
        std::string Key;
        int Default;
        int TDaemonSettings::*Field;
    } cases[] = {{"OutboxSessions", 8, &TDaemonSettings::OutboxSessions},
                 {"PostInFlight", 1, &TDaemonSettings::PostInFlight}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Key);
        // Writes a file holding only this key, reads the settings back and returns the one field.
        // An empty value leaves the key out altogether, which is how the default is tested.
        const auto Read = [&File, &c](const std::string& aValue) {
            {
                // The inner block closes the stream, so the text is in the file before the reader
                // opens it.
                std::ofstream Out(File);
                Out << "[VM_WS-Client]\n" << (aValue.empty() ? "" : c.Key + "=" + aValue) << "\n";
            }
            // Made anew on each call, so that no value from the file's earlier content is carried
            // over.
            TCachedIniFile Ini(File.string());
            return ReadDaemonSettings(Ini).*c.Field;
        };
        EXPECT_EQ(Read(""), c.Default);
        EXPECT_EQ(Read("1"), 1);
        EXPECT_EQ(Read("64"), 64);
        // 0 and 65 lie just outside the range; "2.5" and "many" are no whole numbers.
        for (const char* Bad : {"0", "65", "2.5", "many"}) {
            // Caught by hand, not with EXPECT_THROW, because the message has to be checked for the
            // key as well.
            try {
                Read(Bad);
                ADD_FAILURE() << Bad << " was taken";
            } catch (const EDaemonSettingsError& E) {
                EXPECT_NE(std::string(E.what()).find(c.Key), std::string::npos) << E.what();
            }
        }
    }
    fs::remove(File);
}

TEST(DaemonSettingsTest, BackoffDoublesUpToItsCeiling)
{
    EXPECT_EQ(Backoff(1000ms, 1), 1000ms);
    // The first wait is the delay itself and each further one doubles it: 1000, 2000, 4000 for the
    // third.
    EXPECT_EQ(Backoff(1000ms, 3), 4000ms);
    // 499 doublings would overflow any 64-bit count, so the ceiling has to take effect before the
    // product is formed.
    EXPECT_EQ(Backoff(1000ms, 500), MaxBackoff);
}

TEST(DaemonApiTest, TokensAndLoopback)
{
    EXPECT_TRUE(SameToken("s3cret", "s3cret"));
    // A token that is only the beginning of the right one, or that runs on past it, must fail like
    // one with a different letter.
    EXPECT_FALSE(SameToken("s3cre", "s3cret"));
    EXPECT_FALSE(SameToken("s3cret0", "s3cret"));
    EXPECT_FALSE(SameToken("S3cret", "s3cret"));
    EXPECT_FALSE(SameToken("", ""));  // no token is never a match
    EXPECT_TRUE(IsLoopback("127.0.0.1"));
    EXPECT_TRUE(IsLoopback("127.5.0.1"));
    EXPECT_TRUE(IsLoopback("::1"));
    EXPECT_FALSE(IsLoopback("0.0.0.0"));
    EXPECT_FALSE(IsLoopback("::"));
    EXPECT_FALSE(IsLoopback("192.168.1.1"));
    // Only addresses count; a name isn't looked up, even this one.
    EXPECT_FALSE(IsLoopback("localhost"));
}

class DaemonApiHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-api-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FStore.Open((FDir / "store.db").string());
        FSettings.ApiAddress = "127.0.0.1";
        FSettings.ApiToken = "t0ken";
        // Built last, when the store is open and the settings are filled in. The first function
        // counts the wakes in FWakes, so tests can compare them with the rows queued.
        FApi = std::make_unique<TDaemonApi>(
            FStore, FSettings, FMetrics, [this] { ++FWakes; }, [] { return 0u; });
    }
    void TearDown() override
    {
        // The interface works on the store, so it goes before the store is closed.
        FApi.reset();
        FStore.Close();
        fs::remove_all(FDir);
    }
    // An empty aType or aToken leaves its header out, which is not the same as sending an empty
    // one. The request is local to the call, so several threads may use this at once.
    THttpResponse Call(const std::string& aMethod, const std::string& aPath, const std::string& aBody = "",
                       const std::string& aType = "application/json", const std::string& aToken = "t0ken")
    {
        THttpRequest r;
        r.Method = aMethod;
        r.Path = aPath;
        r.Body = aBody;
        r.PeerAddress = "127.0.0.1";
        if (!aType.empty())
            r.Headers.emplace("Content-Type", aType);
        if (!aToken.empty())
            r.Headers.emplace("Authorization", "Bearer " + aToken);
        return FApi->Handle(r);
    }
    fs::path FDir;
    TSqliteMessageStore FStore;
    TDaemonSettings FSettings;
    TMetrics FMetrics;
    // Atomic because concurrent submissions raise it from several threads.
    std::atomic<int> FWakes{0};
    std::unique_ptr<TDaemonApi> FApi;
};

TEST_F(DaemonApiHandlerTest, TheTokenIsNeededExceptForHealth)
{
    EXPECT_EQ(Call("GET", "/health", "", "", "").Status, 200);
    // The empty token sends no header at all. A blank at the end or a different case is as wrong
    // as another word.
    for (const char* token : {"", "wrong", "t0ken ", "T0KEN"})
        EXPECT_EQ(Call("POST", "/messages", R"({"to":"1","text":"x"})", "application/json", token).Status, 401)
            << token;
    EXPECT_EQ(Call("GET", "/metrics", "", "", "bad").Status, 401);
    EXPECT_EQ(Call("GET", "/messages/1", "", "", "").Status, 401);
    // The refused submissions must not have reached the outbox.
    EXPECT_EQ(FStore.CountOutbox().Queued, 0);
}

TEST_F(DaemonApiHandlerTest, SubmissionsAreQueuedAndShown)
{
    // 160 euro signs of three bytes each, 480 bytes of UTF-8, which must come back from the store
    // unchanged.
    std::string euros;
    for (int i = 0; i < 160; ++i)
        euros += "\xE2\x82\xAC";
    const THttpResponse json = Call("POST", "/messages", nlohmann::json{{"to", "4917"}, {"text", euros}}.dump());
    ASSERT_EQ(json.Status, 202) << json.Body;
    const auto id = nlohmann::json::parse(json.Body)["id"].get<std::int64_t>();
    // The plus is written as %2B because a bare + stands for a blank in a form.
    const THttpResponse form = Call("POST", "/messages", "to=%2B4917&hex=0500030A0201CAFE&udh=1&priority=VIP",
                                    "application/x-www-form-urlencoded");
    ASSERT_EQ(form.Status, 202) << form.Body;
    // One wake for each submission queued.
    EXPECT_EQ(FWakes, 2);
    // Rows are numbered in the order they are queued, so the form's row follows the JSON one.
    const auto row = FStore.FindOutbox(id + 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->To, "+4917");
    EXPECT_TRUE(row->Binary && row->WithUDH);
    EXPECT_EQ(row->Priority, 0);
    EXPECT_EQ(FStore.FindOutbox(id)->Body, euros);

    const THttpResponse shown = Call("GET", "/messages/" + std::to_string(id));
    ASSERT_EQ(shown.Status, 200);
    EXPECT_EQ(nlohmann::json::parse(shown.Body)["state"], "queued");
    EXPECT_EQ(Call("GET", "/messages/99999").Status, 404);
    // Digits followed by a letter are not read as message 1.
    EXPECT_EQ(Call("GET", "/messages/1x").Status, 404);
    const THttpResponse metrics = Call("GET", "/metrics");
    // The line break at the end of the search text makes the value exact: without it, 2 would also
    // match 20.
    EXPECT_NE(metrics.Body.find("sorvik_outbox_rows{state=\"queued\"} 2\n"), std::string::npos) << metrics.Body;
    EXPECT_NE(metrics.Body.find("sorvik_api_submissions_total 2\n"), std::string::npos);
}

TEST_F(DaemonApiHandlerTest, BadSubmissionsAreRefusedWithTheirReason)
{
    std::string longText(1531, 'a');  // 11 SMS, over MaxParts
    struct {
        std::string Body;
        std::string Type;
        int Status;
    } cases[] = {
        {"{", "application/json", 400},
        {"[1,2]", "application/json", 400},
        {R"({"text":"no number"})", "application/json", 400},
        {R"({"to":"1"})", "application/json", 400},
        {R"({"to":"1","text":"a","hex":"00"})", "application/json", 400},
        {R"({"to":"1","text":")" + longText + R"("})", "application/json", 400},
        {R"({"to":"1","hex":"0G"})", "application/json", 400},
        {R"({"to":"1","hex":"001"})", "application/json", 400},
        {R"({"to":"1","hex":"05","udh":true})", "application/json", 400},
        {R"({"to":"1","text":"a","priority":"urgent"})", "application/json", 400},
        {R"({"to":"1","text":"a","pid":256})", "application/json", 400},
        {R"({"to":"1","text":"a","evil":1})", "application/json", 400},
        {R"({"to":"1\n2","text":"a"})", "application/json", 400},
        {R"({"to":["1"],"text":"a"})", "application/json", 400},
        {"to=1&text=a&text=b", "application/x-www-form-urlencoded", 400},
        {"to=1&text=%ZZ", "application/x-www-form-urlencoded", 400},
        {"to=1&text=a", "text/plain", 415},
        {"to=1&text=a", "", 415},
    };
    for (const auto& c : cases) {
        // Sent with the right token, so that the status comes from the body or its type and not
        // from the token check.
        const THttpResponse r = Call("POST", "/messages", c.Body, c.Type);
        EXPECT_EQ(r.Status, c.Status) << c.Body;
        EXPECT_NE(r.Body.find("\"error\""), std::string::npos) << c.Body;
    }
    // A known path with the wrong method is told apart from a path that doesn't exist.
    EXPECT_EQ(Call("GET", "/messages").Status, 405);
    EXPECT_EQ(Call("GET", "/other").Status, 404);
    EXPECT_EQ(FStore.CountOutbox().Queued, 0);
}

// Submissions from many connections at once share transactions: each is
// answered with the id of its own row, and a refused one among them holds
// up none of the others.
// Both ways of queueing: transactions shared by the submissions under way,
// and the store's outbox journal.
TEST_F(DaemonApiHandlerTest, ConcurrentSubmissionsEachGetTheirOwnRow)
{
    constexpr int kThreads = 8, kEach = 40;
    // Kept outside the loop over both ways of queueing, so an id given out in the first round may
    // not come back in the second.
    std::set<std::int64_t> ids;
    for (const bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "journaled" : "grouped");
        // The second round goes on with the same store and interface, already holding the 320 rows
        // of the first.
        if (journaled) {
            ASSERT_TRUE(FStore.OpenOutboxJournal());
        }
        // One list per thread, all made before the threads start, so each writes to its own
        // without a lock.
        std::vector<std::vector<std::pair<std::int64_t, std::string>>> answered(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Messages 3, 13, 23 and 33 of each thread are preceded by a cut-off JSON body
                    // that must get 400 while the others are being queued.
                    if (i % 10 == 3 && Call("POST", "/messages", "{\"to\":").Status != 400)
                        ++failures;
                    const std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i);
                    const THttpResponse r =
                        Call("POST", "/messages", nlohmann::json{{"to", "4917"}, {"text", text}}.dump());
                    // Failures are counted and not asserted here: an ASSERT in a thread would end
                    // only that thread's function.
                    if (r.Status != 202) {
                        ++failures;
                        continue;
                    }
                    answered[t].emplace_back(nlohmann::json::parse(r.Body)["id"].get<std::int64_t>(), text);
                }
            });
        // The lists are read only after every thread has ended.
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        for (const auto& list : answered)
            for (const auto& [id, text] : list) {
                // insert reports false for an id already there, which would mean that two
                // submissions were answered with the same row.
                EXPECT_TRUE(ids.insert(id).second) << id;
                const auto row = FStore.FindOutbox(id);
                ASSERT_TRUE(row) << id;
                EXPECT_EQ(row->Body, text);
            }
    }
    // Two rounds of 8 threads with 40 messages each: 640.
    EXPECT_EQ(ids.size(), std::size_t{2 * kThreads * kEach});
    EXPECT_EQ(FStore.CountOutbox().Queued, 2 * kThreads * kEach);
    // The refused bodies in between woke nothing.
    EXPECT_EQ(FWakes.load(), 2 * kThreads * kEach);
}

// A transaction that fails fails every submission it held; none is left
// waiting and none is answered 202. The answer names no path: the detail
// goes to the log.
TEST_F(DaemonApiHandlerTest, AFailedTransactionFailsEachOfItsSubmissions)
{
    // With the store closed, every write fails. TearDown closes it a second time, so Close has to
    // bear being called again.
    FStore.Close();
    std::mutex lock;
    std::vector<std::string> logged;
    // Set before the threads start, and locked because they may report failures at the same time.
    // It refers to variables of this test, so no request may follow once the test body has ended.
    FApi->OnFailure = [&](const std::string& aText) {
        const std::lock_guard<std::mutex> guard(lock);
        logged.push_back(aText);
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const THttpResponse r = Call("POST", "/messages", R"({"to":"4917","text":"lost"})");
                // A slash in the answer would point to a file path that slipped into it.
                if (r.Status == 500 && r.Body.find('/') == std::string::npos)
                    ++failed;
            }
        });
    for (std::thread& t : threads)
        t.join();
    // Six threads with five submissions each; one missing would mean a different status or a path
    // in the answer.
    EXPECT_EQ(failed.load(), 30);
    // One entry per submission, not one per transaction. An ASSERT, because logged[0] is read
    // next.
    ASSERT_EQ(logged.size(), 30u);
    EXPECT_NE(logged[0].find("POST /messages: "), std::string::npos) << logged[0];
}

// A long text is queued whole up to MaxParts; over it the answer names the
// field and the count.
TEST_F(DaemonApiHandlerTest, ALongTextIsQueuedUpToMaxParts)
{
    // Ten parts of 153 septets, the room left in each part beside the header that joins them.
    const std::string within = R"({"to":"1","text":")" + std::string(1530, 'a') + R"("})";
    EXPECT_EQ(Call("POST", "/messages", within, "application/json").Status, 202);
    // 1341 bytes written as two digits each: ten parts of 134 bytes hold 1340, so one byte is left
    // for an eleventh.
    const std::string over = R"({"to":"1","hex":")" + std::string(2 * 1341, 'A') + R"("})";
    const THttpResponse r = Call("POST", "/messages", over, "application/json");
    EXPECT_EQ(r.Status, 400);
    // The answer is JSON: the field's quotes come escaped.
    EXPECT_NE(r.Body.find(R"(\"hex\": The message needs 11 parts, more than MaxParts (10))"), std::string::npos)
        << r.Body;
    EXPECT_EQ(FStore.CountOutbox().Queued, 1);
}

TEST_F(DaemonApiHandlerTest, WithoutATokenOnlyLoopbackIsServed)
{
    // No token is set here, so only the address decides whether Start is allowed.
    TDaemonSettings open;
    open.ApiAddress = "0.0.0.0";
    TDaemonApi api(FStore, open, FMetrics, {}, {});
    EXPECT_THROW(api.Start(), EDaemonSettingsError);
    open.ApiAddress = "127.0.0.1";
    TDaemonApi local(FStore, open, FMetrics, {}, {});
    EXPECT_NO_THROW(local.Start());
}

TEST(OutboxRowTest, RowsFromOtherProgramsAreChecked)
{
    TOutboxMessage good;
    good.To = "4917";
    good.Body = "hi";
    EXPECT_EQ(OutboxRowFault(good, 10), "");
    // Both bodies fill exactly ten parts: 1530 septets at 153 each, and 670 characters at 67 each.
    // The one Cyrillic letter at the end puts the whole second text into UCS-2.
    for (const std::string& body : {std::string(1530, 'a'), std::string(669, 'z') + "\xd0\x96"}) {
        TOutboxMessage longer = good;
        longer.Body = body;
        EXPECT_EQ(OutboxRowFault(longer, 10), "") << body.size();
    }
    // Each case spoils one thing in a good row, so the fault found can only come from that change.
    // The lambdas capture nothing, which lets them be plain function pointers.
    struct {
        void (*Spoil)(TOutboxMessage&);
        const char* Fault;
    } cases[] = {
        {[](TOutboxMessage& m) { m.To = " "; }, "the number is empty"},
        {[](TOutboxMessage& m) { m.Priority = 7; }, "priority"},
        {[](TOutboxMessage& m) { m.Validity = -1; }, "validity"},
        {[](TOutboxMessage& m) { m.Body = "\xff"; }, "UTF-8"},
        {[](TOutboxMessage& m) { m.WithUDH = true; }, "binary"},
        {[](TOutboxMessage& m) { m.Binary = true, m.Body = "ZZ"; }, "hexadecimal"},
        // Long ones go as parts, up to MaxParts (10 here): 1530 septets are 10.
        {[](TOutboxMessage& m) { m.Body = std::string(1531, 'a'); }, "needs 11 parts, more than MaxParts (10)"},
        {[](TOutboxMessage& m) { m.Binary = true, m.Body = std::string(2 * 1341, '0'); }, "needs 11 parts"},
    };
    for (const auto& c : cases) {
        // A new copy each time, so that no case carries over the damage of the one before.
        TOutboxMessage m = good;
        c.Spoil(m);
        EXPECT_NE(OutboxRowFault(m, 10).find(c.Fault), std::string::npos) << c.Fault << ": " << OutboxRowFault(m, 10);
    }
}

}  // namespace
}  // namespace sorvik::daemon
