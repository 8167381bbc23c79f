// The simulator's long messages: received ones queued as their parts, sent
// parts reported on one by one, and a part refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "GatewayParts.h"
#include "GatewaySim.h"
#include "connect/ConnectHelpers.h"
#include "service/SmsParts.h"
#include "service/SoapCodec.h"

using namespace sorvik;
using namespace sorvik::sim;

namespace {

// aCount counts pieces, not bytes: 135 times "Ж" is 270 bytes of UTF-8 but 135 units of UCS-2.
std::string Repeat(const std::string& aPiece, std::size_t aCount)
{
    std::string text;
    for (std::size_t i = 0; i < aCount; ++i)
        text += aPiece;
    return text;
}

// The part number each item's header names, and that all name aCount parts.
std::vector<std::size_t> PartNumbers(const std::vector<TQueuedItem>& aItems, std::size_t aCount)
{
    // The numbers keep the order of the items, so callers can check the queueing order too. An
    // item without the element is reported and skipped, which shortens the result; a fatal ASSERT
    // is not possible in a function that returns a value.
    std::vector<std::size_t> numbers;
    for (const TQueuedItem& item : aItems) {
        const auto concat = FindConcatElement(item.Header);
        EXPECT_TRUE(concat) << StrToHex(item.Header);
        if (!concat)
            continue;
        EXPECT_EQ(concat->Count, aCount);
        numbers.push_back(concat->Index);
    }
    return numbers;
}

// Builds the request in memory, so the simulator's handlers can be called directly with no server
// or port.
THttpRequest Post(const std::string& aPath, const std::string& aBody)
{
    THttpRequest request;
    request.Method = "POST";
    request.Path = aPath;
    request.Body = aBody;
    return request;
}

// Calls the gateway's PPGw port without HTTP and reads the answer's object.
template <class T>
std::unique_ptr<T> Call(TGatewaySim& aSim, const std::string& aOperation, const std::vector<TSoapArg>& aArgs)
{
    // The operation name is needed twice, to write the request and to find the matching answer. A
    // failed status is recorded without stopping, so callers test the returned pointer before they
    // use it.
    const THttpResponse r =
        aSim.HandleGateway(Post("/sorvik/services/PPGwPort", WriteRequest(PPGwInfo(), aOperation, aArgs)));
    EXPECT_EQ(r.Status, 200) << r.Body;
    TSoapValue value = ReadResponse(r.Body, PPGwInfo(), aOperation);
    return TakeObject<T>(value);
}

}  // namespace

