// The gateway simulator's queues and its control interface.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "GatewaySim.h"
#include "GatewayState.h"
#include "service/SoapCodec.h"

using namespace sorvik;
using namespace sorvik::sim;

TEST(GatewayState, HandsOutAgainWhatIsNotConfirmedInTime)
{
    // A take with nothing due waits 10 ms, and an unconfirmed item is due again after 50 ms. The
    // second take therefore ends before the item returns, and the 60 ms sleep outlasts that time;
    // changed values must keep this order.
    TGatewayState state({std::chrono::milliseconds(10), std::chrono::milliseconds(50), 100, true});
    TQueuedItem item;
    item.Text = "a";
    const std::string id = state.Enqueue("A", item);
    auto first = state.TakeForDelivery("A");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->MsgID, id);
    EXPECT_FALSE(state.TakeForDelivery("A"));  // handed out, not yet due again: the hold ends empty
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto again = state.TakeForDelivery("A");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->MsgID, id);
    // Taking the item did not remove it; the first Confirm does. A repeat, or a Confirm for an
    // account with no queue, returns false instead of throwing.
    EXPECT_TRUE(state.Confirm("A", id));
    EXPECT_FALSE(state.Confirm("A", id));
    EXPECT_EQ(state.Pending("A"), 0u);
    EXPECT_FALSE(state.Confirm("nobody", id));
}

// Enqueue gives the report an id of its own, but the client confirms it with RefMsgID, here
// "sent-1", so Confirm must look at that field for reports.
TEST(GatewayState, ReportsAreConfirmedByTheMessageTheyReportOn)
{
    TGatewayState state;
    TQueuedItem report;
    report.Kind = TItemKind::Report;
    report.RefMsgID = "sent-1";
    state.Enqueue("A", report);
    ASSERT_TRUE(state.TakeForDelivery("A"));
    EXPECT_TRUE(state.Confirm("A", "sent-1"));
}

TEST(GatewayState, AHeldReceiveWakesForANewItemAndForShutdown)
{
    // Both times are 30 s, so neither the end of a hold nor a second hand-out can cause a quick
    // return. The 50 ms sleeps let the main thread enter its wait before the event comes.
    TGatewayState state({std::chrono::milliseconds(30000), std::chrono::milliseconds(30000), 100, true});
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.Enqueue("A", TQueuedItem{});
    });
    EXPECT_TRUE(state.TakeForDelivery("A"));
    producer.join();
    // The item from the first half is unconfirmed but not due for 30 s, so this take blocks until
    // Shutdown ends it empty. The threads use state by reference and must be joined before it goes
    // out of scope.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.Shutdown();
    });
    EXPECT_FALSE(state.TakeForDelivery("A"));
    stopper.join();
}

// An account's own settings replace those under "*" as a whole; the two are not merged. A has one
// rule that cannot fire, yet the "*" rule for confirm does not reach it. B has no settings and
// falls back to "*". Rates of 1.0 and 0.0 keep the outcome certain.
TEST(GatewayState, FaultRulesByAccountOperationAndRate)
{
    TGatewayState state;
    TAccountSettings all;
    all.Faults.push_back({TFaultKind::Http500, 1.0, "confirm", 0});
    state.SetAccountSettings("*", all);
    TAccountSettings a;
    a.LatencyMs = 7;
    a.Faults.push_back({TFaultKind::Reset, 0.0, "", 0});
    state.SetAccountSettings("A", a);
    EXPECT_EQ(state.FaultFor("B", "confirm").Kind, TFaultKind::Http500);
    EXPECT_EQ(state.FaultFor("B", "receive").Kind, TFaultKind::None);
    EXPECT_EQ(state.FaultFor("A", "confirm").Kind, TFaultKind::None);  // its own rules, at rate 0
    EXPECT_EQ(state.LatencyFor("A"), 7u);
    EXPECT_EQ(state.LatencyFor("B"), 0u);
}

TEST(GatewayControl, CommandsAndHostileBodies)
{
    TGatewaySim simulator({});
    auto call = [&](const std::string& aPath, const std::string& aBody) {
        THttpRequest request;
        request.Method = "POST";
        request.Path = aPath;
        request.Body = aBody;
        return simulator.HandleControl(request);
    };
    auto ok = call("/enqueue", R"({"account":"A","kind":"binary","data_hex":"01AB","count":3})");
    EXPECT_EQ(ok.Status, 200) << ok.Body;
    EXPECT_EQ(nlohmann::json::parse(ok.Body)["ids"].size(), 3u);
    EXPECT_EQ(simulator.State().Pending("A"), 3u);
    EXPECT_EQ(call("/faults", R"({"account":"*","latency_ms":5,"faults":[{"kind":"reset","rate":0.5}]})").Status, 200);
    EXPECT_EQ(call("/config", R"({"receive_hold_ms":10})").Status, 200);
    EXPECT_EQ(simulator.State().Config().ReceiveHold, std::chrono::milliseconds(10));
    auto counters = call("/counters", "");
    EXPECT_EQ(nlohmann::json::parse(counters.Body)["pending"], 3);

    // Well-formed JSON nested 100000 deep: it has to end in a 400, not in an exhausted stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* path;
        std::string body;
        int status;
    };
    // Several bodies name account A and fail on a later field, which gives the final check on its
    // queue a meaning. The body with byte 0xFF is not valid UTF-8; nlohmann::json throws by
    // default when it dumps such a string, so an error answer that quoted it unchanged would not
    // be parseable JSON.
    const Case cases[] = {
        {"/enqueue", "not json", 400},
        {"/enqueue", "[]", 400},
        {"/enqueue", deep, 400},
        {"/enqueue", R"({"account":5})", 400},
        {"/enqueue", R"({"kind":"text"})", 400},
        {"/enqueue", R"({"account":"A","count":0})", 400},
        {"/enqueue", R"({"account":"A","kind":"video"})", 400},
        {"/enqueue", R"({"account":"A","data_hex":"ZZ"})", 400},
        {"/enqueue", R"({"account":"A","kind":"report"})", 400},
        {"/enqueue", std::string("{\"account\":\"\xff\"}"), 400},
        {"/faults", R"({"faults":[{"kind":"meteor"}]})", 400},
        {"/faults", R"({"faults":[{"kind":"refuse"}]})", 400},
        {"/faults", R"({"faults":[{"kind":"reset","rate":2}]})", 400},
        {"/faults", R"({"faults":"reset"})", 400},
        {"/config", R"({"receive_hold_ms":-1})", 400},
        {"/nothing", "", 404},
    };
    for (const Case& c : cases) {
        const THttpResponse r = call(c.path, c.body);
        EXPECT_EQ(r.Status, c.status) << c.path << " " << c.body.substr(0, 60);
        EXPECT_NO_THROW(nlohmann::json::parse(r.Body)) << r.Body;
    }
    EXPECT_EQ(simulator.State().Pending("A"), 3u);  // nothing half-done by a refused command
}

