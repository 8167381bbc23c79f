// Hostile input at the service's doors: the HTTP interface (JSON and form
// bodies, ids, failures on this side) and the outbox's check of rows other
// programs write, with the table of hostile texts and numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../client/RawHttp.h"
#include "../service/SmsInputCases.h"
#include "daemon/Api.h"
#include "daemon/DaemonSettings.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxMessage.h"
#include "store/sqlite/SqliteMessageStore.h"

using namespace sorvik;
using namespace sorvik::daemon;
namespace fs = std::filesystem;

namespace {

// Escapes each byte but ASCII letters and digits, a space as %20 and not as a plus sign. ESC
// (0x1B) becomes "%1B": the high half picks '1', the low half 'B'.
std::string FormEncoded(const std::string& aValue)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is not allowed in isalnum and would index
    // outside the digit table.
    for (unsigned char c : aValue)
        if (std::isalnum(c))
            out += static_cast<char>(c);
        else
            out += std::string("%") + hex[c >> 4] + hex[c & 15];
    return out;
}

// The text between a JSON string's quotes, the bytes as they are: a body
// no JSON library would write, as a hostile client sends it.
std::string JsonString(const std::string& aValue)
{
    const nlohmann::json j = aValue;
    try {
        // The result brings its own quotes, so callers put it straight after the colon. dump
        // throws for bytes that are not UTF-8, and only those values go out raw, so that the
        // refusal comes from the service and not from this helper.
        return j.dump();
    } catch (const nlohmann::json::type_error&) {
        return "\"" + aValue + "\"";  // not UTF-8
    }
}

// Runs TDaemonApi over a SQLite store in a directory of its own. Call and Form pass a request
// straight to Handle without a socket; only a test that calls Start goes through the network.
class ApiInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep tests that run at the same time apart; a directory left by
        // an earlier run with the same id is cleared first.
        FDir = fs::temp_directory_path() / ("sorvik-api-input-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FStore.Open((FDir / "store.db").string());
        FSettings.ApiAddress = "127.0.0.1";
        // Port 0 lets the system pick a free port, which Port() tells after Start.
        FSettings.ApiPort = 0;
        // Must stay the same as the token in Call and in the raw request of the server test.
        FSettings.ApiToken = "t0ken";
        FApi = std::make_unique<TDaemonApi>(
            FStore, FSettings, FMetrics, [] {}, [] { return 0u; });
        FApi->OnFailure = [this](const std::string& aText) { FLogged.push_back(aText); };
    }
    void TearDown() override
    {
        // The interface works on FStore, so it goes before the store is closed.
        FApi.reset();
        FStore.Close();
        fs::remove_all(FDir);
    }
    THttpResponse Call(const std::string& aMethod, const std::string& aPath, const std::string& aBody = "",
                       const std::string& aType = "application/json")
    {
        THttpRequest r;
        r.Method = aMethod;
        r.Path = aPath;
        r.Body = aBody;
        r.PeerAddress = "127.0.0.1";
        r.Headers.emplace("Content-Type", aType);
        r.Headers.emplace("Authorization", "Bearer t0ken");
        return FApi->Handle(r);
    }
    THttpResponse Form(const std::string& aBody) { return Call("POST", "/messages", aBody, kForm); }
    static std::string ErrorOf(const THttpResponse& aAnswer)
    {
        // Parses without exceptions: a body that is not JSON gives a discarded value, which is no
        // object, and the raw body is returned so that a failed check can show it.
        const auto body = nlohmann::json::parse(aAnswer.Body, nullptr, false);
        return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : aAnswer.Body;
    }

    static constexpr const char* kForm = "application/x-www-form-urlencoded";
    fs::path FDir;
    TSqliteMessageStore FStore;
    TDaemonSettings FSettings;
    TMetrics FMetrics;
    std::vector<std::string> FLogged;
    std::unique_ptr<TDaemonApi> FApi;
};

