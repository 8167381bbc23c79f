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

#include "connect/TextHelpers.h"
#include "service/SmsInput.h"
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
        throw ESoapError(FormatText(SXmlTooLarge, {MaxXmlSize}));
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
        throw EXmlMalformed(SXmlDoctypeRefused);
    if (state.TooDeep)
        throw ESoapError(FormatText(SXmlTooDeep, {MaxXmlDepth}));
    if (!ctxt->wellFormed || !ctxt->nsWellFormed || !ctxt->myDoc) {
        const xmlError& err = ctxt->lastError;
        if (err.code == XML_ERR_DOCUMENT_EMPTY)
            return TXmlDocument(nullptr);
        // Some of libxml2's texts span lines ("... indicate encoding !" then
        // the bytes); an error text is one line wherever it is shown.
        std::string message;
        for (const char* c = err.message ? err.message : "malformed document"; *c; ++c) {
            if (*c == '\n' || *c == '\r') {
                if (!message.empty() && message.back() != ' ')
                    message += ' ';
            } else {
                message += *c;
            }
        }
        while (!message.empty() && message.back() == ' ')
            message.pop_back();
        throw EXmlMalformed(FormatText(SXmlParseError, {err.line, message}));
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
    // Bytes of multi-byte characters are checked to be well-formed UTF-8.
    for (std::size_t c = 0x80; c < 0x100; ++c)
        table[c] = 1;
    if (aAttribute)
        table['"'] = 1;
    return table;
}

constexpr std::array<std::uint8_t, 256> TextEscapes = EscapeTable(false);
constexpr std::array<std::uint8_t, 256> AttributeEscapes = EscapeTable(true);

#ifdef __SSE2__
// 0xFF in each byte that may need escaping in text: & < > and the control
// characters (TAB and LF among them, which are then copied as they are).
inline __m128i SpecialTextBytes(__m128i aBytes)
{
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(aBytes, _mm_set1_epi8(0x1F)), aBytes);
    __m128i amp = _mm_cmpeq_epi8(aBytes, _mm_set1_epi8('&'));
    // '<' (0x3C) and '>' (0x3E) are the bytes that become '>' with bit 1 set.
    __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(aBytes, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    return _mm_or_si128(_mm_or_si128(control, amp), angle);
}

// The bytes of SpecialTextBytes and every byte of a multi-byte character
// (the high bit is what movemask reads).
unsigned SpecialTextMask(__m128i aBytes)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(SpecialTextBytes(aBytes), aBytes)));
}

std::uint64_t Load64(const char* aFrom)
{
    std::uint64_t v;
    std::memcpy(&v, aFrom, 8);
    return v;
}

std::uint32_t Load32(const char* aFrom)
{
    std::uint32_t v;
    std::memcpy(&v, aFrom, 4);
    return v;
}
#endif

// Copies the leading run of aText[0, aSize) that holds no byte that may
// need escaping in text to aOut and returns its length. It may write up to
// aSize bytes (beyond the run, to be overwritten); it reads nothing outside
// the text. Texts of any length are checked in whole 16-byte blocks: the
// last block of a long text overlaps the one before it, a shorter text is
// read as two overlapping halves.
inline std::size_t CopyPlainText(char* aOut, const char* aText, std::size_t aSize)
{
#ifdef __SSE2__
    if (aSize >= 16) {
        std::size_t i = 0;
        for (; i + 16 <= aSize; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(aOut + i), v);
            if (unsigned mask = SpecialTextMask(v))
                return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        if (i == aSize)
            return aSize;
        // The bytes before i are plain, so a marked byte lies at i or later.
        std::size_t last = aSize - 16;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aText + last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(aOut + last), v);
        if (unsigned mask = SpecialTextMask(v))
            return last + static_cast<std::size_t>(__builtin_ctz(mask));
        return aSize;
    }
    // Two halves, the first from the start and the second ending at the
    // end: the second's first marked byte is the text's first when the
    // first half has none.
    unsigned mask;
    std::size_t half;
    if (aSize >= 8) {
        half = 8;
        std::uint64_t low = Load64(aText), high = Load64(aText + aSize - 8);
        std::memcpy(aOut, &low, 8);
        std::memcpy(aOut + aSize - 8, &high, 8);
        mask = SpecialTextMask(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
    } else if (aSize >= 4) {
        half = 4;
        std::uint32_t low = Load32(aText), high = Load32(aText + aSize - 4);
        std::memcpy(aOut, &low, 4);
        std::memcpy(aOut + aSize - 4, &high, 4);
        mask = SpecialTextMask(_mm_set_epi64x(0, static_cast<long long>(std::uint64_t(high) << 32 | low))) & 0xFF;
    } else {
        for (std::size_t i = 0; i < aSize; ++i) {
            if (TextEscapes[static_cast<unsigned char>(aText[i])])
                return i;
            aOut[i] = aText[i];
        }
        return aSize;
    }
    if (mask == 0)
        return aSize;
    unsigned lowMask = mask & ((1u << half) - 1);
    if (lowMask)
        return static_cast<std::size_t>(__builtin_ctz(lowMask));
    return aSize - half + static_cast<std::size_t>(__builtin_ctz(mask >> half));
#else
    std::size_t i = 0;
    while (i < aSize && !TextEscapes[static_cast<unsigned char>(aText[i])])
        ++i;
    std::memcpy(aOut, aText, i);
    return i;
#endif
}

[[noreturn]] void RaiseInvalidChar(unsigned char aChar)
{
    throw ESoapError(FormatText(SXmlInvalidChar, {aChar}));
}

