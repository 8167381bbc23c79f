#include "service/SoapXml.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "service/SoapErrors.h"
#include "service/SoapTexts.h"

namespace sorvik {

namespace {

xmlParserInputPtr RefuseExternalEntity(const char* /*aURL*/, const char* /*aID*/, xmlParserCtxtPtr /*aCtxt*/)
{
    return nullptr;
}

struct TParseState {
    bool Doctype = false;
    bool TooDeep = false;
};

TParseState& StateOf(void* aCtx)
{
    return *static_cast<TParseState*>(static_cast<xmlParserCtxtPtr>(aCtx)->_private);
}

// Any DOCTYPE ends the parse before a single declaration is read.
void OnInternalSubset(void* aCtx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    StateOf(aCtx).Doctype = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(aCtx));
}

void OnStartElementNs(void* aCtx, const xmlChar* aLocalName, const xmlChar* aPrefix, const xmlChar* aURI,
                      int aNbNamespaces, const xmlChar** aNamespaces, int aNbAttributes, int aNbDefaulted,
                      const xmlChar** aAttributes)
{
    auto ctxt = static_cast<xmlParserCtxtPtr>(aCtx);
    // nameNr counts the open ancestors of this element.
    if (ctxt->nameNr >= MaxXmlDepth) {
        StateOf(aCtx).TooDeep = true;
        xmlStopParser(ctxt);
        return;
    }
    xmlSAX2StartElementNs(aCtx, aLocalName, aPrefix, aURI, aNbNamespaces, aNamespaces, aNbAttributes, aNbDefaulted,
                          aAttributes);
}

void IgnoreGenericError(void*, const char*, ...) {}

// Errors are taken from the context after the parse; nothing goes to stderr.
void OnStructuredError(void*, xmlErrorPtr) {}

struct TCtxtCloser {
    void operator()(xmlParserCtxtPtr aCtxt) const
    {
        if (aCtxt->myDoc)
            xmlFreeDoc(aCtxt->myDoc);
        aCtxt->myDoc = nullptr;
        xmlFreeParserCtxt(aCtxt);
    }
};

}  // namespace

void InitXmlParser()
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
        // Errors raised outside a parser context (encoding conversion) would
        // otherwise go to stderr; the parse result carries them already.
        xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
        xmlThrDefSetGenericErrorFunc(nullptr, IgnoreGenericError);
    });
}

TXmlDocument TXmlDocument::Parse(std::string_view aText)
{
    InitXmlParser();
    if (aText.size() > MaxXmlSize)
        throw ESoapError(FormatSoapText(SXmlTooLarge, std::to_string(MaxXmlSize)));
    if (aText.empty())
        return TXmlDocument(nullptr);
    std::unique_ptr<xmlParserCtxt, TCtxtCloser> ctxt(
        xmlCreateMemoryParserCtxt(aText.data(), static_cast<int>(aText.size())));
    if (!ctxt)
        throw ESoapError(SInvalidSoapRequest);
    TParseState state;
    ctxt->_private = &state;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET);
    ctxt->sax->internalSubset = OnInternalSubset;
    ctxt->sax->externalSubset = nullptr;
    ctxt->sax->startElementNs = OnStartElementNs;
    ctxt->sax->serror = OnStructuredError;
    ctxt->sax->error = nullptr;
    ctxt->sax->warning = nullptr;
    xmlParseDocument(ctxt.get());

    if (state.Doctype)
        throw ESoapError(SXmlDoctypeRefused);
    if (state.TooDeep)
        throw ESoapError(FormatSoapText(SXmlTooDeep, std::to_string(MaxXmlDepth)));
    if (!ctxt->wellFormed || !ctxt->nsWellFormed || !ctxt->myDoc) {
        const xmlError& err = ctxt->lastError;
        if (err.code == XML_ERR_DOCUMENT_EMPTY)
            return TXmlDocument(nullptr);
        std::string message = err.message ? err.message : "malformed document";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        throw ESoapError(FormatSoapText(SXmlParseError, {std::to_string(err.line), message}));
    }
    xmlDocPtr doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    return TXmlDocument(doc);
}

