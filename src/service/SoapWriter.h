// The codec's writing half: the output buffer and the two writers that fill
// it, document style (objects inline) and RPC style with SOAP encoding
// (objects as multi-references).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/SoapCodec.h"
#include "service/SoapXml.h"

namespace sorvik::soap {

// ---- fixed texts

inline constexpr std::string_view XmlDeclaration = "<?xml version=\"1.0\"?>\n";
inline constexpr std::string_view EnvelopeOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
inline constexpr std::string_view EncodingDeclaration = " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"";
inline constexpr std::string_view BodyOpen = "<SOAP-ENV:Body>";
inline constexpr std::string_view RpcBodyOpen =
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
inline constexpr std::string_view EnvelopeClose = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The start of every document style message up to the operation element,
// as one piece: the declaration, the envelope without the encoding
// namespace, and the Body.
inline constexpr std::string_view DocumentStart =
    "<?xml version=\"1.0\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<SOAP-ENV:Body>";
static_assert(DocumentStart.substr(0, XmlDeclaration.size()) == XmlDeclaration &&
              DocumentStart.substr(XmlDeclaration.size(), EnvelopeOpen.size()) == EnvelopeOpen &&
              DocumentStart.substr(XmlDeclaration.size() + EnvelopeOpen.size(), 1) == ">" &&
              DocumentStart.substr(XmlDeclaration.size() + EnvelopeOpen.size() + 1) == BodyOpen);

// ---- output buffer

// The writers' output: a buffer on the stack that moves to the heap when a
// message outgrows it, so that a message costs one allocation, the string
// it is returned in. The room checks keep Slack bytes in hand beyond the
// end they allow, so that the document writer can copy a piece of markup as
// a fixed-size block without a check of its own.
class TXmlOut {
public:
    static constexpr std::size_t Slack = 64;

    TXmlOut() : FBegin(FStack), FPos(FStack), FEnd(FStack + sizeof(FStack) - Slack) {}
    TXmlOut(const TXmlOut&) = delete;
    TXmlOut& operator=(const TXmlOut&) = delete;

    void Reserve(std::size_t aCount)
    {
        if (static_cast<std::size_t>(FEnd - FPos) < aCount)
            Grow(aCount);
    }
    TXmlOut& operator+=(std::string_view aText)
    {
        Reserve(aText.size());
        std::memcpy(FPos, aText.data(), aText.size());
        FPos += aText.size();
        return *this;
    }
    TXmlOut& operator+=(char aChar)
    {
        Reserve(1);
        *FPos++ = aChar;
        return *this;
    }
    void PutEscaped(std::string_view aText, bool aAttribute = false, std::string_view aElement = {})
    {
        Reserve(aText.size() * MaxEscapeGrowth);
        FPos = EscapeXmlInto(FPos, aText, aAttribute, aElement);
    }
    template <class T>
    void PutInteger(T aValue)
    {
        Reserve(24);
        FPos = std::to_chars(FPos, FPos + 24, aValue).ptr;
    }
    // Direct writing: room for aCount characters (and Slack bytes more that
    // may be written over), then the new end.
    char* Room(std::size_t aCount)
    {
        Reserve(aCount);
        return FPos;
    }
    void SetEnd(char* aEnd) { FPos = aEnd; }

    std::string Take() const { return std::string(FBegin, FPos); }

private:
    void Grow(std::size_t aCount);

    char FStack[4096];
    std::unique_ptr<char[]> FHeap;  // the buffer once the stack one is outgrown
    char* FBegin;
    char* FPos;
    char* FEnd;  // Slack bytes before the buffer's real end
};

// "<?xml ...?>" and the envelope's start tag, with the SOAP encoding
// namespace when aEncoding is set.
void PutEnvelopeOpen(TXmlOut& aOut, bool aEncoding);
// "</aName>".
void CloseTag(TXmlOut& aOut, std::string_view aName);
// The document style operation element's start tag, declaring the port
// type's namespace as the default one.
void OpenDocumentOperation(TXmlOut& aOut, const TPortTypeInfo& aPortType, const TOperationInfo& aOperation);

// ---- writers

// Document style: objects inline, null objects as nil elements in no namespace.
class TDocumentWriter {
public:
    explicit TDocumentWriter(TXmlOut& aOut) : FOut(aOut) {}

    // The element aName holding the value. Raises ESoapError for an object
    // of an unregistered class or a text XML cannot carry.
    void Value(std::string_view aName, TValueKind aKind, const TSoapArg& aArg);

private:
    void Object(std::string_view aName, const TRemotable* aObject);
    void Members(const TRemotable& aObject);
    void Nil(std::string_view aName);

    TXmlOut& FOut;
    std::string FScratch;
};

// RPC style with SOAP encoding: objects as multi-reference elements in the
// Body, after the element that refers to them, numbered 1, 2, 3 per message.
class TRpcWriter {
public:
    explicit TRpcWriter(TXmlOut& aOut) : FOut(aOut) {}

    // The message's prefix for a namespace, "NS1", "NS2" in order of first
    // use; aFresh tells whether this call introduced it.
    std::string Prefix(const std::string& aNamespace, bool& aFresh);
    // The element aName with the value, or with a reference to it for an object.
    void Value(std::string_view aName, TValueKind aKind, const TSoapArg& aArg);
    // Writes the queued objects, each after the element before it.
    void Flush();

private:
    void Scalar(std::string_view aName, TValueKind aKind, const void* aField);
    void Reference(std::string_view aName, const TRemotable* aObject);
    int IdOf(const TRemotable* aObject);
    void MultiRef(const TRemotable& aObject);

    TXmlOut& FOut;
    std::string FScratch;
    std::vector<std::string> FPrefixes;
    std::vector<std::pair<const TRemotable*, int>> FIds;
    std::deque<const TRemotable*> FPending;
};

}  // namespace sorvik::soap