TEST_F(ApiInputTest, HostileTextsAndNumbersAreRefusedNamingTheField)
{
    // Counts the requests that had to be accepted, to be compared with the rows in the store at
    // the end.
    std::int64_t accepted = 0;
    const auto expect = [&](const THttpResponse& aAnswer, bool aValid, const std::string& aField,
                            const std::string& aWhat) {
        if (aValid) {
            EXPECT_EQ(aAnswer.Status, 202) << aWhat << ": " << aAnswer.Body;
            ++accepted;
            return;
        }
        EXPECT_EQ(aAnswer.Status, 400) << aWhat;
        // A JSON body that is not UTF-8 is refused as a whole; any other
        // names the field.
        const std::string error = ErrorOf(aAnswer);
        // rfind with position 0 tests for a prefix: the error has to begin with the quoted field
        // name.
        EXPECT_TRUE(error.rfind("\"" + aField + "\": ", 0) == 0 || error == "the body is not a JSON object")
            << aWhat << ": " << error;
    };
    // Each text goes in through both doors, form and JSON, and has to meet the same verdict at
    // each.
    for (const auto& c : test::HostileTexts()) {
        expect(Form("to=4917&text=" + FormEncoded(c.Value)), c.Valid, "text", std::string("form ") + c.Name);
        expect(Call("POST", "/messages", R"({"to":"4917","text":)" + JsonString(c.Value) + "}"), c.Valid, "text",
               std::string("JSON ") + c.Name);
    }
    // What a JSON client sends for NUL and ESC.
    for (const char* body : {R"({"to":"4917","text":"a\u0000b"})", R"({"to":"4917","text":"a\u001b[2Jb"})"}) {
        const THttpResponse r = Call("POST", "/messages", body);
        EXPECT_EQ(r.Status, 400) << body;
        // Characters are counted from 1: 'a' is the first, the control character the second. The
        // JSON escapes are plain ASCII in the body, so the check has to look at the decoded text.
        EXPECT_EQ(ErrorOf(r).rfind("\"text\": character 2 is a control character", 0), 0u) << ErrorOf(r);
    }
    for (const auto& c : test::HostileNumbers()) {
        expect(Form("to=" + FormEncoded(c.Value) + "&text=x"), c.Valid, "to", std::string("form ") + c.Name);
        expect(Call("POST", "/messages", R"({"text":"x","to":)" + JsonString(c.Value) + "}"), c.Valid, "to",
               std::string("JSON ") + c.Name);
    }
    // A space, letters and a control character are no digits; the third suffix is digits alone, 23
    // of them, and is refused all the same.
    for (const char* suffix : {"4 2", "abc", "12345678901234567890123", "4\x1b"}) {
        expect(Form("to=4917&text=x&from=" + FormEncoded(suffix)), false, "from", suffix);
        expect(Call("POST", "/messages", R"({"to":"4917","text":"x","from":)" + JsonString(suffix) + "}"), false,
               "from", suffix);
    }
    // Leading zeros are allowed in a suffix, unlike in a message id.
    expect(Form("to=4917&text=x&from=0042"), true, "from", "a suffix");
    // Equal counts show that no refused request left a row behind.
    EXPECT_EQ(FStore.CountOutbox().Queued, accepted);
    // Two valid texts and two valid numbers, each sent as form and JSON, and the one suffix: 4 + 4
    // + 1 = 9. A valid entry added to either table changes this sum.
    EXPECT_EQ(accepted, 2 * 2 + 2 * 2 + 1);
}

TEST_F(ApiInputTest, AKeyGivenTwiceIsRefused)
{
    const struct {
        const char* Body;
        const char* Error;
    } cases[] = {
        {R"({"to":"4917","to":"4918","text":"a"})", "the field \"to\" is given twice"},
        {R"({"to":"4917","text":"a","text":"a"})", "the field \"text\" is given twice"},
        {R"({"to":"4917","text":"a","pid":1,"pid":2})", "the field \"pid\" is given twice"},
    };
    // A JSON library commonly keeps just one value of a repeated key, and the message could go to
    // a number the client did not mean. The answer names the repeated key instead.
    for (const auto& c : cases) {
        const THttpResponse r = Call("POST", "/messages", c.Body);
        EXPECT_EQ(r.Status, 400) << c.Body;
        EXPECT_EQ(ErrorOf(r), c.Error);
    }
    // The form door refuses a repeated field as well.
    EXPECT_EQ(Form("to=4917&to=4918&text=a").Status, 400);
    EXPECT_EQ(FStore.CountOutbox().Queued, 0);
}

TEST_F(ApiInputTest, AnIdIsDigitsAloneOrNoRow)
{
    // The first row of a fresh store gets the id 1, so the odd spellings of 1 below would find it
    // if they were read leniently.
    ASSERT_EQ(Call("POST", "/messages", R"({"to":"4917","text":"a"})").Status, 202);
    EXPECT_EQ(Call("GET", "/messages/1").Status, 200);
    // 9223372036854775808 is one more than a signed 64-bit integer holds. The last entry gives its
    // length, as the NUL byte would otherwise end the text after "1".
    for (const std::string& id :
         std::vector<std::string>{"01", "001", "+1", "-1", "1 ", " 1", "1x", "0x1", "0", "1.0", "99999999999999999999",
                                  "9223372036854775808", std::string("1\0", 2)})
        EXPECT_EQ(Call("GET", "/messages/" + id).Status, 404) << testing::PrintToString(id);
}

// Through the real server: an escaped NUL names no row, and a failure on
// this side is answered without the store's path, which goes to the log.
TEST_F(ApiInputTest, TheServerKeepsEscapedBytesAndPathsToItself)
{
    ASSERT_EQ(Call("POST", "/messages", R"({"to":"4917","text":"a"})").Status, 202);
    FApi->Start();
    // Writes the request by hand so that the escapes in aTarget reach the server as they stand. An
    // empty body makes it a GET, any other a POST.
    const auto get = [this](const std::string& aTarget, const std::string& aBody = {}) {
        test::TRawConnection c("127.0.0.1", FApi->Port());
        EXPECT_TRUE(c.Connected());
        const std::string method = aBody.empty() ? "GET" : "POST";
        c.Send(method + " " + aTarget + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\n" +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(aBody.size()) +
               "\r\nConnection: close\r\n\r\n" + aBody);
        return c.ReadAnswer();
    };
    // The plain id is found, so the refusals that follow come from the escaped bytes alone.
    EXPECT_EQ(test::TRawConnection::Status(get("/messages/1")), "200");
    for (const char* target : {"/messages/1%00", "/messages/1%00%00", "/messages/1%20", "/messages/%2B1"})
        EXPECT_NE(test::TRawConnection::Status(get(target)), "200") << target;

    // Closing the store under the running server makes the next POST fail on this side, with
    // nothing wrong in the request.
    FStore.Close();
    const std::string answer = get("/messages", R"({"to":"4917","text":"a"})");
    EXPECT_EQ(test::TRawConnection::Status(answer), "500") << answer;
    EXPECT_EQ(answer.find(FDir.string()), std::string::npos) << answer;
    // Stricter than the check before: no slash at all in the body, so no other path shows either.
    EXPECT_EQ(test::TRawConnection::Body(answer).find('/'), std::string::npos) << answer;
    // One entry only: the odd ids before were answered without being logged as failures.
    ASSERT_EQ(FLogged.size(), 1u);
    EXPECT_EQ(FLogged[0].rfind("HTTP interface: POST /messages: ", 0), 0u) << FLogged[0];
    FApi->Stop();
}

// A row another program wrote holds the rule too: refused at once with its
// reason (the sender never tries it, so the rows behind it go on).
TEST(OutboxRowInput, HostileRowsAreRefusedWithTheirReason)
{
    TOutboxMessage good;
    good.To = "+491701234567";
    good.Body = "hi";
    // The row has to pass unchanged; otherwise the refusals below would prove nothing about the
    // one field each of them alters.
    ASSERT_EQ(OutboxRowFault(good, 10), "");
    for (const auto& c : test::HostileTexts()) {
        TOutboxMessage row = good;
        row.Body = c.Value;
        const std::string fault = OutboxRowFault(row, 10);
        EXPECT_EQ(fault.empty(), c.Valid) << c.Name << ": " << fault;
        if (!c.Valid) {
            // The reason has to point at a character of the text, so a row refused for something
            // else does not pass.
            EXPECT_EQ(fault.rfind("the text: character ", 0), 0u) << c.Name << ": " << fault;
        }
    }
    for (const auto& c : test::HostileNumbers()) {
        TOutboxMessage row = good;
        row.To = c.Value;
        EXPECT_EQ(OutboxRowFault(row, 10).empty(), c.Valid) << c.Name << ": " << OutboxRowFault(row, 10);
    }
    // What the row reader gives for a column that is not a whole number.
    for (int TOutboxMessage::*column :
         {&TOutboxMessage::Priority, &TOutboxMessage::Validity, &TOutboxMessage::Report, &TOutboxMessage::PID}) {
        // A fresh copy for each column, so one fault cannot hide whether the next column is
        // checked.
        TOutboxMessage row = good;
        row.*column = -1;
        EXPECT_NE(OutboxRowFault(row, 10), "");
    }
    // A flag that held no 0 or 1 reads as false, so only its name tells.
    TOutboxMessage flag = good;
    // The other fields keep their good values, so the refusal can come only from this name, which
    // the reason repeats.
    flag.Unreadable = "binary";
    EXPECT_EQ(OutboxRowFault(flag, 10), "the column binary does not hold a whole number of its range");
    TOutboxMessage suffix = good;
    suffix.From = "42; DROP";
    // '4' and '2' are digits, so the semicolon at place 3 is the first fault; the reason names
    // that one and not the space or letters after it.
    EXPECT_EQ(OutboxRowFault(suffix, 10), "character 3 of the sender suffix (';') is not a digit");
}

}  // namespace