TEST(GatewayParts, AMessageCutAsTheClientCountsItInTheOrderAsked)
{
    // One more than the 160 characters that fit a single GSM message, so it must be cut in two.
    const std::string gsm = Repeat("a", 161);
    const std::string ucs2 = Repeat("Ж", 135);  // 67 + 67 + 1 units
    // One octet more than a single message's 140; with the concatenation header a part holds 134,
    // which leaves 7 for the second.
    const std::string binary(141, '\x5A');
    struct Case {
        const char* what;
        TItemKind kind;
        std::string payload;
        std::string userHeader;
        // An empty order asks for every part once, from 1 up. count is how many parts the message
        // is cut into, while numbers lists those expected in the queue, so the two differ when a
        // part is missing or repeated.
        std::vector<std::size_t> order;
        std::size_t count;
        std::vector<std::size_t> numbers;
        std::int32_t dcs;
    };
    const Case cases[] = {
        {"GSM, in order", TItemKind::Text, gsm, "", {}, 2, {1, 2}, DcsGsmStored},
        {"UCS-2, out of order", TItemKind::Text, ucs2, "", {3, 1, 2}, 3, {3, 1, 2}, DcsUcs2Stored},
        {"a part missing", TItemKind::Text, ucs2, "", {1, 3}, 3, {1, 3}, DcsUcs2Stored},
        {"a part repeated", TItemKind::Text, gsm, "", {1, 2, 1}, 2, {1, 2, 1}, DcsGsmStored},
        {"binary", TItemKind::Binary, binary, "", {}, 2, {1, 2}, DcsBinary},
        {"binary with a header",
         TItemKind::Binary,
         binary,
         std::string("\x05\x04\x0B\x84\x23\xF0", 6),
         {},
         2,
         {1, 2},
         DcsBinary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLongMessage message;
        // Chooses the field to assign to, not just the value: a text case fills Text and a binary
        // one Data, and the other stays empty.
        message.Kind = c.kind;
        (c.kind == TItemKind::Text ? message.Text : message.Data) = c.payload;
        message.UserHeader = c.userHeader;
        message.Reference = 0xA7;
        message.Order = c.order;
        const std::vector<TQueuedItem> items = PartsOf(message);
        EXPECT_EQ(PartNumbers(items, c.count), c.numbers);
        // Pieces are stored by part number, which undoes the queueing order; a repeated part
        // overwrites its slot with the same content. Part numbers start at 1, hence the - 1 below.
        std::vector<std::string> pieces(c.count);
        for (const TQueuedItem& item : items) {
            EXPECT_EQ(item.Kind, c.kind);
            EXPECT_TRUE(item.MultiPart);
            EXPECT_EQ(item.DataCodingScheme, c.dcs);
            EXPECT_EQ(FindConcatElement(item.Header)->Reference, 0xA7);
            // The concatenation element is five octets long: identifier, length, reference, count
            // and index. Without user elements the header ends there, and substr(5) gives an empty
            // string.
            EXPECT_EQ(item.Header.substr(5), c.userHeader);  // the user's elements follow the concatenation element
            pieces[FindConcatElement(item.Header)->Index - 1] = c.kind == TItemKind::Text ? item.Text : item.Data;
        }
        // Comparing sizes is enough for the cases above: {1, 3} of 3 parts is left out, {1, 2, 1}
        // of 2 is joined. A new case that repeats one part and lacks another would need a stricter
        // test.
        if (c.numbers.size() >= c.count) {  // every part there: joined, they are the message
            std::string joined;
            for (const std::string& piece : pieces)
                joined += piece;
            EXPECT_EQ(joined, c.payload);
        }
    }

    TLongMessage bad;
    bad.Text = gsm;
    // The text makes two parts numbered from 1, so 0 lies below the range and 3 above it; in {1,
    // 3} the valid first entry must not save the order.
    for (const std::vector<std::size_t>& order : {std::vector<std::size_t>{0}, std::vector<std::size_t>{1, 3}}) {
        bad.Order = order;
        EXPECT_THROW(PartsOf(bad), Exception);
    }
    bad.Kind = TItemKind::Report;
    // The bad order is cleared so that the kind alone can cause the exception.
    bad.Order.clear();
    EXPECT_THROW(PartsOf(bad), Exception);
}

// Through the control interface and a receive, as a client sees the parts.
TEST(GatewayParts, QueuedPartsReachTheClientWithHeaderAndMultiPart)
{
    TGatewaySim simulator({});
    // Seven units twenty times over are cut as 67 + 67 + 6. Held as JSON so that dump() below adds
    // the quotes and escapes.
    const nlohmann::json text = Repeat("Привет ", 20);  // 140 units of UCS-2: three parts
    auto r = simulator.HandleControl(
        Post("/enqueue-parts",
             R"({"account":"A","from":"+1","to":"+2","reference":9,"order":[2,1,3,2],"text":)" + text.dump() + "}"));
    ASSERT_EQ(r.Status, 200) << r.Body;
    const auto answer = nlohmann::json::parse(r.Body);
    // "parts" counts the pieces of the message, three, while "ids" has one entry for each queued
    // item, four, because the order names part 2 twice.
    EXPECT_EQ(answer["parts"], 3);
    EXPECT_EQ(answer["reference"], 9);
    ASSERT_EQ(answer["ids"].size(), 4u);
    EXPECT_NE(answer["ids"][0], answer["ids"][3]);  // a part brought twice comes under two ids

    std::vector<std::string> headers;
    // Each receive brings one item, and the ids must come back in the order the command returned
    // them.
    for (int i = 0; i < 4; ++i) {
        auto mc = Call<MessageContainer>(simulator, "receive", {std::string_view("A")});
        ASSERT_TRUE(mc && mc->textSms);
        EXPECT_TRUE(mc->textSms->multiPart);
        EXPECT_EQ(mc->textSms->dataCodingScheme, DcsUcs2Stored);
        EXPECT_EQ(mc->textSms->msgID, answer["ids"][i]);
        headers.push_back(StrToHex(BytesToString(mc->textSms->header)));
    }
    // Read as identifier 00, length 03, reference 09, three parts, then the part number; the last
    // octets 02, 01, 03, 02 repeat the order asked for.
    EXPECT_EQ(headers, (std::vector<std::string>{"00030903"
                                                 "02",
                                                 "0003090301", "0003090303", "0003090302"}));

    // A single message is as it always was; a binary part carries its header.
    ASSERT_EQ(simulator.HandleControl(Post("/enqueue", R"({"account":"B","text":"hi"})")).Status, 200);
    // The 282 hexadecimal digits are 141 octets, two parts, of which the order queues only the
    // second.
    ASSERT_EQ(simulator
                  .HandleControl(Post("/enqueue-parts", R"({"account":"B","kind":"binary","reference":1,"data_hex":")" +
                                                            std::string(282, 'A') + R"(","order":[2]})"))
                  .Status,
              200);
    // The plain text was queued first for this account, so it is received before the binary part.
    auto single = Call<MessageContainer>(simulator, "receive", {std::string_view("B")});
    ASSERT_TRUE(single && single->textSms);
    EXPECT_FALSE(single->textSms->multiPart);
    EXPECT_TRUE(single->textSms->header.empty());
    EXPECT_EQ(single->textSms->dataCodingScheme, 242);
    auto binary = Call<MessageContainer>(simulator, "receive", {std::string_view("B")});
    ASSERT_TRUE(binary && binary->binarySms);
    // The header still says part 2 of 2 although part 1 was never queued, so a receiver can tell
    // that one is missing.
    EXPECT_EQ(StrToHex(BytesToString(binary->binarySms->header)), "0003010202");
    EXPECT_EQ(binary->binarySms->data.size(), 7u);  // 141 octets: 134 and the rest

    // Taken before the refused commands, so the comparison after the loop does not depend on what
    // the receives above left behind.
    const std::size_t pending = simulator.State().Pending("A");
    // Among these, 256 does not fit the single octet of the reference, 0 and -1 lie below the
    // first part number, and "1" is a string where a list is needed.
    for (const char* bad :
         {R"({"text":"x"})", R"({"account":"A","kind":"report"})", R"({"account":"A","reference":256})",
          R"({"account":"A","order":[0]})", R"({"account":"A","order":[2]})", R"({"account":"A","order":[-1]})",
          R"({"account":"A","order":"1"})", R"({"account":"A","kind":"binary","data_hex":"ZZ"})"}) {
        const THttpResponse refused = simulator.HandleControl(Post("/enqueue-parts", bad));
        EXPECT_EQ(refused.Status, 400) << bad << " " << refused.Body;
    }
    EXPECT_EQ(simulator.State().Pending("A"), pending);  // nothing half-queued by a refused command
}