TXmlDocument::~TXmlDocument()
{
    if (FDoc)
        xmlFreeDoc(FDoc);
}

xmlNodePtr TXmlDocument::Root() const
{
    return FDoc ? xmlDocGetRootElement(FDoc) : nullptr;
}

namespace {

// 1 marks a byte that cannot be copied as it is.
constexpr std::array<std::uint8_t, 256> EscapeTable(bool aAttribute)
{
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 1;
    if (!aAttribute)
        table['\t'] = table['\n'] = 0;
    table['&'] = table['<'] = table['>'] = 1;
    if (aAttribute)
        table['"'] = 1;
    return table;
}

constexpr std::array<std::uint8_t, 256> TextEscapes = EscapeTable(false);
constexpr std::array<std::uint8_t, 256> AttributeEscapes = EscapeTable(true);

// Length of the leading run of aText that text escaping copies unchanged
// (no control character, no & < >), sixteen bytes at a time.
std::size_t PlainTextRun(const char* aText, std::size_t aSize)
{
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; i + 16 <= aSize; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText + i));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, gt),
                                                    // below 0x20: max(v, 0x20) differs from v (unsigned)
                                                    _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), v),
                                                                  _mm_set1_epi8(-1))));
        int mask = _mm_movemask_epi8(special);
        if (mask)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < aSize; ++i)
        if (TextEscapes[static_cast<unsigned char>(aText[i])])
            break;
    return i;
}

[[noreturn]] void RaiseInvalidChar(unsigned char aChar)
{
    throw ESoapError(FormatSoapText(SXmlInvalidChar, std::to_string(aChar)));
}

}  // namespace

char* EscapeXmlInto(char* aOut, std::string_view aText, bool aAttribute)
{
    const auto& table = aAttribute ? AttributeEscapes : TextEscapes;
    const char* p = aText.data();
    const char* end = p + aText.size();
    while (p != end) {
        std::size_t run;
        if (!aAttribute) {
            run = PlainTextRun(p, static_cast<std::size_t>(end - p));
        } else {
            run = 0;
            while (p + run != end && !table[static_cast<unsigned char>(p[run])])
                ++run;
        }
        std::memcpy(aOut, p, run);
        aOut += run;
        p += run;
        if (p == end)
            break;
        unsigned char c = static_cast<unsigned char>(*p++);
        const char* repl;
        std::size_t length;
        switch (c) {
        case '&': repl = "&amp;", length = 5; break;
        case '<': repl = "&lt;", length = 4; break;
        case '>': repl = "&gt;", length = 4; break;
        case '"': repl = "&quot;", length = 6; break;
        // CR as a reference, so that it survives line-end normalisation;
        // in attributes also LF and TAB, which value normalisation turns into blanks.
        case '\r': repl = "&#13;", length = 5; break;
        case '\n': repl = "&#10;", length = 5; break;
        case '\t': repl = "&#9;", length = 4; break;
        default: RaiseInvalidChar(c);
        }
        std::memcpy(aOut, repl, length);
        aOut += length;
    }
    return aOut;
}

void AppendXmlEscaped(std::string& aOut, std::string_view aText, bool aAttribute)
{
    std::size_t used = aOut.size();
    aOut.resize(used + aText.size() * MaxEscapeGrowth);
    char* end = EscapeXmlInto(aOut.data() + used, aText, aAttribute);
    aOut.resize(static_cast<std::size_t>(end - aOut.data()));
}

std::string NodeXml(xmlNodePtr aNode)
{
    std::string text;
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf)
        return text;
    if (xmlNodeDump(buf, aNode->doc, aNode, 0, 0) >= 0)
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return text;
}

}  // namespace sorvik
