/*
 * Exercises the push port's RPC style in both directions, mostly by handing literal XML to the
 * reader and comparing what the writer returns. Requests go through ReadRequest, which finds the
 * port type by SOAP action or URL path and then builds the arguments. Read failures surface as
 * ESoapError, whose exact text is pinned through ErrorOf. On the writing side, responses and
 * faults are compared with golden files in canonical form, or read back through the codec to prove
 * the round trip. Where the client or the document-style server has to agree or differ, the same
 * input goes to their readers as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SoapTestSupport.h"
#include "service/SoapCodec.h"

namespace sorvik {
namespace {

using test::CanonicalXml;
using test::Golden;
using test::NS;

const std::string EncNS = "http://schemas.xmlsoap.org/soap/encoding/";

// Both arguments are pasted in as raw XML, so the caller does the escaping, and aEnvelopeAttrs
// needs a leading blank to stay apart from the attribute before it. The prefixes E, xsi and t
// declared here are what the bodies rely on when they write E:encodingStyle, xsi:nil or
// xsi:type="t:Response".
std::string PushEnvelope(const std::string& aBody, const std::string& aEnvelopeAttrs = {})
{
    return "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:t=\"" +
           NS + "\"" + aEnvelopeAttrs + "><E:Body>" + aBody + "</E:Body></E:Envelope>";
}

// The operation element is in the port's own namespace while the parameters inside it have none.
// An attribute given in aOpAttrs may use the prefix E, which resolves only once the call is put
// into PushEnvelope.
std::string SendCall(const std::string& aParams, const std::string& aOpAttrs = {})
{
    return "<p:send xmlns:p=\"" + NS + "/PushPPGw\"" + aOpAttrs + ">" + aParams + "</p:send>";
}

// Turns the outcome of a read into text, so that accepted and refused requests can share one kind
// of comparison. With the default arguments no action is given and the port has to be found by the
// path. An exception other than ESoapError isn't caught and fails the test.
std::string ErrorOf(const std::string& aXml, const std::optional<std::string>& aAction = std::nullopt,
                    const std::string& aPath = "/soap/PushPPGw")
{
    try {
        ReadRequest(aXml, aAction, aPath);
    } catch (const ESoapError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SoapPushRead, MultiReferenceRequestWithForwardReferences)
{
    std::string xml = Golden("push_request.xml");
    TSoapRequest req = ReadRequest(xml, "\"" + NS + "/PushPPGw/send\"", "/soap/PushPPGw");
    // Compared by address: the request has to refer to the one description that PushPPGwInfo
    // returns, not to an equal copy.
    EXPECT_EQ(req.PortType, &PushPPGwInfo());
    EXPECT_EQ(req.Operation->Name, "send");
    auto mc = TakeObject<MessageContainer>(req.Arguments.at(0));
    ASSERT_TRUE(mc);
    EXPECT_EQ(mc->selector, "TextSms");
    EXPECT_FALSE(mc->binarySms);  // RPC style: nil gives null
    EXPECT_FALSE(mc->mms);
    ASSERT_TRUE(mc->textSms);
    const TextSms& sms = *mc->textSms;
    EXPECT_EQ(sms.msgID, "GW-4711");
    EXPECT_EQ(sms.dataCodingScheme, 240);
    EXPECT_TRUE(sms.intruder);
    EXPECT_FALSE(sms.premiumInfo);
    EXPECT_TRUE(sms.header.empty());
    EXPECT_EQ(sms.GetPayload(), "STATUS");
}

TEST(SoapPushRead, PortTypeByActionOrPath)
{
    std::string xml = PushEnvelope(SendCall("<mc><selector>X</selector></mc>"));
    const std::string action = NS + "/PushPPGw/send";
    // The first three forms name the interface: bare, in quotes, and with a fragment behind it.
    // The last three (absent, empty, and a pair of quotes around nothing) name none, so the
    // default path of ErrorOf has to lead to the port.
    for (const std::optional<std::string>& a :
         {std::optional<std::string>(action), std::optional<std::string>("\"" + action + "\""),
          std::optional<std::string>(action + "#frag"), std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("\"\"")})
        EXPECT_EQ(ErrorOf(xml, a), "(no error)") << a.value_or("(absent)");
    // Without an action the last segment of the path is enough, whatever the directories before it
    // and the case of its letters.
    EXPECT_EQ(ErrorOf(xml, std::nullopt, "/any/where/pushppgw"), "(no error)");

    // An action that names an interface decides alone: the path here would lead to the push port,
    // yet there is no fallback to it. The message quotes the action as received, with its quotes,
    // and the two blanks after "interface" belong to the expected text.
    EXPECT_EQ(ErrorOf(xml, "\"" + NS + "/PPGw/send\""),
              "No interface  registered for soap action '\"" + NS + "/PPGw/send\"'");
    EXPECT_EQ(ErrorOf(xml, std::nullopt, "/soap/Nothing"), "No interface  registered for URL '/soap/Nothing'");
}

TEST(SoapPushRead, EnvelopeChecksAndEncodingStyle)
{
    std::string mc = "<mc><selector>X</selector></mc>";
    // An encodingStyle is checked wherever it stands: on the envelope, on the call and on a single
    // parameter. An empty one counts as a foreign style, not as an absent one, which is why that
    // message ends in a blank. The last row shows that a bad value deep inside the container is
    // reported with the value itself.
    struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {"", "Invalid SOAP request"},
        {"<Envelope/>", "Invalid SOAP request"},
        {PushEnvelope(""), "Invalid SOAP request"},
        {"<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", "Invalid SOAP request"},
        {"<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body/><E:Body/></E:Envelope>",
         "Multiple body elements not supported"},
        {PushEnvelope(SendCall(mc), " E:encodingStyle=\"urn:mine\""), "Unsupported SOAP encodingStyle urn:mine"},
        {PushEnvelope(SendCall(mc, " E:encodingStyle=\"\"")), "Unsupported SOAP encodingStyle "},
        {PushEnvelope(SendCall("<mc E:encodingStyle=\"http://www.w3.org/2003/05/soap-encoding\"/>")),
         "Unsupported SOAP encodingStyle http://www.w3.org/2003/05/soap-encoding"},
        {PushEnvelope("<p:sned xmlns:p=\"urn:x\"/>"), "No method named 'sned' is supported by interface 'PushPPGw'"},
        {PushEnvelope(SendCall("<mc><textSms><validityPeriod>1.5</validityPeriod></textSms></mc>")),
         "'1.5' is not a valid integer value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.xml), c.message) << c.xml;
    // The SOAP 1.1 encoding is accepted, also when the envelope and the call both state it.
    EXPECT_EQ(
        ErrorOf(PushEnvelope(SendCall(mc, " E:encodingStyle=\"" + EncNS + "\""), " E:encodingStyle=\"" + EncNS + "\"")),
        "(no error)");
}

// Whatever is wrong with a request's XML, the server's answer is the one
// text of a malformed request: the push port and the document-style server
// alike. The client's reading of answers keeps naming what it found.
TEST(SoapPushRead, EveryMalformedEnvelopeIsAnInvalidRequest)
{
    const std::string call = PushEnvelope(SendCall("<mc><selector>X</selector></mc>"));
    // Each text goes to three readers, and only the client's answer differs from row to row. The
    // truncated row cuts a valid call at half its length, so its root element is never closed. The
    // doctype row has that whole valid call behind the declaration and is refused all the same.
    const struct {
        const char* what;
        std::string xml;
        const char* response;  // what the client's reader says of it
    } cases[] = {
        {"empty", "", "Invalid SOAP Response"},
        {"blanks", " \r\n\t", "Invalid SOAP Response"},
        {"comment only", "<?xml version=\"1.0\"?><!-- x -->", "Invalid SOAP Response"},
        {"angle brackets", "<<<", "XML parse error"},
        {"unclosed element", "<a>", "XML parse error"},
        {"text", "hello", "Invalid SOAP Response"},
        {"truncated envelope", call.substr(0, call.size() / 2), "XML parse error"},
        {"mismatched end tag", "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"></E:Body>",
         "XML parse error"},
        {"doctype before the envelope", "<!DOCTYPE E:Envelope>" + call, "document type declarations"},
        {"not an envelope", "<a/>", "DocumentElement"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.xml), "Invalid SOAP request") << c.what;
        try {
            ReadDocumentRequest(c.xml, PPGwInfo());
            ADD_FAILURE() << c.what;
        } catch (const ESoapError& e) {
            EXPECT_STREQ(e.what(), "Invalid SOAP request") << c.what;
        }
        // The client's text is matched by a part of it only, while the two servers' text above has
        // to be exact. ADD_FAILURE is reached only if nothing was thrown, and the loop then goes
        // on with the next row.
        try {
            ReadResponse(c.xml, PPGwInfo(), "ping");
            ADD_FAILURE() << c.what;
        } catch (const ESoapError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.response)) << c.what;
        }
    }
}

TEST(SoapPushRead, RpcNilAndParameterNameIgnoringCase)
{
    // Empty element without href, and xsi:nil "1", give null in RPC style.
    std::string xml = PushEnvelope(
        SendCall("<MC><binarySms/><textSms xsi:nil=\"1\"><text>x</text></textSms><response xsi:type=\"t:Response\">"
                 "<code>c</code></response><selector>Response</selector></MC>"));
    TSoapRequest req = ReadRequest(xml, std::nullopt, "/PushPPGw");
    auto mc = TakeObject<MessageContainer>(req.Arguments.at(0));
    ASSERT_TRUE(mc);
    EXPECT_FALSE(mc->binarySms);
    // The element has content, but xsi:nil outweighs it and the member stays null.
    EXPECT_FALSE(mc->textSms);
    ASSERT_TRUE(mc->response);
    EXPECT_EQ(mc->response->code, "c");

    // A missing parameter reads as null.
    TSoapRequest none = ReadRequest(PushEnvelope(SendCall("")), std::nullopt, "/PushPPGw");
    // The argument keeps its place in the list and holds null. Were it left out, at(0) would throw
    // instead.
    EXPECT_FALSE(TakeObject<MessageContainer>(none.Arguments.at(0)));
}

TEST(SoapPushRead, XsiTypeChoosesARegisteredDerivedClassOnly)
{
    // mc.response is declared Response; a TextSms type is not derived from it.
    std::string xml = PushEnvelope(
        SendCall("<mc xsi:type=\"t:MessageContainer\"><response xsi:type=\"t:TextSms\"><code>c</code><text>t</text>"
                 "</response></mc>"));
    // The request is a temporary that is gone after this statement, so mc has to own the object it
    // takes out.
    auto mc = TakeObject<MessageContainer>(ReadRequest(xml, std::nullopt, "/PushPPGw").Arguments.at(0));
    ASSERT_TRUE(mc && mc->response);
    // Class descriptions are compared by address. The unsuitable type raises no error: the element
    // is read as the declared class, and its code still arrives.
    EXPECT_EQ(&mc->response->ClassInfo(), &Response::StaticClassInfo());
    EXPECT_EQ(mc->response->code, "c");
}

TEST(SoapPushWrite, ResponseAsMultiReferenceMatchesGolden)
{
    Response r;
    r.baID = "ACME01";
    r.msgID = "R77";
    r.code = "ISUC_000";
    r.description = "accepted";
    r.refBaID = "GW";
    r.refMsgID = "G-1";
    r.timestamp = std::make_unique<TXSDateTime>(TXSDateTime::Parse("2026-12-15T04:30:00Z"));
    r.type_ = "SUCCESS";
    std::string xml = WriteResponse(PushPPGwInfo(), "send", static_cast<const TRemotable*>(&r));
    EXPECT_EQ(CanonicalXml(xml), CanonicalXml(Golden("push_response.xml")));
    // Searching backwards from position 0 can match only at the start, so this says that the raw
    // text begins with the declaration.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>", 0), 0u);

    // A null result, and member objects as further references 2, 3 in order.
    std::string nil = WriteResponse(PushPPGwInfo(), "send", static_cast<const TRemotable*>(nullptr));
    EXPECT_NE(nil.find("<return xsi:nil=\"true\"/>"), std::string::npos);
}

TEST(SoapPushWrite, NestedObjectsGetTheNextIdsAndReadBack)
{
    // The push port only returns a Response, but the writer is general:
    // a container with two member objects writes ids 1, 2, 3.
    TPortTypeInfo echo{"Echo", "", NS + "/Echo", "utf-8", NS + "/Echo/echo", TSoapStyle::Rpc, {}};
    echo.Operations.push_back({"echo",
                               {{"mc", TValueKind::Object, &MessageContainer::StaticClassInfo()}},
                               TValueKind::Object,
                               &MessageContainer::StaticClassInfo()});
    // ReadRequest below is given no port type, only the path "/Echo", so the port has to be in the
    // registry before the text is read back.
    const TPortTypeInfo& port = SoapRegistry().RegisterPortType(echo);
    MessageContainer mc;
    mc.selector = "TextSms";
    mc.textSms = test::SampleTextSms();
    mc.textSms->premiumInfo = std::make_unique<PremiumInfo>();
    mc.textSms->premiumInfo->billingCode = "B1";
    std::string xml = WriteResponse(port, "echo", static_cast<const TRemotable*>(&mc));
    EXPECT_NE(xml.find("<textSms href=\"#2\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<premiumInfo href=\"#3\"/>"), std::string::npos);
    EXPECT_LT(xml.find("id=\"1\""), xml.find("id=\"2\""));
    EXPECT_LT(xml.find("id=\"2\""), xml.find("id=\"3\""));

    // Read back with the RPC reader: rename the response element to a call.
    std::string call = xml;
    // The first replacement changes the start tag, and the second then finds the end tag, the next
    // place with the name. "echoResponse" has 12 characters. The "<return " element needs one
    // replacement only, because it is an empty element pointing to the object by href and has no
    // end tag.
    call.replace(call.find("echoResponse"), 12, "echo");
    call.replace(call.find("echoResponse"), 12, "echo");
    call.replace(call.find("<return "), 8, "<mc ");
    auto back = TakeObject<MessageContainer>(ReadRequest(call, std::nullopt, "/Echo").Arguments.at(0));
    ASSERT_TRUE(back && back->textSms && back->textSms->premiumInfo);
    EXPECT_EQ(back->textSms->text, mc.textSms->text);
    EXPECT_EQ(back->textSms->validityPeriod, 300);
    EXPECT_EQ(back->textSms->premiumInfo->billingCode, "B1");
}

// A fault's message may quote what a hostile peer sent (a path, a name):
// whatever it holds, the fault is written, with the bytes XML cannot carry
// replaced, instead of failing while the request is already failing.
TEST(SoapPushWrite, AFaultCarriesAnyMessage)
{
    // Each byte that can't be carried becomes one question mark, and reading resumes at the next
    // byte. In the first row 0xD0 announces a second byte, but "P" can't be one, so only 0xD0 is
    // replaced and "P" stays. The three bytes of the surrogate give three marks, and so does
    // U+FFFE, which is well-formed UTF-8 but no XML character. The last row has to come back
    // unchanged, markup characters included.
    const struct {
        std::string Message;
        std::string Read;
    } cases[] = {
        {"path /soap/Push\xd0PGw", "path /soap/Push?PGw"},
        {"bell\x07 and escape\x1b!", "bell? and escape?!"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80, \xef\xbf\xbe", "overlong ??, surrogate ???, ???"},
        {"cut \xe2\x82", "cut ??"},
        {"fine: \xe2\x82\xac <&>", "fine: \xe2\x82\xac <&>"},
    };
    for (const auto& c : cases) {
        const std::string xml = WriteFault(ESoapError(c.Message));
        // Reading a fault as a response never returns a value: it throws ESoapFault, whose text is
        // the message after writing and parsing.
        try {
            ReadResponse(xml, PushPPGwInfo(), "send");
            ADD_FAILURE() << c.Read;
        } catch (const ESoapFault& f) {
            EXPECT_EQ(std::string(f.what()), c.Read);
        }
    }
}

TEST(SoapPushWrite, FaultMatchesGolden)
{
    ESoapError error("No method named 'sned' is supported by interface 'PushPPGw'");
    std::string xml = WriteFault(error);
    EXPECT_EQ(CanonicalXml(xml), CanonicalXml(Golden("push_fault.xml")));
    EXPECT_EQ(xml.find("encodingStyle"), std::string::npos);
    try {
        ReadResponse(xml, PushPPGwInfo(), "send");
        FAIL();
    } catch (const ESoapFault& f) {
        EXPECT_STREQ(f.what(), error.what());
        // The code is kept with its prefix, as it stands in the document.
        EXPECT_EQ(f.FaultCode, "SOAP-ENV:Server");
    }
}

}  // namespace
}  // namespace sorvik