// Every part is a send of its own: each gets its own delivery report, and
// the one part told to fail is refused once, its report never queued.
TEST(GatewayParts, EachSentPartIsReportedAndTheNamedOneRefused)
{
    TGatewaySim simulator({});
    // Set before the first send, because the simulator counts the parts as they arrive.
    ASSERT_EQ(simulator.HandleControl(Post("/config", R"({"refuse_part":2})")).Status, 200);
    // An empty header makes an ordinary message, any other a part, so multiPart always agrees with
    // the header. A missing answer becomes "(none)" and fails the comparison instead of
    // dereferencing null.
    auto send = [&](const std::string& aMsgID, const std::string& aHeader) {
        MessageContainer mc;
        mc.selector = SelectorTextSms;
        mc.textSms = std::make_unique<TextSms>();
        mc.textSms->baID = "A";
        mc.textSms->msgID = aMsgID;
        mc.textSms->text = "part";
        mc.textSms->header = StringToBytes(aHeader);
        mc.textSms->multiPart = !aHeader.empty();
        auto answer = Call<Response>(simulator, "send", {static_cast<const TRemotable*>(&mc)});
        return answer ? answer->code : std::string("(none)");
    };
    EXPECT_EQ(send("m1", ConcatPartHeader(5, 3, 1)), "ISUC_SEND");
    // Were it counted, this would be the second send and would be refused in place of m2.
    EXPECT_EQ(send("single", ""), "ISUC_SEND");  // not a part: not counted
    EXPECT_EQ(send("m2", ConcatPartHeader(5, 3, 2)), "EAPP_REFUSED");
    EXPECT_EQ(send("m2", ConcatPartHeader(5, 3, 2)), "ISUC_SEND");  // sent again, it goes
    EXPECT_EQ(send("m3", ConcatPartHeader(5, 3, 3)), "ISUC_SEND");

    std::vector<std::string> reported;
    // A wait of zero makes the call return nothing once the queue is empty, which ends the loop.
    // Each report is confirmed under the id of the message it reports on.
    while (auto item = simulator.State().TakeForPush("A", std::chrono::milliseconds(0))) {
        EXPECT_EQ(item->Kind, TItemKind::Report);
        reported.push_back(item->RefMsgID);
        simulator.State().Confirm("A", item->RefMsgID);
    }
    // m2 appears once though it was sent twice: the refused attempt left no report, the accepted
    // one did.
    EXPECT_EQ(reported, (std::vector<std::string>{"m1", "single", "m2", "m3"}));
    // m1, both attempts at m2, and m3: a refused part still counts as sent, the single message
    // does not.
    EXPECT_EQ(simulator.State().Counters().SendPart, 4u);
    const auto log = simulator.State().RequestLog();
    // All five sends are logged, the refused one included, and the call to /config is not.
    ASSERT_EQ(log.size(), 5u);
    // The first entry is m1: reference 05, three parts, part 1. The single message after it must
    // not mention a header at all.
    EXPECT_NE(log[0].Summary.find("header=0003050301 multiPart=true"), std::string::npos) << log[0].Summary;
    EXPECT_EQ(log[1].Summary.find("header="), std::string::npos) << log[1].Summary;
}
