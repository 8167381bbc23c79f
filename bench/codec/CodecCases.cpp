/*
 * Builds the list of codec operations to measure, each a closure that holds on to its input and is
 * followed by its floor. For encoding, one container filled at setup goes through WriteRequest,
 * while the floor joins precomputed strings that must give the same bytes. For decoding, canned
 * SOAP answers go through ReadResponse, while the floor only parses the same text with libxml2.
 * MakeCodecCases registers the service first, then checks the inputs and throws if one fails. The
 * timing driver finds a floor by its figure's name plus "_floor".
 */
#include "CodecCases.h"

#include <stdexcept>

#include <libxml/parser.h>

#include "service/SoapCodec.h"
#include "service/SoapXml.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::bench {

namespace {

const std::string NS = ServiceNamespace;

// aBody goes in as raw XML, so callers escape text themselves. The xsi prefix that their nil
// members use is declared here.
std::string Envelope(const std::string& aBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<soapenv:Body>" +
           aBody + "</soapenv:Body></soapenv:Envelope>";
}

// The sentence is 68 characters long, so three copies make 204 and the cut leaves 160. Two
// ampersands, at offsets 55 and 123, stay inside, so the text also exercises XML escaping.
std::string Text160()
{
    std::string text;
    const std::string words = "Meeting moved to 15:30 in room B, bring the Q3 figures & the draft. ";
    while (text.size() < 160)
        text += words;
    return text.substr(0, 160);
}

// Stops before the members in which the two kinds of SMS differ: the caller appends data for a
// BinarySms, or intruder, multiPart and text for a TextSms.
std::string SmsMembers(const std::string& aMsgID)
{
    return "<baID>ACME01</baID><msgID>" + aMsgID +
           "</msgID><priority>3</priority><dataCodingScheme>242</dataCodingScheme>"
           "<fromNumber>+4917099999999</fromNumber><header/><premiumInfo xsi:nil=\"true\"/>"
           "<protocolIdentifier>0</protocolIdentifier><reportLevel>none</reportLevel>"
           "<toNumber>ACME01123</toNumber><validityPeriod>0</validityPeriod>";
}

std::string ResponseAnswer()
{
    return Envelope("<pingResponse xmlns=\"" + NS +
                    "\"><pingReturn><baID>ACME01</baID><msgID>GW-000001</msgID><code>ISUC_000</code>"
                    "<description>Operation successful</description><refBaID>ACME01</refBaID>"
                    "<refMsgID>M-000001</refMsgID><timestamp>2026-12-15T04:30:00.123+01:00</timestamp>"
                    "<type>SUCCESS</type></pingReturn></pingResponse>");
}

std::string ReceiveBinarySmsAnswer()
{
    TByteDynArray data(140);
    // The sum is cut to a byte: i = 36 gives 255, and i = 37 gives 262, stored as 6. As 7 is odd,
    // no value repeats within the 140 bytes.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    BinarySms probe;
    probe.data = data;
    // The Base64 text with its line breaks, as the writer forms it.
    MessageContainer mc;
    mc.binarySms = std::make_unique<BinarySms>(std::move(probe));
    TSoapArg arg = static_cast<const TRemotable*>(&mc);
    std::string written = WriteDocumentResponse(PPGwInfo(), "receive", arg);
    auto start = written.find("<data>");
    // The 7 is the length of "</data>", so the cut keeps both tags. Without a "<data>" in the
    // output, start is npos and substr throws std::out_of_range.
    std::string dataElement = written.substr(start, written.find("</data>") + 7 - start);
    return Envelope("<receiveResponse xmlns=\"" + NS + "\"><receiveReturn><binarySms>" + SmsMembers("GW-000003") +
                    dataElement +
                    "</binarySms><mms xsi:nil=\"true\"/><response xsi:nil=\"true\"/><selector>BinarySms</selector>"
                    "<textSms xsi:nil=\"true\"/></receiveReturn></receiveResponse>");
}

struct TEncodeFixture {
    MessageContainer Container;
    // The pieces of the same document, precomputed once.
    std::vector<std::string> Pieces;
    // Sum of the piece lengths, so that EncodeFloor can reserve its whole output at once.
    std::size_t Size = 0;
};

TEncodeFixture* MakeEncodeFixture()
{
    auto* f = new TEncodeFixture;  // lives as long as the process, like the cases
    MessageContainer& mc = f->Container;
    mc.selector = "TextSms";
    mc.textSms = std::make_unique<TextSms>();
    TextSms& sms = *mc.textSms;
    sms.baID = "ACME01";
    sms.msgID = "ACME01-20261215-000001";
    SetSmsPriority(sms, 2);
    sms.dataCodingScheme = 242;
    sms.fromNumber = "ACME01123";
    SetSmsPID(sms, 0);
    SetSmsReportLevel(sms, 3);
    sms.toNumber = "+4917012345678";
    SetSmsValidityPeriod(sms, 1);
    sms.text = Text160();

    // Escaped here once, so the floor copies finished text and does not pay for escaping.
    std::string escapedText;
    AppendXmlEscaped(escapedText, sms.text);
    // The pieces must match the codec's output byte for byte, down to the xmlns="" on nil members.
    // Values that the setters turned into text are read back from sms, but 242, 86400 (from
    // validity period 1) and the two false flags are literals: changing one of those fields needs
    // the same change here, or MakeCodecCases throws.
    f->Pieces = {
        "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<SOAP-ENV:Body><send xmlns=\"" +
            NS +
            "\"><mc><binarySms xmlns=\"\" xsi:nil=\"true\"/>"
            "<mms xmlns=\"\" xsi:nil=\"true\"/><response xmlns=\"\" xsi:nil=\"true\"/><selector>",
        mc.selector,
        "</selector><textSms><baID>",
        sms.baID,
        "</baID><msgID>",
        sms.msgID,
        "</msgID><priority>",
        sms.priority_,
        "</priority><dataCodingScheme>",
        "242",
        "</dataCodingScheme><fromNumber>",
        sms.fromNumber,
        "</fromNumber><header></header>"
        "<premiumInfo xmlns=\"\" xsi:nil=\"true\"/><protocolIdentifier>",
        sms.protocolIdentifier,
        "</protocolIdentifier><reportLevel>",
        sms.reportLevel_,
        "</reportLevel><toNumber>",
        sms.toNumber,
        "</toNumber><validityPeriod>",
        "86400",
        "</validityPeriod><intruder>",
        "false",
        "</intruder><multiPart>",
        "false",
        "</multiPart><text>",
        escapedText,
        "</text></textSms></mc></send></SOAP-ENV:Body></SOAP-ENV:Envelope>"};
    for (const auto& p : f->Pieces)
        f->Size += p.size();
    return f;
}

std::string EncodeWithCodec(const TEncodeFixture& aFixture)
{
    TSoapArg arg = static_cast<const TRemotable*>(&aFixture.Container);
    return WriteRequest(PPGwInfo(), "send", std::span<const TSoapArg>(&arg, 1));
}

std::string EncodeFloor(const TEncodeFixture& aFixture)
{
    std::string out;
    out.reserve(aFixture.Size);
    for (const auto& p : aFixture.Pieces)
        out += p;
    return out;
}

// The tree is built and freed without being read, so this costs the parse alone. XML_PARSE_NONET
// keeps libxml2 off the network, and a null document means that the text did not parse.
void BareParse(const std::string& aText)
{
    xmlDocPtr doc = xmlReadMemory(aText.data(), static_cast<int>(aText.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc)
        throw std::runtime_error("bench document not well-formed");
    xmlFreeDoc(doc);
}

template <class T>
void Sink(const T& aValue)
{
    // The empty asm takes the value's address and claims to touch memory, so the compiler must
    // assume the result is read and cannot drop the work that made it.
    asm volatile("" : : "g"(&aValue) : "memory");
}

}  // namespace

std::string ReceiveTextSmsAnswer()
{
    std::string text;
    AppendXmlEscaped(text, Text160());
    return Envelope("<receiveResponse xmlns=\"" + NS +
                    "\"><receiveReturn><binarySms xsi:nil=\"true\"/>"
                    "<mms xsi:nil=\"true\"/><response xsi:nil=\"true\"/><selector>TextSms</selector><textSms>" +
                    SmsMembers("GW-000002") + "<intruder>false</intruder><multiPart>false</multiPart><text>" + text +
                    "</text></textSms></receiveReturn></receiveResponse>");
}

std::vector<TCodecCase> MakeCodecCases()
{
    RegisterVelmoraWS();
    TEncodeFixture* fixture = MakeEncodeFixture();
    if (EncodeWithCodec(*fixture) != EncodeFloor(*fixture))
        throw std::runtime_error("encode floor differs from the codec's output:\n" + EncodeWithCodec(*fixture) + "\n" +
                                 EncodeFloor(*fixture));

    std::vector<TCodecCase> cases;
    cases.push_back({"codec.encode_send_textsms", [fixture] { Sink(EncodeWithCodec(*fixture)); }});
    cases.push_back({"codec.encode_send_textsms_floor", [fixture] { Sink(EncodeFloor(*fixture)); }});
    AddPartCases(cases);

    struct {
        const char* name;
        std::string text;
        const char* operation;
    } decodes[] = {
        {"codec.decode_response", ResponseAnswer(), "ping"},
        {"codec.decode_receive_textsms", ReceiveTextSmsAnswer(), "receive"},
        {"codec.decode_receive_binarysms", ReceiveBinarySmsAnswer(), "receive"},
    };
    for (auto& d : decodes) {
        // Each must decode into a full object before it is timed.
        TSoapValue probe = ReadResponse(d.text, PPGwInfo(), d.operation);
        if (!std::get<std::unique_ptr<TRemotable>>(probe))
            throw std::runtime_error(std::string(d.name) + ": no object decoded");
        // The closures outlive decodes, so they must not refer to d. The figure and its floor
        // share one text, and copying a case does not copy it.
        auto text = std::make_shared<std::string>(d.text);
        std::string operation = d.operation;
        cases.push_back({d.name, [text, operation] { Sink(ReadResponse(*text, PPGwInfo(), operation)); }});
        cases.push_back({std::string(d.name) + "_floor", [text] { BareParse(*text); }});
    }
    return cases;
}

}  // namespace sorvik::bench
