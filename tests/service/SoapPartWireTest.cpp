// One part of a long message on the wire beside the single message it
// would otherwise be: a single message goes out byte for byte as it always
// has, and a part differs from it in its header and multiPart alone.
#include <gtest/gtest.h>

#include "SoapTestSupport.h"
#include "service/SmsParts.h"
#include "service/SoapCodec.h"

namespace sorvik {
namespace {

// The send of the sample text as the gateway has always received it: the
// exact bytes, not a canonical form, so that no attribute, order or
// escaping of the single message moves when parts are written.
const std::string kSingleSend =
    "<?xml version=\"1.0\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<SOAP-ENV:Body><send xmlns=\"http://sorvik.velmora.example\"><mc>"
    "<binarySms xmlns=\"\" xsi:nil=\"true\"/><mms xmlns=\"\" xsi:nil=\"true\"/>"
    "<response xmlns=\"\" xsi:nil=\"true\"/><selector>TextSms</selector>"
    "<textSms><baID>ACME01</baID><msgID>M0001</msgID><priority>3</priority>"
    "<dataCodingScheme>242</dataCodingScheme><fromNumber>ACME01123</fromNumber><header></header>"
    "<premiumInfo xmlns=\"\" xsi:nil=\"true\"/><protocolIdentifier>0</protocolIdentifier>"
    "<reportLevel>all</reportLevel><toNumber>+4917012345678</toNumber><validityPeriod>300</validityPeriod>"
    "<intruder>false</intruder><multiPart>false</multiPart>"
    "<text>Fish &amp; chips &lt;today&gt; \"at 5\"</text></textSms></mc></send></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";

std::string SendDocument(std::unique_ptr<TextSms> aSms)
{
    MessageContainer mc;
    mc.selector = SelectorTextSms;
    mc.textSms = std::move(aSms);
    TSoapArg args[] = {static_cast<const TRemotable*>(&mc)};
    return WriteRequest(PPGwInfo(), "send", args);
}

std::string Replaced(std::string aText, const std::string& aFrom, const std::string& aTo)
{
    const std::size_t at = aText.find(aFrom);
    EXPECT_NE(at, std::string::npos) << aFrom;
    return at == std::string::npos ? aText : aText.replace(at, aFrom.size(), aTo);
}

TEST(SoapPartWire, APartDiffersFromTheSingleMessageInHeaderAndMultiPartOnly)
{
    EXPECT_EQ(SendDocument(test::SampleTextSms()), kSingleSend);

    // The element 00 03 2A 03 01 (reference 42, part 1 of 3), without the
    // header's length octet, goes as base64: AAMqAwE=.
    auto part = test::SampleTextSms();
    part->header = StringToBytes(ConcatPartHeader(42, 3, 1));
    part->multiPart = true;
    const std::string partSend = SendDocument(std::move(part));
    EXPECT_EQ(partSend, Replaced(Replaced(kSingleSend, "<header></header>", "<header>AAMqAwE=</header>"),
                                 "<multiPart>false</multiPart>", "<multiPart>true</multiPart>"));

    // And the gateway reads back the part it was sent.
    TSoapRequest call = ReadDocumentRequest(partSend, PPGwInfo());
    auto mc = TakeObject<MessageContainer>(call.Arguments.at(0));
    ASSERT_TRUE(mc && mc->textSms);
    EXPECT_EQ(BytesToString(mc->textSms->header), ConcatPartHeader(42, 3, 1));
    EXPECT_TRUE(mc->textSms->multiPart);
    EXPECT_EQ(mc->textSms->text, test::SampleTextSms()->text);
}

}  // namespace
}  // namespace sorvik
