// Hostile documents against both readers: each must end in one of our
// errors, without a crash, a hang, a partial result or a file being read.
#include <gtest/gtest.h>

#include <filesystem>

#include "SoapTestSupport.h"
#include "service/SoapCodec.h"
#include "service/SoapXml.h"

namespace sorvik {
namespace {

using test::Envelope;
using test::NS;

// Builds an RPC call to send in the PushPPGw namespace. aExtra lands after the closing tag of the
// call but still inside the Body, which is where the tests put the elements that href attributes
// point to.
std::string PushCall(const std::string& aParams, const std::string& aExtra = {})
{
    return Envelope("<p:send xmlns:p=\"" + NS + "/PushPPGw\">" + aParams + "</p:send>" + aExtra);
}

// Runs a document through the client's response reader and the push reader;
// returns the messages, or "(none)" for a reader that accepted it.
std::pair<std::string, std::string> ReadBoth(const std::string& aXml)
{
    // Each reader has its own try block, so an error from the first doesn't keep the second from
    // running. Anything other than ESoapError is left to escape and fails the calling test, which
    // is how a foreign exception shows up.
    std::pair<std::string, std::string> out{"(none)", "(none)"};
    try {
        ReadResponse(aXml, PPGwInfo(), "receive");
    } catch (const ESoapError& e) {
        out.first = e.what();
    }
    try {
        ReadRequest(aXml, std::nullopt, "/PushPPGw");
    } catch (const ESoapError& e) {
        out.second = e.what();
    }
    return out;
}

std::string Nested(int aDepth)
{
    // Opening and closing tags grow separately and are joined at the end: a depth of 3 gives three
    // opening tags followed by three closing ones, with no text inside.
    std::string open, close;
    for (int i = 0; i < aDepth; ++i) {
        open += "<d>";
        close += "</d>";
    }
    return open + close;
}

TEST(SoapHostile, MalformedDocumentsFailInBothReaders)
{
    const std::string ok = PushCall("<mc><selector>X</selector></mc>");
    // The client names what the parser found; a request that is not a
    // well-formed envelope is answered in the one text of a malformed
    // request. The caps keep their own texts on both sides.
    const std::string invalid = "Invalid SOAP request";
    struct {
        const char* what;
        std::string xml;
        const char* contains;
        std::string push;
    } cases[] = {
        {"doctype", "<!DOCTYPE x [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" + ok.substr(ok.find("<S:")),
         "document type declarations", invalid},
        {"external entity", "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><x>&e;</x>",
         "document type declarations", invalid},
        {"external dtd", "<!DOCTYPE x SYSTEM \"http://127.0.0.1:9/x.dtd\"><x/>", "document type declarations", invalid},
        {"undeclared entity", PushCall("<mc><selector>&e;</selector></mc>"), "XML parse error", invalid},
        {"malformed utf-8", PushCall("<mc><selector>\xC3\x28</selector></mc>"), "XML parse error", invalid},
        {"latin-1 text", PushCall("<mc><selector>caf\xE9</selector></mc>"), "XML parse error", invalid},
        {"nul reference", PushCall("<mc><selector>&#0;</selector></mc>"), "XML parse error", invalid},
        {"raw nul", PushCall(std::string("<mc><selector>a\0b</selector></mc>", 34)), "XML parse error", invalid},
        {"truncated", ok.substr(0, ok.size() - 10), "XML parse error", invalid},
        {"undeclared prefix", PushCall("<q:mc><selector>X</selector></q:mc>"), "XML parse error", invalid},
        {"two roots", ok + "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", "XML parse error",
         invalid},
        {"too deep", PushCall(Nested(200)), "nesting deeper than 64 levels",
         "XML element nesting deeper than 64 levels refused"},
        {"too large", PushCall("<mc><selector>" + std::string(MaxXmlSize, 'x') + "</selector></mc>"),
         "larger than 4194304 bytes", "XML document larger than 4194304 bytes refused"},
        {"xinclude ignored, bad ns", PushCall("<mc><xi:include href=\"/etc/passwd\"/></mc>"), "XML parse error",
         invalid},
    };
    for (const auto& c : cases) {
        auto [client, push] = ReadBoth(c.xml);
        EXPECT_NE(client.find(c.contains), std::string::npos) << c.what << ": " << client;
        EXPECT_EQ(push, c.push) << c.what;
        // One line, whatever libxml2 said: error texts end up in log lines.
        EXPECT_EQ(client.find_first_of("\r\n"), std::string::npos) << c.what << ": " << client;
    }
}

// An object may be referenced once, because its parent owns it; a cycle or a second reference
// would need two owners. Scalars are copied as text and may be shared, as the next test shows.
TEST(SoapHostile, HrefReferencesThatCannotBeResolved)
{
    const std::string mref = "<m id=\"1\"><selector>X</selector></m>";
    // In the two-step cycle mc points to #1, element a points on to #2, and element b leads back
    // to #1, so the error names the reference where the walk began. In the case after it no href
    // chain loops; the loop appears when the response member of object 1 asks for object 1 while
    // that is still being read.
    struct {
        const char* what;
        std::string xml;
        std::string message;
    } cases[] = {
        {"dangling", PushCall("<mc href=\"#9\"/>"), "Reference '#9' names no element of the message"},
        {"not a fragment", PushCall("<mc href=\"http://x/\"/>"),
         "Reference 'http://x/' names no element of the message"},
        {"self", PushCall("<mc id=\"1\" href=\"#1\"/>"), "Reference '#1' refers to itself"},
        {"two-step cycle", PushCall("<mc href=\"#1\"/>", "<a id=\"1\" href=\"#2\"/><b id=\"2\" href=\"#1\"/>"),
         "Reference '#1' refers to itself"},
        {"object contains itself", PushCall("<mc href=\"#1\"/>", "<m id=\"1\"><response href=\"#1\"/></m>"),
         "Reference '#1' refers to itself"},
        {"duplicate id", PushCall("<mc href=\"#1\"/>", mref + mref), "Element id '1' appears more than once"},
        {"shared object",
         PushCall("<mc href=\"#1\"/>",
                  "<m id=\"1\"><textSms href=\"#2\"/><binarySms href=\"#2\"/></m>"
                  "<s id=\"2\"><baID>x</baID></s>"),
         "Object '#2' is referenced more than once"},
    };
    // The expected texts belong to the push reader. The response reader still runs on each
    // document, so an exception of another type from it would fail the test as well.
    for (const auto& c : cases) {
        auto [client, push] = ReadBoth(c.xml);
        EXPECT_EQ(push, c.message) << c.what;
    }
}

TEST(SoapHostile, SharedScalarReferencesResolveOnceEach)
{
    // Many members pointing at one long text are read once per member, and
    // the object tree is bounded by the classes, so the work stays linear.
    std::string text(100000, 'z');
    // Seven members each refer to the same element, so 100000 characters of input become 700000
    // characters of member text. Growth stops there, as a class has a fixed set of members.
    std::string members;
    for (const char* m : {"baID", "msgID", "priority", "fromNumber", "toNumber", "text", "protocolIdentifier"})
        members += std::string("<") + m + " href=\"#t\"/>";
    TSoapRequest req =
        ReadRequest(PushCall("<mc><textSms>" + members + "</textSms></mc>", "<v id=\"t\">" + text + "</v>"),
                    std::nullopt, "/PushPPGw");
    // TakeObject moves the object out of the argument list, and the null check has to come before
    // the members are read.
    auto mc = TakeObject<MessageContainer>(req.Arguments.at(0));
    ASSERT_TRUE(mc && mc->textSms);
    EXPECT_EQ(mc->textSms->text, text);
    EXPECT_EQ(mc->textSms->baID, text);
}

TEST(SoapHostile, LongReferenceChainIsFollowedOnce)
{
    // Every member refers to the head of a chain of 20000 links: without
    // remembering where the chain ends this would be 140000 hops.
    std::string chain;
    // The loop writes c0 to c19999, each pointing to the next number. The last href names c20000,
    // which is added after the loop and holds the text, so the chain has an end.
    const int links = 20000;
    for (int i = 0; i < links; ++i)
        chain += "<v id=\"c" + std::to_string(i) + "\" href=\"#c" + std::to_string(i + 1) + "\"/>";
    chain += "<v id=\"c" + std::to_string(links) + "\">end</v>";
    std::string members;
    for (const char* m : {"baID", "msgID", "priority", "fromNumber", "toNumber", "text", "protocolIdentifier"})
        members += std::string("<") + m + " href=\"#c0\"/>";
    TSoapRequest req =
        ReadRequest(PushCall("<mc><textSms>" + members + "</textSms></mc>", chain), std::nullopt, "/PushPPGw");
    auto mc = TakeObject<MessageContainer>(req.Arguments.at(0));
    ASSERT_TRUE(mc && mc->textSms);
    // Two of the seven members are compared: one late in the list must get the same text as the
    // others, although the chain was already walked for an earlier one.
    EXPECT_EQ(mc->textSms->text, "end");
    EXPECT_EQ(mc->textSms->protocolIdentifier, "end");
}

// Inputs that once broke a reader (from fuzzing or review); each must now
// give one of our errors or a result, and nothing else.
struct TRegression {
    // Printed with a failure to tell which input caused it.
    const char* origin;
    std::string xml;
};

// Both entries are document-style answers. The second puts its reference target beside
// pingResponse in the Body, not inside it. A new input needs just a label and its text here, as
// the test below walks the whole table.
const TRegression Regressions[] = {
    {"review: doc-style nil date-time must not be parsed as text",
     Envelope("<pingResponse xmlns=\"" + NS + "\"><r><timestamp xsi:nil=\"true\"/></r></pingResponse>")},
    {"review: href on the result element of a document answer",
     Envelope("<pingResponse xmlns=\"" + NS + "\"><r href=\"#a\"/></pingResponse><x id=\"a\"><code>c</code></x>")},
};

// Runs one document through the response reader, the push request reader and the document request
// reader, whichever it was written for. An ESoapError or a normal return passes; another standard
// exception is recorded with the reader's number, 0 to 2, and the loop goes on to the next reader.
void ExpectOursOrResult(const std::string& aXml, const std::string& aWhat)
{
    for (int reader = 0; reader < 3; ++reader) {
        try {
            if (reader == 0)
                ReadResponse(aXml, PPGwInfo(), "receive");
            else if (reader == 1)
                ReadRequest(aXml, std::nullopt, "/PushPPGw");
            else
                ReadDocumentRequest(aXml, PPGwInfo());
        } catch (const ESoapError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << aWhat << " reader " << reader << ": " << e.what();
        }
    }
}

TEST(SoapHostile, RegressionTable)
{
    for (const auto& r : Regressions)
        ExpectOursOrResult(r.xml, r.origin);
}

TEST(SoapHostile, FuzzSeedCorpusReplays)
{
    namespace fs = std::filesystem;
    // Counts the replayed files over both directories. A missing directory is skipped, so without
    // the check at the end a wrong corpus path would pass with nothing read.
    std::size_t files = 0;
    for (const char* target : {"response_reader", "push_request_reader"}) {
        fs::path dir = fs::path(SORVIK_FUZZ_CORPUS_DIR) / target;
        if (!fs::exists(dir))
            continue;
        // Subdirectories are not entered. Files of either target go through all three readers, so
        // a seed found for one also tests the others.
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file())
                continue;
            ++files;
            ExpectOursOrResult(test::ReadTextFile(entry.path().string()), entry.path().string());
        }
    }
    EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace sorvik
