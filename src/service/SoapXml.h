// The XML layer under the SOAP codec: the one safe way to parse a message
// with libxml2 (no network, no document type declarations, no external
// entities, caps on size and nesting) and the escaping of written text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <libxml/tree.h>

#include "service/SoapErrors.h"

namespace sorvik {

// Initialises libxml2 once for the process and installs an external entity
// loader that always fails. Idempotent and thread-safe; call it before any
// thread starts. The codec calls it itself as well.
void InitXmlParser();

// Largest document read, and deepest element nesting accepted. Our messages
// are a few kilobytes and about eight levels deep; the client's transports
// take answers of the same size, so a message that arrives can be read.
inline constexpr std::size_t MaxXmlSize = 4 * 1024 * 1024;
inline constexpr int MaxXmlDepth = 64;

// A text that is not a well-formed, namespace-well-formed document, or one
// that holds a DOCTYPE (which no SOAP message may carry): a reader of
// requests answers it in its own words, as it answers a missing document
// element. The caps on size and nesting raise plain ESoapError.
class EXmlMalformed : public ESoapError {
public:
    using ESoapError::ESoapError;
};

// An owned, parsed document. Parse raises EXmlMalformed for anything that
// is not a well-formed, namespace-well-formed document and for any DOCTYPE,
// ESoapError beyond the caps; a text without a document element gives a
// document whose Root() is null, so that each caller can name that case in
// its own words.
class TXmlDocument {
public:
    static TXmlDocument Parse(std::string_view aText);

    TXmlDocument(TXmlDocument&& aOther) noexcept : FDoc(aOther.FDoc) { aOther.FDoc = nullptr; }
    TXmlDocument& operator=(TXmlDocument&&) = delete;
    TXmlDocument(const TXmlDocument&) = delete;
    ~TXmlDocument();

    xmlNodePtr Root() const;

private:
    explicit TXmlDocument(xmlDocPtr aDoc) : FDoc(aDoc) {}
    xmlDocPtr FDoc;
};

// Appends aText escaped as XML character data (or, with aAttribute, as an
// attribute value in double quotes). CR is written as a character reference
// so that it reads back unchanged (in attributes also TAB and LF; character
// data keeps them as they are); characters that XML 1.0 cannot carry, and
// bytes that are not well-formed UTF-8, raise ESoapError. aElement names the
// element in the error text, when the caller knows it.
void AppendXmlEscaped(std::string& aOut, std::string_view aText, bool aAttribute = false,
                      std::string_view aElement = {});

// The same into a buffer with room for MaxEscapeGrowth times the text's
// length; returns the end of the escaped text. It may write anywhere in
// that room: what lies after the returned end is scratch.
inline constexpr std::size_t MaxEscapeGrowth = 6;
char* EscapeXmlInto(char* aOut, std::string_view aText, bool aAttribute, std::string_view aElement = {});

// aText with every byte that the escaping would refuse (a control
// character XML cannot carry, a byte outside well-formed UTF-8) replaced by
// "?": for texts that must reach the peer whatever they hold, such as the
// message of a fault, which may quote what a hostile peer sent.
std::string XmlSafeText(std::string_view aText);

// The XML text of a node as libxml2 serialises it.
std::string NodeXml(xmlNodePtr aNode);

}  // namespace sorvik
