/*
 * Checks the SOAP codec from both ends: requests are written, responses and faults are read, and
 * the document-style server functions close the loop for round trips. Written documents are
 * compared with golden files through CanonicalXml, while responses are put together by hand from
 * Wrapper, ResponseBody and Envelope. The port tests replace the network with TCannedTransport. A
 * TSoapArg borrows its value, which must outlive the write; an object read back is owned by its
 * TSoapValue until TakeObject takes it. The last tests write from many threads at once and compare
 * XML escaping with a slow reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SoapTestSupport.h"
#include "service/SoapCodec.h"
#include "service/SoapTexts.h"
#include "service/SoapXml.h"

namespace sorvik {
namespace {

using test::CanonicalXml;
using test::Envelope;
using test::Golden;
using test::NS;

// The argument borrows the text: pass literals or strings that outlive it.
TSoapArg Str(std::string_view s)
{
    return s;
}

// Keeps only the pointer: the object must live until the write is done, and a change to it shows
// in the next write with the same argument. A null pointer is allowed and reads back as null.
TSoapArg Obj(const TRemotable* o)
{
    return o;
}

// ------------------------------------------------------------ writing requests

TEST(SoapWriteRequest, PingAndEmptyAccountMatchGoldenDocuments)
{
    std::string account = "ACME01";
    TSoapArg args[] = {Str(account)};
    std::string xml = WriteRequest(PPGwInfo(), "ping", args);
    EXPECT_EQ(CanonicalXml(xml), CanonicalXml(Golden("ping.xml")));
    // Searching backwards from position 0 can match only at the start, so the declaration must be
    // the very first bytes. This check and the next two loops look at the raw text, because the
    // golden comparison sees it only after CanonicalXml.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>", 0), 0u);
    for (const char* absent : {"encoding=", "SOAP-ENC", "encodingStyle", "xsi:type", "Header"})
        EXPECT_EQ(xml.find(absent), std::string::npos) << absent;
    for (const char* declared : {"xmlns:SOAP-ENV=", "xmlns:xsd=", "xmlns:xsi="})
        EXPECT_NE(xml.find(declared), std::string::npos) << declared;

    TSoapArg empty[] = {Str("")};
    EXPECT_EQ(CanonicalXml(WriteRequest(PPGwInfo(), "ping", empty)), CanonicalXml(Golden("ping_empty_account.xml")));
}

TEST(SoapWriteRequest, SendTextSmsMatchesGoldenDocument)
{
    MessageContainer mc;
    mc.selector = "TextSms";
    mc.textSms = test::SampleTextSms();
    TSoapArg args[] = {Obj(&mc)};
    EXPECT_EQ(CanonicalXml(WriteRequest(PPGwInfo(), "send", args)), CanonicalXml(Golden("send_textsms.xml")));
}

TEST(SoapWriteRequest, SendBinarySmsBreaksBase64LinesAfter76Characters)
{
    MessageContainer mc;
    mc.selector = "BinarySms";
    mc.binarySms = std::make_unique<BinarySms>();
    BinarySms& sms = *mc.binarySms;
    // Six octets of user data header: the first, 5, is the length of the rest, which marks part 1
    // of 2 of a concatenated message. The size is passed because the text contains a zero octet.
    // Of the 146 octets in body, only the 140 after the header end up in data.
    std::string body("\x05\x00\x03\x01\x02\x01", 6);
    for (int i = 0; i < 140; ++i)
        body += char(i);
    sms.dataCodingScheme = 245;
    SetSmsPayload(sms, body, true);
    sms.baID = "ACME01";
    sms.msgID = "M0002";
    sms.fromNumber = "ACME01123";
    sms.toNumber = "+4917012345678";
    SetSmsPID(sms, 127);
    SetSmsReportLevel(sms, 1);
    SetSmsPriority(sms, 0);
    SetSmsValidityPeriod(sms, ValidityPeriods[1].Value);
    TSoapArg args[] = {Obj(&mc)};
    std::string xml = WriteRequest(PPGwInfo(), "send", args);
    EXPECT_EQ(CanonicalXml(xml), CanonicalXml(Golden("send_binarysms.xml")));

    auto start = xml.find("<data>") + 6;
    std::string data = xml.substr(start, xml.find("</data>") - start);
    // 140 octets make 47 base64 groups of 4, so 188 characters in lines of 76, 76 and 36. Two CRLF
    // pairs add 4, and the second break stands at 76 + 2 + 76 = 154.
    ASSERT_EQ(data.size(), 188u + 4u);
    EXPECT_EQ(data.substr(76, 2), "\r\n");
    EXPECT_EQ(data.substr(154, 2), "\r\n");

    // 57 octets give exactly 76 characters: the line break also ends the text.
    BinarySms exact;
    exact.data.assign(57, 0xAB);
    MessageContainer mc2;
    mc2.binarySms = std::make_unique<BinarySms>(std::move(exact));
    TSoapArg args2[] = {Obj(&mc2)};
    std::string xml2 = WriteRequest(PPGwInfo(), "send", args2);
    EXPECT_NE(xml2.find("\r\n</data>"), std::string::npos);
    // args2 still points at mc2, so the same argument now writes the emptied array. It must come
    // out as an empty element, without a line break and without xsi:nil.
    mc2.binarySms->data.clear();
    std::string xml3 = WriteRequest(PPGwInfo(), "send", args2);
    EXPECT_NE(xml3.find("<data></data>"), std::string::npos);
}

TEST(SoapWriteRequest, SendSmsWritesScalarsInValueForm)
{
    // The strings are named variables because Str keeps only a view of them. The cast below picks
    // the 64-bit alternative of TSoapArg, and the flag is a bool, written as a word and not as a
    // digit.
    std::string baID = "ACME01", text = "Hi", to = "+4917012345678", from = "ACME01123", priority = "2";
    TSoapArg args[] = {Str(baID), Str(text), Str(to), Str(from), std::int64_t(86400), Str(priority), true};
    EXPECT_EQ(CanonicalXml(WriteRequest(SimpleSmsGwInfo(), "sendSms", args)), CanonicalXml(Golden("sendSms.xml")));
    args[6] = false;
    EXPECT_NE(WriteRequest(SimpleSmsGwInfo(), "sendSms", args).find("<intruder>false</intruder>"), std::string::npos);
}

TEST(SoapWriteRequest, ValuesReadBackUnchanged)
{
    // Every character that needs care in XML text, CR included.
    MessageContainer mc;
    mc.selector = "TextSms";
    mc.textSms = std::make_unique<TextSms>();
    // An XML parser turns a raw CR LF into a single LF, so the CR survives only as a character
    // reference. The sequence ]]> may not stand unescaped in element text, and the last three
    // bytes are one UTF-8 character.
    mc.textSms->text = "a\r\nb\tc & d < e > f \" ' ]]> \xE2\x82\xAC";
    // The smallest values have no positive counterpart in their type, so code that parsed the
    // digits first and negated them afterwards would overflow here.
    mc.textSms->validityPeriod = INT64_MIN;
    mc.textSms->dataCodingScheme = INT32_MIN;
    mc.textSms->premiumInfo = std::make_unique<PremiumInfo>();
    mc.textSms->premiumInfo->orderID = "O-1";
    TSoapArg args[] = {Obj(&mc)};
    TSoapRequest read = ReadDocumentRequest(WriteRequest(PPGwInfo(), "send", args), PPGwInfo());
    auto back = TakeObject<MessageContainer>(read.Arguments.at(0));
    ASSERT_TRUE(back && back->textSms);
    EXPECT_EQ(back->textSms->text, mc.textSms->text);
    EXPECT_EQ(back->textSms->validityPeriod, INT64_MIN);
    EXPECT_EQ(back->textSms->dataCodingScheme, INT32_MIN);
    ASSERT_TRUE(back->textSms->premiumInfo);
    EXPECT_EQ(back->textSms->premiumInfo->orderID, "O-1");
    // In document style a nil element present in the request gives an object.
    EXPECT_TRUE(back->binarySms);
}

TEST(SoapWriteRequest, RefusesWhatCannotBeWritten)
{
    // Has class information, but not that of the class send expects. The writer must compare the
    // class before it reads any member, or it would treat this object's memory as that of another
    // type.
    struct TUnregistered : TRemotable {
        const TClassInfo& ClassInfo() const override
        {
            static const TClassInfo info{"Stray", "urn:x", nullptr, {}, nullptr};
            return info;
        }
    };
    TUnregistered stray;
    MessageContainer mc;
    TSoapArg wrongType[] = {Obj(&stray)};
    EXPECT_THROW(WriteRequest(PPGwInfo(), "send", wrongType), ESoapError);
    // XML 1.0 has no way to write 0x01, not even as a character reference, so the writer can only
    // refuse it. The string is a named variable because Str does not copy it.
    const std::string controlText("a\x01", 2);
    TSoapArg control[] = {Str(controlText)};
    EXPECT_THROW(WriteRequest(PPGwInfo(), "ping", control), ESoapError);
    TSoapArg none[] = {Obj(&mc)};
    EXPECT_THROW(WriteRequest(PPGwInfo(), "sned", none), ESoapError);
    EXPECT_THROW(WriteRequest(PPGwInfo(), "ping", std::span<const TSoapArg>()), ESoapError);

    try {
        WriteResponse(PushPPGwInfo(), "send", Obj(&stray));
        FAIL();
    } catch (const ESoapError& e) {
        EXPECT_STREQ(e.what(), "Argument 'return' has the wrong type");
    }
}

// ------------------------------------------------------------ reading responses

std::string Wrapper(const std::string& aOp, const std::string& aInner)
{
    // NS is the default namespace here, so children without a prefix belong to it unless they
    // declare another. aInner goes in as it stands, so callers must pass text that is already
    // escaped.
    return "<" + aOp + "Response xmlns=\"" + NS + "\">" + aInner + "</" + aOp + "Response>";
}

std::string ResponseBody(const std::string& aOp, const std::string& aInner)
{
    return Envelope(Wrapper(aOp, aInner));
}

TEST(SoapReadResponse, ResponseMembersInAnyOrderExactCaseExtrasIgnored)
{
    // Two traps sit in this body: Code differs from code in case and must be ignored, and the
    // second code must not overwrite the first.
    std::string xml =
        ResponseBody("ping",
                     "<pingReturn><type>SUCCESS</type><Code>wrong</Code><code>ISUC_000</code>"
                     "<unknown>x</unknown><baID>B</baID><timestamp>2026-12-15T04:30:00.5+01:00</timestamp>"
                     "<description>ok &amp; fine</description><code>second</code></pingReturn>");
    TSoapValue v = ReadResponse(xml, PPGwInfo(), "ping");
    auto r = TakeObject<Response>(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type_, "SUCCESS");
    EXPECT_EQ(r->code, "ISUC_000");
    EXPECT_EQ(r->baID, "B");
    EXPECT_EQ(r->description, "ok & fine");
    ASSERT_TRUE(r->timestamp);
    // The fraction .5 is half a second and prints as .500, and the +01:00 offset is kept instead
    // of being converted to UTC.
    EXPECT_EQ(r->timestamp->AsXSString(), "2026-12-15T04:30:00.500+01:00");
    EXPECT_EQ(GetResponseStatus(*r), rsSuccess);
}

TEST(SoapReadResponse, ResultElementChoice)
{
    // return among others is the result; the only child whatever its name.
    auto two =
        ReadResponse(ResponseBody("sendSms", "<extra>no</extra><Return>ISUC_1</Return>"), SimpleSmsGwInfo(), "sendSms");
    // std::get throws when the value holds another alternative, so this also checks that the
    // result has the kind the operation declares. The name Return is matched without regard to
    // case, unlike the members of an object.
    EXPECT_EQ(std::get<std::string>(two), "ISUC_1");
    auto only = ReadResponse(ResponseBody("sendSms", "<anything>EAPP_2</anything>"), SimpleSmsGwInfo(), "sendSms");
    EXPECT_EQ(std::get<std::string>(only), "EAPP_2");

    // With two children and none named return, a scalar result has no element to come from, and
    // the error quotes the packet. An object result in the same position reads as null. A body
    // without elements gives null or an empty string, and a comment does not count as an element.
    std::string ab = ResponseBody("sendSms", "<a>1</a><b>2</b>");
    try {
        ReadResponse(ab, SimpleSmsGwInfo(), "sendSms");
        FAIL();
    } catch (const ESoapError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SOAP Response Packet: result element expected, received \"<sendSmsResponse xmlns=\"" + NS +
                      "\"><a>1</a><b>2</b></sendSmsResponse>\"");
    }
    auto ping = ReadResponse(ResponseBody("ping", "<a/><b/>"), PPGwInfo(), "ping");
    EXPECT_EQ(std::get<std::unique_ptr<TRemotable>>(ping), nullptr);
    auto empty = ReadResponse(Envelope(""), PPGwInfo(), "ping");
    EXPECT_EQ(std::get<std::unique_ptr<TRemotable>>(empty), nullptr);
    auto emptyScalar = ReadResponse(Envelope("<!-- nothing -->"), SimpleSmsGwInfo(), "sendSms");
    EXPECT_EQ(std::get<std::string>(emptyScalar), "");
}

TEST(SoapReadResponse, ReceivedContainerNilAbsentAndBoolNames)
{
    // A nil element gives an object with empty members, while a member with no element at all,
    // such as mms, stays null. A non-null pointer is therefore no proof that the sender filled
    // that member.
    std::string xml = ResponseBody(
        "receive",
        "<receiveReturn><binarySms xsi:nil=\"true\"/><selector>TextSms</selector><textSms><baID>A</baID>"
        "<intruder>1</intruder><multiPart>FALSE</multiPart><header>AAMB\nAgE=</header><text>hi</text></textSms>"
        "</receiveReturn>");
    TSoapValue v = ReadResponse(xml, PPGwInfo(), "receive");
    auto mc = TakeObject<MessageContainer>(v);
    ASSERT_TRUE(mc);
    EXPECT_EQ(mc->selector, "TextSms");
    ASSERT_TRUE(mc->binarySms);
    EXPECT_TRUE(mc->binarySms->data.empty());
    EXPECT_FALSE(mc->mms);
    EXPECT_FALSE(mc->response);
    ASSERT_TRUE(mc->textSms);
    EXPECT_TRUE(mc->textSms->intruder);
    EXPECT_FALSE(mc->textSms->multiPart);
    // AAMB decodes to 0, 3, 1 and AgE= to 2, 1; the line feed between the groups is skipped.
    EXPECT_EQ(mc->textSms->header, (TByteDynArray{0, 3, 1, 2, 1}));
    EXPECT_EQ(mc->textSms->text, "hi");
}

TEST(SoapReadResponse, FaultBecomesESoapFault)
{
    // FaultString is spelt in another case than the standard name, and faultcode comes last, so
    // neither case nor order may matter. The detail is kept as XML with its own tags, not reduced
    // to its text.
    std::string xml = Envelope(
        "<S:Fault><FaultString>no account</FaultString><detail><why>ba</why></detail>"
        "<faultactor>gw</faultactor><faultcode>S:Client</faultcode></S:Fault>");
    try {
        ReadResponse(xml, PPGwInfo(), "ping");
        FAIL();
    } catch (const ESoapFault& f) {
        EXPECT_STREQ(f.what(), "no account");
        EXPECT_EQ(f.FaultCode, "S:Client");
        EXPECT_EQ(f.FaultActor, "gw");
        EXPECT_EQ(f.FaultDetail, "<detail><why>ba</why></detail>");
    }
    // A Fault without children must still throw, with an empty message, and not pass for an empty
    // result.
    try {
        ReadResponse(Envelope("<S:Fault/>"), PPGwInfo(), "ping");
        FAIL();
    } catch (const ESoapFault& f) {
        EXPECT_STREQ(f.what(), "");
    }
}

TEST(SoapReadResponse, ErrorTexts)
{
    const std::string env = "http://schemas.xmlsoap.org/soap/envelope/";
    // Each case pairs a packet with the whole text of its error. An element without a namespace
    // shows as ":Envelope", and mustUnderstand counts as set for both TRUE and 1. The number
    // 2147483648 is one above the largest 32-bit value, and an empty validityPeriod must not be
    // read as 0.
    struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {"", "Invalid SOAP Response"},
        {"<?xml version=\"1.0\"?>", "Invalid SOAP Response"},
        {"<a:Envelope xmlns:a=\"urn:other\"/>",
         "DocumentElement " + env + ":Envelope expected, urn:other:Envelope found"},
        {"<Envelope/>", "DocumentElement " + env + ":Envelope expected, :Envelope found"},
        {"<S:Envelope xmlns:S=\"" + env + "\"> </S:Envelope>", "Invalid SOAP request"},
        {"<S:Envelope xmlns:S=\"" + env + "\"><S:Body/><S:Body/></S:Envelope>", "Invalid SOAP response"},
        {Envelope(Wrapper("ping", ""), "<S:Header><h:Auth xmlns:h=\"urn:h\" S:mustUnderstand=\"TRUE\"/></S:Header>"),
         "Soap header Auth with attribute 'mustUnderstand' set to true was not handled"},
        {Envelope("<x/>", "<S:Header><Auth S:mustUnderstand=\"1\"/></S:Header>"),
         "Soap header Auth with attribute 'mustUnderstand' set to true was not handled"},
        {ResponseBody("receive", "<r><textSms><dataCodingScheme>12a</dataCodingScheme></textSms></r>"),
         "'12a' is not a valid integer value"},
        {ResponseBody("receive", "<r><textSms><validityPeriod></validityPeriod></textSms></r>"),
         "'' is not a valid integer value"},
        {ResponseBody("receive", "<r><textSms><dataCodingScheme>2147483648</dataCodingScheme></textSms></r>"),
         "'2147483648' is not a valid integer value"},
        {ResponseBody("receive", "<r><textSms><intruder>yes</intruder></textSms></r>"),
         "'yes' is not a valid boolean value"},
        {ResponseBody("ping", "<r><timestamp>yesterday</timestamp></r>"), "'yesterday' is not a valid date and time"},
    };
    for (const auto& c : cases) {
        // The operation is guessed from the packet: those built for receive contain that word, and
        // the rest are read as ping. A case for another operation needs a change here.
        const char* op = c.xml.find("receive") != std::string::npos ? "receive" : "ping";
        // ESoapFault has its own handler, placed first, so a local decoding error that arrives as
        // a server fault fails the case even when its text is right.
        try {
            ReadResponse(c.xml, PPGwInfo(), op);
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const ESoapFault&) {
            ADD_FAILURE() << "fault for " << c.xml;
        } catch (const ESoapError& e) {
            EXPECT_EQ(e.what(), c.message) << c.xml;
        }
    }
    // A header without mustUnderstand is skipped.
    EXPECT_NO_THROW(ReadResponse(Envelope(Wrapper("ping", ""), "<S:Header><Auth S:mustUnderstand=\"0\"/></S:Header>"),
                                 PPGwInfo(), "ping"));
}

// ------------------------------------------------------------ document server side and ports

TEST(SoapDocumentServer, RequestResponseAndFaultRoundTrip)
{
    std::string account = "ACME01";
    TSoapArg args[] = {Str(account)};
    // Only the port type is passed: the reader finds the operation from the element in the body
    // and hands it back in req.Operation.
    TSoapRequest req = ReadDocumentRequest(WriteRequest(PPGwInfo(), "ping", args), PPGwInfo());
    EXPECT_EQ(req.Operation->Name, "ping");
    EXPECT_EQ(std::get<std::string>(req.Arguments.at(0)), "ACME01");

    Response r;
    r.code = "ISUC_000";
    r.type_ = "SUCCESS";
    r.refMsgID = "M1";
    r.timestamp = std::make_unique<TXSDateTime>(TXSDateTime::Parse("2026-12-15T04:30:00Z"));
    TSoapValue back = ReadResponse(WriteDocumentResponse(PPGwInfo(), "ping", Obj(&r)), PPGwInfo(), "ping");
    auto read = TakeObject<Response>(back);
    ASSERT_TRUE(read && read->timestamp);
    EXPECT_EQ(read->code, "ISUC_000");
    EXPECT_EQ(read->refMsgID, "M1");
    EXPECT_EQ(*read->timestamp, *r.timestamp);

    TSoapValue none = ReadResponse(WriteDocumentResponse(PPGwInfo(), "receive", Obj(nullptr)), PPGwInfo(), "receive");
    EXPECT_EQ(std::get<std::unique_ptr<TRemotable>>(none), nullptr);
    TSoapValue code =
        ReadResponse(WriteDocumentResponse(SimpleSmsGwInfo(), "sendSms", Str("EAUT_1")), SimpleSmsGwInfo(), "sendSms");
    EXPECT_EQ(std::get<std::string>(code), "EAUT_1");

    try {
        // The fault text has angle brackets and must be escaped, whereas the detail is XML already
        // and goes in as it is; escaping that too would turn its tags into text.
        ReadResponse(WriteDocumentFault(ESoapFault("bad <ba>", "SOAP-ENV:Client", "gw", "<detail>d</detail>")),
                     PPGwInfo(), "ping");
        FAIL();
    } catch (const ESoapFault& f) {
        EXPECT_STREQ(f.what(), "bad <ba>");
        EXPECT_EQ(f.FaultCode, "SOAP-ENV:Client");
        EXPECT_EQ(f.FaultActor, "gw");
        EXPECT_EQ(f.FaultDetail, "<detail>d</detail>");
    }
    try {
        ReadDocumentRequest(Envelope("<pong xmlns=\"" + NS + "\"/>"), PPGwInfo());
        FAIL();
    } catch (const ESoapError& e) {
        EXPECT_STREQ(e.what(), "No method named 'pong' is supported by interface 'PPGw'");
    }
}

// Post records what it was given and returns Answer, which stays until it is replaced. A test must
// therefore set Answer before a call and look at Action and Request before the next call
// overwrites them.
class TCannedTransport : public ISoapTransport {
public:
    void SetURL(const std::string& aURL) override { Url = aURL; }
    std::string URL() const override { return Url; }
    std::string Post(const std::string& aAction, const std::string& aRequest) override
    {
        Action = aAction;
        Request = aRequest;
        return Answer;
    }
    std::string Url, Action, Request, Answer;
};

TEST(SoapPorts, CallsGoThroughTheTransportWithTheirActions)
{
    TCannedTransport t;
    auto pp = GetPPGw("", &t);
    t.Answer = ResponseBody("ping", "<pingReturn><code>ISUC_0</code></pingReturn>");
    auto r = pp->ping("ACME01");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, "ISUC_0");
    EXPECT_EQ(t.Action, NS + "/PPGw/ping");
    EXPECT_EQ(CanonicalXml(t.Request), CanonicalXml(Golden("ping.xml")));

    // An empty response element gives a null Response, so callers must test the pointer before
    // they use it.
    t.Answer = ResponseBody("confirm", "");
    EXPECT_EQ(pp->confirm("A", "B", "C"), nullptr);
    EXPECT_EQ(t.Action, NS + "/PPGw/confirm");

    MessageContainer mc;
    mc.selector = "TextSms";
    mc.textSms = test::SampleTextSms();
    t.Answer = ResponseBody("send", "<sendReturn><type>FORMAT_ERROR</type></sendReturn>");
    auto sent = pp->send(mc);
    ASSERT_TRUE(sent);
    EXPECT_EQ(GetResponseStatus(*sent), rsFormatError);
    EXPECT_EQ(CanonicalXml(t.Request), CanonicalXml(Golden("send_textsms.xml")));

    t.Answer = ResponseBody("receive", "<receiveReturn><selector>Response</selector><response/></receiveReturn>");
    auto got = pp->receive("ACME01");
    ASSERT_TRUE(got && got->response);

    auto simple = GetSimpleSmsGw("", &t);
    // Creating the port has already set the shared transport's URL to the default endpoint of its
    // port type; no call was needed.
    EXPECT_EQ(t.URL(), DefaultEndpoint(TGatewayPort::SimpleSmsGw));
    t.Answer = ResponseBody("sendSms", "<sendSmsReturn>ISUC_000</sendSmsReturn>");
    EXPECT_EQ(simple->sendSms("A", "t", "1", "2", 0, "3", false), "ISUC_000");
    EXPECT_EQ(t.Action, NS + "/SimpleSmsGw/sendSms");

    auto manager = GetGatewayManager("http://h/m", &t);
    t.Answer = ResponseBody("activateBA", "<r>1</r>");
    EXPECT_TRUE(manager->activateBA("A"));
    EXPECT_EQ(t.Action, NS + "/GatewayManager/activateBA");
}

TEST(SoapCodecThreads, WritersAndReadersRunSideBySide)
{
    // No state is shared between messages: threads encode and decode at once.
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no lock is needed. The msgID differs for each thread
    // and round, for example 2-17, so a message mixed up with another one is noticed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                MessageContainer mc;
                mc.selector = "TextSms";
                mc.textSms = test::SampleTextSms();
                mc.textSms->msgID = std::to_string(t) + "-" + std::to_string(i);
                TSoapArg args[] = {Obj(&mc)};
                TSoapRequest req = ReadDocumentRequest(WriteRequest(PPGwInfo(), "send", args), PPGwInfo());
                auto back = TakeObject<MessageContainer>(req.Arguments.at(0));
                if (!back || !back->textSms || back->textSms->msgID != mc.textSms->msgID)
                    ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// A class and a port type that no other test writes, so that the writer
// meets them first here, from several threads at once.
struct TCacheProbe : TRemotable {
    static const TClassInfo& StaticClassInfo()
    {
        // A function-local static is initialised once even when several threads arrive together.
        // The members are written in the order of this list, as the expected text below shows.
        static const TClassInfo info =
            MakeClassInfo<TCacheProbe>("CacheProbe", "urn:cache-probe", nullptr,
                                       {Member<&TCacheProbe::premium>("premium"), Member<&TCacheProbe::name>("name"),
                                        Member<&TCacheProbe::count>("count")});
        return info;
    }
    const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

    std::unique_ptr<PremiumInfo> premium;
    std::string name;
    std::int32_t count = 0;
};

TEST(SoapCodecThreads, FirstWritesOfAClassFromManyThreadsAgree)
{
    // Registration happens on one thread before the writers start, and they use the reference that
    // RegisterPortType returns. No write comes in between, so whatever the writer prepares on
    // first use is left to the racing threads.
    SoapRegistry().RegisterClass(TCacheProbe::StaticClassInfo());
    TPortTypeInfo probe{"CacheProbe", "", "urn:cache-probe", "utf-8", "", TSoapStyle::Document, {}};
    probe.Operations.push_back(
        {"put", {{"item", TValueKind::Object, &TCacheProbe::StaticClassInfo()}}, TValueKind::None, nullptr});
    const TPortTypeInfo& port = SoapRegistry().RegisterPortType(probe);
    // Compared byte for byte and not through CanonicalXml, so prefixes, spacing and attribute
    // order must agree too.
    const std::string expected =
        "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<SOAP-ENV:Body><put xmlns=\"urn:cache-probe\"><item><premium xmlns=\"\" xsi:nil=\"true\"/>"
        "<name>n &amp; m</name><count>-7</count></item></put></SOAP-ENV:Body></SOAP-ENV:Envelope>";

    TCacheProbe item;
    item.name = "n & m";
    item.count = -7;
    // A start gate: threads created early spin until all eight exist, so that their first writes
    // can overlap. Without it the first might finish before the last was started.
    std::atomic<bool> go{false};
    std::vector<std::string> written(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads run. The vector
    // already has its full size and each thread assigns only its own element, so no lock is
    // needed; item is only read.
    for (std::size_t t = 0; t < written.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            TSoapArg args[] = {Obj(&item)};
            written[t] = WriteRequest(port, "put", args);
        });
    go = true;
    for (auto& th : threads)
        th.join();
    for (const std::string& w : written)
        EXPECT_EQ(w, expected);
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// The escaping rules, one byte at a time: what the fast writer must match.
std::string ReferenceEscape(const std::string& aText, bool aAttribute)
{
    std::string out;
    for (unsigned char c : aText) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // CR is escaped everywhere because a parser's line-end handling would replace it. Quote,
        // line feed and tab need it only in attributes, where a raw line feed or tab is read as a
        // space and a quote could end the value.
        case '\r': out += "&#13;"; break;
        case '"': out += aAttribute ? "&quot;" : "\""; break;
        case '\n': out += aAttribute ? "&#10;" : "\n"; break;
        case '\t': out += aAttribute ? "&#9;" : "\t"; break;
        default:
            // The texts below hold single bytes: one at 0x80 or above is
            // never a whole UTF-8 character.
            if (c < 0x20 || c >= 0x80)
                throw ESoapError("bad");
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

TEST(XmlEscaping, EverySpecialByteAtEveryPositionOfShortAndLongTexts)
{
    // The size 9 covers the first literal, whose last two bytes are control characters that must
    // be refused; the two bytes added after it are not UTF-8 on their own. A character added to
    // the first literal needs a larger size, or the end is cut off.
    const std::string specials = std::string("&<>\"\r\n\t\x01\x1f", 9) + "\x80\xff";
    for (bool attribute : {false, true}) {
        for (std::size_t length = 0; length <= 40; ++length) {
            // Length 0 has no position, so the maximum gives it one round with the empty text.
            // Lengths up to 40 put each special byte inside 16-byte blocks, at their edges and in
            // the remainder behind them.
            for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
                for (char special : specials) {
                    std::string text(length, 'a');
                    if (length > 0)
                        text[at] = special;
                    std::string expected;
                    bool refused = false;
                    try {
                        expected = ReferenceEscape(text, attribute);
                    } catch (const ESoapError&) {
                        refused = true;
                    }
                    std::string got;
                    if (refused) {
                        EXPECT_THROW(AppendXmlEscaped(got, text, attribute), ESoapError)
                            << length << "@" << at << " " << int(static_cast<unsigned char>(special));
                    } else {
                        AppendXmlEscaped(got, text, attribute);
                        EXPECT_EQ(got, expected) << length << "@" << at << " "
                                                 << int(static_cast<unsigned char>(special)) << " attr " << attribute;
                    }
                }
            }
        }
    }
}

// Multi-byte characters pass unchanged wherever they stand in a text,
// short or long (the fast path reads 16-byte blocks); malformed UTF-8 is
// refused with the element named and the offset of the bad byte.
TEST(XmlEscaping, Utf8IsCopiedWhenWellFormedAndRefusedOtherwise)
{
    // C0 80 and E0 80 80 spell a small code point in too many bytes, ED A0 80 is a lone surrogate,
    // and F4 90 80 80 lies just beyond F4 8F BF BF, the largest one allowed. EF BF BE is
    // well-formed UTF-8, but XML excludes the character.
    struct {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"largest", "\xF4\x8F\xBF\xBF", true},
        {"latin-1", "\xE9", false},
        {"lone continuation", "\x80", false},
        {"overlong", "\xC0\x80", false},
        {"overlong three", "\xE0\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"U+FFFE", "\xEF\xBF\xBE", false},
        {"truncated", "\xE2\x82", false},
        {"bad second", "\xC3\x28", false},
        {"F5", "\xF5\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        for (bool attribute : {false, true}) {
            // After 15 letters a multi-byte character crosses the end of the first 16-byte block;
            // after 30, a three-byte one takes offsets 30 to 32 and crosses the second. The z
            // behind it makes a truncated sequence run into a letter instead of the end of the
            // text.
            for (std::size_t before : {0u, 3u, 15u, 30u}) {
                const std::string text = std::string(before, 'a') + c.bytes + "z";
                std::string got;
                if (c.ok) {
                    AppendXmlEscaped(got, text, attribute, "text");
                    EXPECT_EQ(got, text) << c.what << " after " << before;
                } else {
                    try {
                        AppendXmlEscaped(got, text, attribute, "text");
                        ADD_FAILURE() << c.what << " after " << before << " was accepted";
                    } catch (const ESoapError& E) {
                        // Only the fixed start of the message is compared, including the element
                        // name passed in; the offset that follows is left open.
                        EXPECT_NE(std::string(E.what()).find("The text of \"text\" is not valid UTF-8"),
                                  std::string::npos)
                            << E.what();
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace sorvik