[[noreturn]] void RaiseInvalidUtf8(const char* aText, const char* aBad, std::string_view aElement)
{
    const std::string element = aElement.empty() ? std::string("a value") : "\"" + std::string(aElement) + "\"";
    throw ESoapError(FormatText(SXmlInvalidUtf8, {element, static_cast<unsigned char>(*aBad), aBad - aText}));
}

// Copies the character at aAt and returns the byte after it; aText is the
// start of the whole text, for the error.
const char* CopyUtf8Char(char*& aOut, const char* aText, const char* aAt, const char* aEnd, std::string_view aElement)
{
    std::size_t badAt = 0;
    const std::size_t n =
        Utf8CharLength(reinterpret_cast<const unsigned char*>(aAt), static_cast<std::size_t>(aEnd - aAt), badAt);
    if (n == 0)
        RaiseInvalidUtf8(aText, aAt + badAt, aElement);
    std::memcpy(aOut, aAt, n);
    aOut += n;
    return aAt + n;
}

// The reference for a byte that cannot be copied as it is.
char* PutReplacement(char* aOut, unsigned char aChar)
{
    const char* repl;
    std::size_t length;
    switch (aChar) {
    case '&': repl = "&amp;", length = 5; break;
    case '<': repl = "&lt;", length = 4; break;
    case '>': repl = "&gt;", length = 4; break;
    case '"': repl = "&quot;", length = 6; break;
    // CR as a reference, so that it survives line-end normalisation;
    // in attributes also LF and TAB, which value normalisation turns into blanks.
    case '\r': repl = "&#13;", length = 5; break;
    case '\n': repl = "&#10;", length = 5; break;
    case '\t': repl = "&#9;", length = 4; break;
    default: RaiseInvalidChar(aChar);
    }
    std::memcpy(aOut, repl, length);
    return aOut + length;
}

// Text escaping on from a byte that CopyPlainText stopped at. The buffer
// has room for MaxEscapeGrowth bytes per byte left to read, so
// CopyPlainText may write as many bytes as are left.
[[gnu::noinline]] char* EscapeTextFrom(char* aOut, const char* aStart, const char* aText, const char* aEnd,
                                       std::string_view aElement)
{
    for (;;) {
        auto c = static_cast<unsigned char>(*aText);
        if (c >= 0x80) {
            aText = CopyUtf8Char(aOut, aStart, aText, aEnd, aElement);
        } else {
            ++aText;
            if (c == '\t' || c == '\n')  // stop CopyPlainText, but text keeps them
                *aOut++ = static_cast<char>(c);
            else
                aOut = PutReplacement(aOut, c);
        }
        std::size_t left = static_cast<std::size_t>(aEnd - aText);
        std::size_t run = CopyPlainText(aOut, aText, left);
        aOut += run;
        aText += run;
        if (run == left)
            return aOut;
    }
}

[[gnu::noinline]] char* EscapeAttributeInto(char* aOut, const char* aText, const char* aEnd, std::string_view aElement)
{
    const char* start = aText;
    while (aText != aEnd) {
        std::size_t run = 0;
        while (aText + run != aEnd && !AttributeEscapes[static_cast<unsigned char>(aText[run])])
            ++run;
        std::memcpy(aOut, aText, run);
        aOut += run;
        aText += run;
        if (aText == aEnd)
            break;
        if (static_cast<unsigned char>(*aText) >= 0x80)
            aText = CopyUtf8Char(aOut, start, aText, aEnd, aElement);
        else
            aOut = PutReplacement(aOut, static_cast<unsigned char>(*aText++));
    }
    return aOut;
}

}  // namespace

char* EscapeXmlInto(char* aOut, std::string_view aText, bool aAttribute, std::string_view aElement)
{
    const char* p = aText.data();
    std::size_t size = aText.size();
    if (aAttribute)
        return EscapeAttributeInto(aOut, p, p + size, aElement);
    // Most texts have nothing to escape: one pass copies them.
    std::size_t run = CopyPlainText(aOut, p, size);
    if (run == size)
        return aOut + size;
    return EscapeTextFrom(aOut + run, p, p + run, p + size, aElement);
}

void AppendXmlEscaped(std::string& aOut, std::string_view aText, bool aAttribute, std::string_view aElement)
{
    std::size_t used = aOut.size();
    aOut.resize(used + aText.size() * MaxEscapeGrowth);
    char* end = EscapeXmlInto(aOut.data() + used, aText, aAttribute, aElement);
    aOut.resize(static_cast<std::size_t>(end - aOut.data()));
}

std::string NodeXml(xmlNodePtr aNode)
{
    std::string text;
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf)
        return text;
    if (xmlNodeDump(buf, aNode->doc, aNode, 0, 0) >= 0)
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                    static_cast<std::size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return text;
}

std::string XmlSafeText(std::string_view aText)
{
    std::string safe;
    safe.reserve(aText.size());
    const auto* p = reinterpret_cast<const unsigned char*>(aText.data());
    for (std::size_t i = 0; i < aText.size();) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            const bool carried = c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
            safe.push_back(carried ? static_cast<char>(c) : '?');
            ++i;
            continue;
        }
        std::size_t badAt = 0;
        const std::size_t n = Utf8CharLength(p + i, aText.size() - i, badAt);
        if (n == 0) {
            safe.push_back('?');
            ++i;
        } else {
            safe.append(aText.substr(i, n));
            i += n;
        }
    }
    return safe;
}

}  // namespace sorvik