TEST(GatewaySim, AnswersGarbageWithAFaultAndCountsIt)
{
    TGatewaySim simulator({});
    THttpRequest request;
    request.Method = "POST";
    request.Path = "/sorvik/services/PPGwPort";
    // The last body declares an external entity. If the parser resolved it, the file's text would
    // replace &b; and could be echoed in the fault, which the search for "root:" would show.
    for (const char* body :
         {"", "<x/>", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY b SYSTEM \"file:///etc/passwd\">]><a>&b;</a>"}) {
        request.Body = body;
        const THttpResponse r = simulator.HandleGateway(request);
        EXPECT_EQ(r.Status, 500) << body;
        EXPECT_NE(r.Body.find("Fault"), std::string::npos);
        EXPECT_EQ(r.Body.find("root:"), std::string::npos);
    }
    request.Path = "/elsewhere";
    EXPECT_EQ(simulator.HandleGateway(request).Status, 404);
    // Three refused bodies and one request to an unknown path make 4: the 404 counts as a bad
    // request too.
    EXPECT_EQ(simulator.State().Counters().BadRequests, 4u);
}

// A push is PushPPGw.send in RPC style as the push side reads it; an item
// goes only on a SUCCESS answer, anything else brings it again after the
// delay, and the account's order holds throughout.
TEST(GatewaySim, PushesInOrderAndAgainUntilSuccess)
{
    TGatewaySim simulator({});
    // These three are declared before the listener whose handler uses them, so they outlive it.
    std::mutex lock;
    std::vector<std::string> seen;  // guarded by lock
    int failFirst = 2;              // guarded by lock
    THttpServer listener;
    listener.OnRequest = [&](const THttpRequest& aRequest) {
        THttpResponse answer;
        answer.Headers.emplace_back("Content-Type", "text/xml");
        try {
            TSoapRequest call = ReadRequest(aRequest.Body, aRequest.Header("SOAPAction"), aRequest.Path);
            auto mc = TakeObject<MessageContainer>(call.Arguments.at(0));
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(mc->textSms ? mc->textSms->text : "(report)");
            // The value drops by one on each call: 2 and 1 throw and become a 500 for a, 0 gives
            // SUCCESS for a, -1 drops to -2 and gives APPL_ERROR for b, and the next two give
            // SUCCESS for b and c. The text is recorded first, so failed attempts are in seen too.
            if (failFirst-- > 0)
                throw std::runtime_error("try again");
            Response ok;
            ok.type_ = failFirst == -2 ? "APPL_ERROR" : ResponseTypeSuccess;  // the second success is refused
            answer.Body = WriteResponse(PushPPGwInfo(), "send", &ok);
        } catch (const std::exception& E) {
            answer.Status = 500;
            answer.Body = WriteFault(E);
        }
        return answer;
    };
    listener.Start();
    for (const char* text : {"a", "b", "c"}) {
        TQueuedItem item;
        item.Text = text;
        simulator.State().Enqueue("P", item);
    }
    THttpRequest command;
    command.Method = "POST";
    command.Path = "/push";
    command.Body = R"({"account":"P","url":"http://127.0.0.1:)" + std::to_string(listener.Port()) +
                   R"(/soap/PushPPGw","retry_ms":5})";
    ASSERT_EQ(simulator.HandleControl(command).Status, 200);
    // The deadline keeps a stuck push from hanging the test; the comparisons below then fail
    // instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (simulator.State().Pending("P") != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    command.Body = R"({"account":"P"})";
    ASSERT_EQ(simulator.HandleControl(command).Status, 200);
    listener.Stop();

    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "a", "b", "b", "c"}));
    const auto counters = nlohmann::json::parse(simulator
                                                    .HandleControl([] {
                                                        THttpRequest r;
                                                        r.Path = "/counters";
                                                        return r;
                                                    }())
                                                    .Body);
    EXPECT_EQ(counters["push"], 6);
    EXPECT_EQ(counters["push_success"], 3);
    EXPECT_EQ(counters["push_failed"], 3);

    // Refused in turn: a missing account, a URL that is not HTTP, and a negative delay.
    for (const char* bad : {R"({"url":"http://x"})", R"({"account":"P","url":"file:///etc/passwd"})",
                            R"({"account":"P","url":"http://x","retry_ms":-5})"}) {
        command.Body = bad;
        EXPECT_EQ(simulator.HandleControl(command).Status, 400) << bad;
    }
}
