#include "service/SoapCodec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "service/SoapTexts.h"
#include "service/SoapXml.h"

namespace sorvik {

namespace {

// ------------------------------------------------------------ fixed texts

constexpr std::string_view XmlDeclaration = "<?xml version=\"1.0\"?>\n";
constexpr std::string_view EnvelopeOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
constexpr std::string_view EncodingDeclaration = " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"";
constexpr std::string_view BodyOpen = "<SOAP-ENV:Body>";
constexpr std::string_view RpcBodyOpen =
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
constexpr std::string_view EnvelopeClose = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr std::string_view NilAttribute = " xsi:nil=\"true\"";

// The start of every document style message up to the operation element,
// as one piece: the declaration, the envelope without the encoding
// namespace, and the Body.
constexpr std::string_view DocumentStart =
    "<?xml version=\"1.0\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<SOAP-ENV:Body>";
static_assert(DocumentStart.substr(0, XmlDeclaration.size()) == XmlDeclaration &&
              DocumentStart.substr(XmlDeclaration.size(), EnvelopeOpen.size()) == EnvelopeOpen &&
              DocumentStart.substr(XmlDeclaration.size() + EnvelopeOpen.size(), 1) == ">" &&
              DocumentStart.substr(XmlDeclaration.size() + EnvelopeOpen.size() + 1) == BodyOpen);

// "true" and "false", each followed by enough bytes for PutPadded.
constexpr char BoolTexts[8 + WriterTextPadding] = "true\0\0\0\0false";

// The writers' output: a buffer on the stack that moves to the heap when a
// message outgrows it, so that a message costs one allocation, the string
// it is returned in. The room checks keep Slack bytes in hand beyond the
// end they allow, so that a text from a padded table can be copied as a
// whole block without a check of its own (PutPadded).
class TXmlOut {
public:
    static constexpr std::size_t Slack = WriterTextPadding;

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
    void Grow(std::size_t aCount)
    {
        std::size_t used = static_cast<std::size_t>(FPos - FBegin);
        std::size_t size = std::max(2 * static_cast<std::size_t>(FEnd - FBegin) + Slack, used + aCount + Slack);
        auto heap = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(heap.get(), FBegin, used);
        FHeap = std::move(heap);
        FBegin = FHeap.get();
        FPos = FBegin + used;
        FEnd = FBegin + size - Slack;
    }

    char FStack[4096];
    std::unique_ptr<char[]> FHeap;  // the buffer once the stack one is outgrown
    char* FBegin;
    char* FPos;
    char* FEnd;  // Slack bytes before the buffer's real end
};

// Copies a text followed by at least WriterTextPadding readable bytes (a
// piece of a class's WriterText) to aOut, which has room for it and
// TXmlOut::Slack bytes more, as one or two fixed-size blocks.
[[gnu::always_inline]] inline char* PutPadded(char* aOut, const char* aText, std::size_t aSize)
{
    static_assert(TXmlOut::Slack >= 64 && WriterTextPadding >= 64);
    if (aSize <= 32)
        std::memcpy(aOut, aText, 32);
    else if (aSize <= 64)
        std::memcpy(aOut, aText, 64);
    else
        std::memcpy(aOut, aText, aSize);
    return aOut + aSize;
}

std::size_t VariantIndexOf(TValueKind aKind)
{
    switch (aKind) {
    case TValueKind::String: return 0;
    case TValueKind::Int32: return 1;
    case TValueKind::Int64: return 2;
    case TValueKind::Bool: return 3;
    case TValueKind::Bytes: return 4;
    case TValueKind::DateTime: return 5;
    case TValueKind::Object: return 6;
    case TValueKind::None: break;
    }
    return std::variant_npos;
}

const char* XsdTypeName(TValueKind aKind)
{
    switch (aKind) {
    case TValueKind::String: return "string";
    case TValueKind::Int32: return "int";
    case TValueKind::Int64: return "long";
    case TValueKind::Bool: return "boolean";
    case TValueKind::Bytes: return "base64Binary";
    case TValueKind::DateTime: return "dateTime";
    default: return nullptr;
    }
}

// ------------------------------------------------------------ value forms

template <class T>
void AppendInteger(TXmlOut& aOut, T aValue)
{
    aOut.PutInteger(aValue);
}

void AppendBase64(TXmlOut& aOut, const TByteDynArray& aData)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t n = aData.size();
    if (n == 0)
        return;
    std::size_t chars = (n + 2) / 3 * 4;
    char* out = aOut.Room(chars + chars / 76 * 2 + 2);
    std::size_t column = 0;
    auto put = [&](char c) {
        *out++ = c;
        if (++column == 76) {
            *out++ = '\r';
            *out++ = '\n';
            column = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = unsigned(aData[i]) << 16 | unsigned(aData[i + 1]) << 8 | aData[i + 2];
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put(alphabet[v >> 6 & 63]);
        put(alphabet[v & 63]);
    }
    if (i + 1 == n) {
        unsigned v = unsigned(aData[i]) << 16;
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put('=');
        put('=');
    } else if (i + 2 == n) {
        unsigned v = unsigned(aData[i]) << 16 | unsigned(aData[i + 1]) << 8;
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put(alphabet[v >> 6 & 63]);
        put('=');
    }
    aOut.SetEnd(out);
}

TByteDynArray DecodeBase64(std::string_view aText)
{
    TByteDynArray out;
    out.reserve(aText.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : aText) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else
            continue;  // line breaks, blanks, "=" and anything else
        acc = (acc << 6 | unsigned(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
        }
    }
    return out;
}

template <class T>
T ParseInteger(const std::string& aText)
{
    const char* first = aText.data();
    const char* last = first + aText.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    T value{};
    auto r = std::from_chars(first, last, value);
    if (r.ec != std::errc() || r.ptr != last || first == last)
        throw ESoapError(FormatSoapText(SInvalidInteger, aText));
    return value;
}

// ------------------------------------------------------------ DOM helpers

std::string_view LocalName(xmlNodePtr aNode)
{
    return reinterpret_cast<const char*>(aNode->name);
}

std::string_view NamespaceOf(xmlNodePtr aNode)
{
    return aNode->ns && aNode->ns->href ? std::string_view(reinterpret_cast<const char*>(aNode->ns->href))
                                        : std::string_view();
}


xmlNodePtr FirstElement(xmlNodePtr aNode)
{
    for (xmlNodePtr c = aNode ? aNode->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return c;
    return nullptr;
}

xmlNodePtr NextElement(xmlNodePtr aNode)
{
    for (xmlNodePtr c = aNode->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            return c;
    return nullptr;
}

// The attribute aName in namespace aNamespace (null: in no namespace).
xmlAttrPtr FindAttr(xmlNodePtr aNode, const char* aName, const char* aNamespace)
{
    for (xmlAttrPtr a = aNode->properties; a; a = a->next) {
        if (std::strcmp(reinterpret_cast<const char*>(a->name), aName) != 0)
            continue;
        const char* ns = a->ns && a->ns->href ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
        if (aNamespace ? ns && std::strcmp(ns, aNamespace) == 0 : !ns)
            return a;
    }
    return nullptr;
}

std::string AttrValue(xmlAttrPtr aAttr)
{
    std::string value;
    for (xmlNodePtr c = aAttr->children; c; c = c->next)
        if (c->content)
            value += reinterpret_cast<const char*>(c->content);
    return value;
}

bool HasAttrLocal(xmlNodePtr aNode, const char* aName, xmlAttrPtr& aAttr)
{
    for (xmlAttrPtr a = aNode->properties; a; a = a->next)
        if (std::strcmp(reinterpret_cast<const char*>(a->name), aName) == 0) {
            aAttr = a;
            return true;
        }
    return false;
}

bool IsNil(xmlNodePtr aNode)
{
    xmlAttrPtr a = FindAttr(aNode, "nil", XmlSchemaInstanceNamespace);
    if (!a)
        return false;
    std::string v = AttrValue(a);
    return v == "true" || v == "1";
}

// The text of a scalar element: its character data, or, when it has element
// children, the XML of all its children.
std::string ElementText(xmlNodePtr aNode)
{
    xmlNodePtr c = aNode->children;
    if (!c)
        return {};
    if (!c->next && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE))
        return reinterpret_cast<const char*>(c->content);
    bool hasElements = false;
    for (xmlNodePtr n = c; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            hasElements = true;
    std::string text;
    for (xmlNodePtr n = c; n; n = n->next) {
        if (hasElements)
            text += NodeXml(n);
        else if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
            text += reinterpret_cast<const char*>(n->content);
    }
    return text;
}

void CheckMustUnderstand(xmlNodePtr aHeader)
{
    for (xmlNodePtr e = FirstElement(aHeader); e; e = NextElement(e)) {
        xmlAttrPtr a = nullptr;
        if (!HasAttrLocal(e, "mustUnderstand", a))
            continue;
        std::string v = AttrValue(a);
        if (v == "1" || SameTextIgnoreCase(v, "true"))
            throw ESoapError(FormatSoapText(SMustUnderstand, LocalName(e)));
    }
}

void CheckEncodingStyle(xmlNodePtr aNode)
{
    if (xmlAttrPtr a = FindAttr(aNode, "encodingStyle", SoapEnvelopeNamespace)) {
        std::string v = AttrValue(a);
        if (v != SoapEncodingNamespace)
            throw ESoapError(FormatSoapText(SUnsupportedEncodingStyle, v));
    }
}

bool IsEnvelope(xmlNodePtr aRoot)
{
    return aRoot && LocalName(aRoot) == "Envelope" && NamespaceOf(aRoot) == SoapEnvelopeNamespace;
}

// Finds the single Body of an envelope, checking the header entries on the way.
xmlNodePtr FindBody(xmlNodePtr aEnvelope, const char* aMultipleBodies)
{
    xmlNodePtr body = nullptr;
    for (xmlNodePtr e = FirstElement(aEnvelope); e; e = NextElement(e)) {
        if (NamespaceOf(e) != SoapEnvelopeNamespace)
            continue;
        if (LocalName(e) == "Body") {
            if (body)
                throw ESoapError(aMultipleBodies);
            body = e;
        } else if (LocalName(e) == "Header") {
            CheckMustUnderstand(e);
        }
    }
    return body;
}

TSoapValue DefaultValue(TValueKind aKind)
{
    switch (aKind) {
    case TValueKind::String: return std::string();
    case TValueKind::Int32: return std::int32_t(0);
    case TValueKind::Int64: return std::int64_t(0);
    case TValueKind::Bool: return false;
    case TValueKind::Bytes: return TByteDynArray();
    case TValueKind::DateTime: return std::unique_ptr<TXSDateTime>();
    case TValueKind::Object: return std::unique_ptr<TRemotable>();
    case TValueKind::None: break;
    }
    return std::monostate();
}

// ------------------------------------------------------------ reader

class TReader {
public:
    TReader(TSoapStyle aStyle, xmlNodePtr aRoot) : FStyle(aStyle), FRoot(aRoot) {}

    TSoapValue ReadValue(xmlNodePtr aNode, TValueKind aKind, const TClassInfo* aClass)
    {
        switch (aKind) {
        case TValueKind::Object: return ReadObject(aNode, *aClass);
        case TValueKind::DateTime: return ReadDateTime(aNode);
        default: break;
        }
        xmlNodePtr node = Resolve(aNode);
        TSoapValue value = DefaultValue(aKind);
        if (FStyle == TSoapStyle::Rpc && IsNil(node))
            return value;
        std::string text = ElementText(node);
        switch (aKind) {
        case TValueKind::String: value = std::move(text); break;
        case TValueKind::Int32: value = ParseInteger<std::int32_t>(text); break;
        case TValueKind::Int64: value = ParseInteger<std::int64_t>(text); break;
        case TValueKind::Bool: value = ReadBool(text); break;
        case TValueKind::Bytes: value = DecodeBase64(text); break;
        default: break;
        }
        return value;
    }

    std::unique_ptr<TRemotable> ReadObject(xmlNodePtr aNode, const TClassInfo& aClass)
    {
        xmlNodePtr node = Resolve(aNode);
        if (FStyle == TSoapStyle::Rpc && (IsNil(node) || !node->children))
            return nullptr;
        if (node != aNode) {
            for (xmlNodePtr n : FOpen)
                if (n == node)
                    throw ESoapError(FormatSoapText(SHrefCycle, HrefOf(aNode)));
            for (xmlNodePtr n : FShared)
                if (n == node)
                    throw ESoapError(FormatSoapText(SHrefSharedObject, HrefOf(aNode)));
            FShared.push_back(node);
        }
        const TClassInfo& cls = ClassOf(node, aClass);
        if (!cls.Create)
            throw ESoapError(FormatSoapText(STypeNotRegistered, cls.Name));
        std::unique_ptr<TRemotable> object = cls.Create();
        FOpen.push_back(node);
        ReadMembers(*object, cls, node);
        FOpen.pop_back();
        return object;
    }

private:
    bool ReadBool(const std::string& aText)
    {
        int b = SoapRegistry().ParseBool(aText);
        if (b < 0)
            throw ESoapError(FormatSoapText(SInvalidBoolean, aText));
        return b == 1;
    }

    std::unique_ptr<TXSDateTime> ReadDateTime(xmlNodePtr aNode)
    {
        xmlNodePtr node = Resolve(aNode);
        if (FStyle == TSoapStyle::Rpc && (IsNil(node) || !node->children))
            return nullptr;
        std::string text = ElementText(node);
        // In document style a present element always gives an object.
        if (text.empty() && FStyle == TSoapStyle::Document)
            return std::make_unique<TXSDateTime>();
        return std::make_unique<TXSDateTime>(TXSDateTime::Parse(text));
    }

    void ReadMembers(TRemotable& aObject, const TClassInfo& aClass, xmlNodePtr aNode)
    {
        xmlNodePtr children[32];
        std::size_t count = 0;
        std::vector<xmlNodePtr> more;
        for (xmlNodePtr c = FirstElement(aNode); c; c = NextElement(c)) {
            if (count < std::size(children))
                children[count++] = c;
            else
                more.push_back(c);
        }
        auto take = [&](const char* aName) -> xmlNodePtr {
            for (std::size_t i = 0; i < count; ++i)
                if (children[i] && std::strcmp(reinterpret_cast<const char*>(children[i]->name), aName) == 0) {
                    xmlNodePtr n = children[i];
                    children[i] = nullptr;
                    return n;
                }
            for (auto& c : more)
                if (c && std::strcmp(reinterpret_cast<const char*>(c->name), aName) == 0) {
                    xmlNodePtr n = c;
                    c = nullptr;
                    return n;
                }
            return nullptr;
        };
        for (const TMemberInfo& m : aClass.Members) {
            xmlNodePtr child = take(m.XmlName);
            if (!child)
                continue;
            switch (m.Kind) {
            case TValueKind::Object: m.SetObject(aObject, ReadObject(child, *m.Class)); break;
            case TValueKind::DateTime:
                *static_cast<std::unique_ptr<TXSDateTime>*>(m.Address(aObject)) = ReadDateTime(child);
                break;
            default: {
                xmlNodePtr node = Resolve(child);
                if (FStyle == TSoapStyle::Rpc && IsNil(node))
                    break;
                std::string text = ElementText(node);
                void* field = m.Address(aObject);
                switch (m.Kind) {
                case TValueKind::String: *static_cast<std::string*>(field) = std::move(text); break;
                case TValueKind::Int32: *static_cast<std::int32_t*>(field) = ParseInteger<std::int32_t>(text); break;
                case TValueKind::Int64: *static_cast<std::int64_t*>(field) = ParseInteger<std::int64_t>(text); break;
                case TValueKind::Bool: *static_cast<bool*>(field) = ReadBool(text); break;
                case TValueKind::Bytes: *static_cast<TByteDynArray*>(field) = DecodeBase64(text); break;
                default: break;
                }
            }
            }
        }
    }

    // The class named by xsi:type when it is registered and derived from
    // the declared one, else the declared class.
    const TClassInfo& ClassOf(xmlNodePtr aNode, const TClassInfo& aDeclared)
    {
        xmlAttrPtr a = FindAttr(aNode, "type", XmlSchemaInstanceNamespace);
        if (!a)
            return aDeclared;
        std::string qname = AttrValue(a);
        std::string prefix, local = qname;
        if (auto colon = qname.find(':'); colon != std::string::npos) {
            prefix = qname.substr(0, colon);
            local = qname.substr(colon + 1);
        }
        xmlNsPtr ns = xmlSearchNs(aNode->doc, aNode,
                                  prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
        std::string_view nsText = ns && ns->href ? reinterpret_cast<const char*>(ns->href) : "";
        const TClassInfo* named = SoapRegistry().FindClass(nsText, local);
        if (named && named->Create && named->InheritsFrom(aDeclared))
            return *named;
        return aDeclared;
    }

    static std::string HrefOf(xmlNodePtr aNode)
    {
        xmlAttrPtr a = FindAttr(aNode, "href", nullptr);
        return a ? AttrValue(a) : std::string();
    }

    // Follows href="#id" to the element with that id. Each link is followed
    // once per message: the end of a chain is remembered for every element
    // on it, so many references into one long chain cost no more than one.
    xmlNodePtr Resolve(xmlNodePtr aNode)
    {
        xmlAttrPtr a = FindAttr(aNode, "href", nullptr);
        if (!a)
            return aNode;
        if (auto known = FResolved.find(aNode); known != FResolved.end())
            return known->second;
        std::vector<xmlNodePtr> chain;
        xmlNodePtr node = aNode;
        while (a) {
            chain.push_back(node);
            std::string href = AttrValue(a);
            if (href.size() < 2 || href[0] != '#')
                throw ESoapError(FormatSoapText(SHrefUnresolved, href));
            BuildIds();
            auto it = FIds.find(href.substr(1));
            if (it == FIds.end())
                throw ESoapError(FormatSoapText(SHrefUnresolved, href));
            // A chain longer than the number of ids has come round to itself.
            if (it->second == node || chain.size() > FIds.size())
                throw ESoapError(FormatSoapText(SHrefCycle, href));
            node = it->second;
            if (auto known = FResolved.find(node); known != FResolved.end()) {
                node = known->second;
                break;
            }
            a = FindAttr(node, "href", nullptr);
        }
        for (xmlNodePtr n : chain)
            FResolved[n] = node;
        return node;
    }

    void BuildIds()
    {
        if (FIdsBuilt)
            return;
        FIdsBuilt = true;
        // Iterative walk: the parser's depth cap bounds it, but no recursion.
        xmlNodePtr n = FRoot;
        while (n) {
            if (n->type == XML_ELEMENT_NODE) {
                if (xmlAttrPtr a = FindAttr(n, "id", nullptr)) {
                    std::string id = AttrValue(a);
                    if (!FIds.emplace(id, n).second)
                        throw ESoapError(FormatSoapText(SHrefDuplicateId, id));
                }
                if (n->children) {
                    n = n->children;
                    continue;
                }
            }
            while (n && n != FRoot && !n->next)
                n = n->parent;
            if (!n || n == FRoot)
                break;
            n = n->next;
        }
    }

    TSoapStyle FStyle;
    xmlNodePtr FRoot;
    bool FIdsBuilt = false;
    std::unordered_map<std::string, xmlNodePtr> FIds;
    std::unordered_map<xmlNodePtr, xmlNodePtr> FResolved;  // href element -> end of its chain
    std::vector<xmlNodePtr> FOpen;    // objects being read, outermost first
    std::vector<xmlNodePtr> FShared;  // referenced elements already read as objects
};

// ------------------------------------------------------------ writers

void CheckRegistered(const TClassInfo& aClass)
{
    // What SoapRegistry().IsRegistered answers, without the call: the
    // writer asks for every object.
    if (!aClass.Registered.Set.load(std::memory_order_acquire))
        throw ESoapError(FormatSoapText(STypeNotRegistered, aClass.Name));
}

void CheckRegistered(const TRemotable& aObject)
{
    CheckRegistered(aObject.ClassInfo());
}

void AppendScalar(TXmlOut& aOut, TValueKind aKind, const void* aField, std::string_view aName)
{
    switch (aKind) {
    case TValueKind::String: aOut.PutEscaped(*static_cast<const std::string*>(aField), false, aName); break;
    case TValueKind::Int32: AppendInteger(aOut, *static_cast<const std::int32_t*>(aField)); break;
    case TValueKind::Int64: AppendInteger(aOut, *static_cast<const std::int64_t*>(aField)); break;
    case TValueKind::Bool: aOut += *static_cast<const bool*>(aField) ? "true" : "false"; break;
    case TValueKind::Bytes: AppendBase64(aOut, *static_cast<const TByteDynArray*>(aField)); break;
    case TValueKind::DateTime: aOut += static_cast<const TXSDateTime*>(aField)->AsXSString(); break;
    default: break;
    }
}

// The field behind a scalar argument, as AppendScalar takes it.
const void* ArgField(const TSoapArg& aArg, std::string& aScratch)
{
    switch (aArg.index()) {
    case 0: aScratch.assign(std::get<0>(aArg)); return &aScratch;
    case 1: return &std::get<1>(aArg);
    case 2: return &std::get<2>(aArg);
    case 3: return &std::get<3>(aArg);
    case 4: {
        // Arrays are never nil: a missing one is written empty.
        static const TByteDynArray empty;
        const TByteDynArray* bytes = std::get<4>(aArg);
        return bytes ? bytes : &empty;
    }
    case 5: return std::get<5>(aArg);
    default: return nullptr;
    }
}

void OpenTag(TXmlOut& aOut, std::string_view aName)
{
    char* out = aOut.Room(aName.size() + 2);
    *out++ = '<';
    std::memcpy(out, aName.data(), aName.size());
    out += aName.size();
    *out++ = '>';
    aOut.SetEnd(out);
}

void CloseTag(TXmlOut& aOut, std::string_view aName)
{
    char* out = aOut.Room(aName.size() + 3);
    *out++ = '<';
    *out++ = '/';
    std::memcpy(out, aName.data(), aName.size());
    out += aName.size();
    *out++ = '>';
    aOut.SetEnd(out);
}

// Document style: objects inline, null objects as nil elements in no namespace.
class TDocumentWriter {
public:
    explicit TDocumentWriter(TXmlOut& aOut) : FOut(aOut) {}

    void Value(std::string_view aName, TValueKind aKind, const TSoapArg& aArg)
    {
        if (aKind == TValueKind::Object) {
            Object(aName, std::get<const TRemotable*>(aArg));
        } else if (aKind == TValueKind::String) {
            OpenTag(FOut, aName);
            FOut.PutEscaped(std::get<std::string_view>(aArg), false, aName);
            CloseTag(FOut, aName);
        } else {
            const void* field = ArgField(aArg, FScratch);
            if (!field) {
                Nil(aName);  // only a date-time can be null here
                return;
            }
            OpenTag(FOut, aName);
            AppendScalar(FOut, aKind, field, aName);
            CloseTag(FOut, aName);
        }
    }

    void Object(std::string_view aName, const TRemotable* aObject)
    {
        if (!aObject) {
            Nil(aName);
            return;
        }
        OpenTag(FOut, aName);
        Members(*aObject);
        CloseTag(FOut, aName);
    }

private:
    // A number member: its lead markup, then the decimal digits.
    template <class T>
    char* PutNumber(const TMemberInfo& m, const char* text, const TRemotable& aObject)
    {
        const T value = *static_cast<const T*>(m.ConstAddress(aObject));
        char* out = PutPadded(FOut.Room(m.Room), text + m.Lead.At, m.Lead.Size);
        return std::to_chars(out, out + 24, value).ptr;
    }

    // The members with the texts laid out for the object's class: each
    // piece of markup is one block copy, and one room check serves a member.
    void Members(const TRemotable& aObject)
    {
        const TClassInfo& cls = aObject.ClassInfo();
        CheckRegistered(cls);
        const char* text = cls.WriterText.data();
        for (const TMemberInfo& m : cls.Members) {
            char* out;
            switch (m.Kind) {
            case TValueKind::String: {
                const auto& value = *static_cast<const std::string*>(m.ConstAddress(aObject));
                out = FOut.Room(m.Room + value.size() * MaxEscapeGrowth);
                if (m.Lead.Size)  // most often the member before wrote it
                    out = PutPadded(out, text + m.Lead.At, m.Lead.Size);
                out = EscapeXmlInto(out, value, false, m.XmlName);
                break;
            }
            case TValueKind::Int32:
                out = PutNumber<std::int32_t>(m, text, aObject);
                break;
            case TValueKind::Int64:
                out = PutNumber<std::int64_t>(m, text, aObject);
                break;
            case TValueKind::Bool: {
                bool value = *static_cast<const bool*>(m.ConstAddress(aObject));
                out = FOut.Room(m.Room);
                out = PutPadded(out, text + m.Lead.At, m.Lead.Size);
                out = PutPadded(out, value ? BoolTexts : BoolTexts + 8, value ? 4 : 5);
                break;
            }
            case TValueKind::Bytes:
                FOut.SetEnd(PutPadded(FOut.Room(m.Lead.Size), text + m.Lead.At, m.Lead.Size));
                AppendBase64(FOut, *static_cast<const TByteDynArray*>(m.ConstAddress(aObject)));
                out = FOut.Room(m.Tail.Size);
                break;
            case TValueKind::DateTime: {
                const TXSDateTime* value =
                    static_cast<const std::unique_ptr<TXSDateTime>*>(m.ConstAddress(aObject))->get();
                if (!value) {
                    FOut.SetEnd(PutPadded(FOut.Room(m.Nil.Size), text + m.Nil.At, m.Nil.Size));
                    continue;
                }
                FOut.SetEnd(PutPadded(FOut.Room(m.Lead.Size), text + m.Lead.At, m.Lead.Size));
                FOut += value->AsXSString();
                out = FOut.Room(m.Tail.Size);
                break;
            }
            case TValueKind::Object: {
                const TRemotable* member = m.GetObject(aObject);
                if (!member) {
                    FOut.SetEnd(PutPadded(FOut.Room(m.Nil.Size), text + m.Nil.At, m.Nil.Size));
                    continue;
                }
                FOut.SetEnd(PutPadded(FOut.Room(m.Lead.Size), text + m.Lead.At, m.Lead.Size));
                Members(*member);
                out = FOut.Room(m.Tail.Size);
                break;
            }
            default: continue;
            }
            FOut.SetEnd(PutPadded(out, text + m.Tail.At, m.Tail.Size));
        }
    }

    void Nil(std::string_view aName)
    {
        FOut += '<';
        FOut += aName;
        FOut += " xmlns=\"\" xsi:nil=\"true\"/>";
    }

    TXmlOut& FOut;
    std::string FScratch;
};

// RPC style with SOAP encoding: objects as multi-reference elements in the
// Body, after the element that refers to them, numbered 1, 2, 3 per message.
class TRpcWriter {
public:
    explicit TRpcWriter(TXmlOut& aOut) : FOut(aOut) {}

    std::string Prefix(const std::string& aNamespace, bool& aFresh)
    {
        for (std::size_t i = 0; i < FPrefixes.size(); ++i)
            if (FPrefixes[i] == aNamespace) {
                aFresh = false;
                return "NS" + std::to_string(i + 1);
            }
        FPrefixes.push_back(aNamespace);
        aFresh = true;
        return "NS" + std::to_string(FPrefixes.size());
    }

    void Value(std::string_view aName, TValueKind aKind, const TSoapArg& aArg)
    {
        if (aKind == TValueKind::Object) {
            Reference(aName, std::get<const TRemotable*>(aArg));
            return;
        }
        const void* field;
        if (aKind == TValueKind::String) {
            FScratch.assign(std::get<std::string_view>(aArg));
            field = &FScratch;
        } else {
            field = ArgField(aArg, FScratch);
        }
        Scalar(aName, aKind, field);
    }

    // Writes the queued objects, each after the element before it.
    void Flush()
    {
        while (!FPending.empty()) {
            const TRemotable* object = FPending.front();
            FPending.pop_front();
            MultiRef(*object);
        }
    }

private:
    void Scalar(std::string_view aName, TValueKind aKind, const void* aField)
    {
        FOut += '<';
        FOut += aName;
        if (!aField) {
            FOut += NilAttribute;
            FOut += "/>";
            return;
        }
        FOut += " xsi:type=\"xsd:";
        FOut += XsdTypeName(aKind);
        FOut += "\">";
        AppendScalar(FOut, aKind, aField, aName);
        CloseTag(FOut, aName);
    }

    void Reference(std::string_view aName, const TRemotable* aObject)
    {
        FOut += '<';
        FOut += aName;
        if (!aObject) {
            FOut += NilAttribute;
            FOut += "/>";
            return;
        }
        CheckRegistered(*aObject);
        FOut += " href=\"#";
        AppendInteger(FOut, IdOf(aObject));
        FOut += "\"/>";
    }

    int IdOf(const TRemotable* aObject)
    {
        for (const auto& [object, id] : FIds)
            if (object == aObject)
                return id;
        int id = int(FIds.size()) + 1;
        FIds.emplace_back(aObject, id);
        FPending.push_back(aObject);
        return id;
    }

    void MultiRef(const TRemotable& aObject)
    {
        const TClassInfo& cls = aObject.ClassInfo();
        bool fresh = false;
        std::string prefix = Prefix(cls.Namespace, fresh);
        std::string tag = prefix + ":" + cls.Name;
        FOut += '<';
        FOut += tag;
        FOut += " id=\"";
        AppendInteger(FOut, IdOf(&aObject));
        FOut += "\" xsi:type=\"";
        FOut += tag;
        FOut += "\" xmlns:";
        FOut += prefix;
        FOut += "=\"";
        FOut.PutEscaped(cls.Namespace, true);
        FOut += "\">";
        for (const TMemberInfo& m : cls.Members) {
            if (m.Kind == TValueKind::Object) {
                Reference(m.XmlName, m.GetObject(aObject));
                continue;
            }
            const void* field = m.ConstAddress(aObject);
            if (m.Kind == TValueKind::DateTime)
                field = static_cast<const std::unique_ptr<TXSDateTime>*>(field)->get();
            Scalar(m.XmlName, m.Kind, field);
        }
        CloseTag(FOut, tag);
    }

    TXmlOut& FOut;
    std::string FScratch;
    std::vector<std::string> FPrefixes;
    std::vector<std::pair<const TRemotable*, int>> FIds;
    std::deque<const TRemotable*> FPending;
};

const TOperationInfo& OperationOf(const TPortTypeInfo& aPortType, std::string_view aOperation)
{
    const TOperationInfo* op = aPortType.FindOperation(aOperation);
    if (!op)
        throw ESoapError(FormatSoapText(SNoMethod, {aOperation, aPortType.Name}));
    return *op;
}

void CheckArgument(const TSoapParam& aParam, const TSoapArg& aArg)
{
    if (aArg.index() != VariantIndexOf(aParam.Kind))
        throw ESoapError("Argument '" + aParam.Name + "' has the wrong type");
    if (aParam.Kind == TValueKind::Object) {
        const TRemotable* object = std::get<const TRemotable*>(aArg);
        if (object && !object->ClassInfo().InheritsFrom(*aParam.Class))
            throw ESoapError("Argument '" + aParam.Name + "' has the wrong type");
    }
}

void CheckResult(const TOperationInfo& aOperation, const TSoapArg& aResult)
{
    TSoapParam result{"return", aOperation.ResultKind, aOperation.ResultClass};
    CheckArgument(result, aResult);
}

// The arguments of an operation element, each the first child whose local
// name equals the parameter's name ignoring letter case.
std::vector<TSoapValue> ReadArguments(TReader& aReader, const TOperationInfo& aOperation, xmlNodePtr aOpElement,
                                      bool aCheckEncoding)
{
    std::vector<TSoapValue> args;
    args.reserve(aOperation.Params.size());
    for (const TSoapParam& p : aOperation.Params) {
        xmlNodePtr found = nullptr;
        for (xmlNodePtr c = FirstElement(aOpElement); c && !found; c = NextElement(c))
            if (SameTextIgnoreCase(LocalName(c), p.Name))
                found = c;
        if (!found) {
            args.push_back(DefaultValue(p.Kind));
            continue;
        }
        if (aCheckEncoding)
            CheckEncodingStyle(found);
        args.push_back(aReader.ReadValue(found, p.Kind, p.Class));
    }
    return args;
}

void AppendEnvelopeOpen(TXmlOut& aOut, bool aEncoding)
{
    aOut += XmlDeclaration;
    aOut += EnvelopeOpen;
    if (aEncoding)
        aOut += EncodingDeclaration;
    aOut += '>';
}

}  // namespace

TSoapArg ArgOf(const TSoapValue& aValue)
{
    switch (aValue.index()) {
    case 1: return std::string_view(std::get<1>(aValue));
    case 2: return std::get<2>(aValue);
    case 3: return std::get<3>(aValue);
    case 4: return std::get<4>(aValue);
    case 5: return &std::get<5>(aValue);
    case 6: return static_cast<const TXSDateTime*>(std::get<6>(aValue).get());
    case 7: return static_cast<const TRemotable*>(std::get<7>(aValue).get());
    default: return static_cast<const TRemotable*>(nullptr);
    }
}

// ---------------------------------------------------------------- client side

std::string WriteRequest(const TPortTypeInfo& aPortType, std::string_view aOperation,
                         std::span<const TSoapArg> aArguments)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    if (aArguments.size() != op.Params.size())
        throw ESoapError("Operation '" + op.Name + "' takes " + std::to_string(op.Params.size()) + " arguments");
    for (std::size_t i = 0; i < aArguments.size(); ++i)
        CheckArgument(op.Params[i], aArguments[i]);

    TXmlOut out;
    out += DocumentStart;
    if (op.DocumentOpen.empty()) {  // a port type that was never registered
        out += '<' + op.Name + " xmlns=\"";
        out.PutEscaped(aPortType.Namespace, true);
        out += "\">";
    } else {
        out += op.DocumentOpen;
    }
    TDocumentWriter writer(out);
    for (std::size_t i = 0; i < aArguments.size(); ++i)
        writer.Value(op.Params[i].Name, op.Params[i].Kind, aArguments[i]);
    CloseTag(out, op.Name);
    out += EnvelopeClose;
    return out.Take();
}

TSoapValue ReadResponse(std::string_view aText, const TPortTypeInfo& aPortType, std::string_view aOperation)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    TXmlDocument doc = TXmlDocument::Parse(aText);
    xmlNodePtr root = doc.Root();
    if (!root)
        throw ESoapError(SInvalidSoapResponse);
    if (!IsEnvelope(root))
        throw ESoapError(FormatSoapText(SDocumentElementExpected,
                                        {SoapEnvelopeNamespace, "Envelope", NamespaceOf(root), LocalName(root)}));
    if (!FirstElement(root))
        throw ESoapError(SInvalidSoapRequest);
    xmlNodePtr body = FindBody(root, SMultipleBodiesResponse);
    xmlNodePtr wrapper = FirstElement(body);
    if (!wrapper)
        return DefaultValue(op.ResultKind);

    if (LocalName(wrapper) == "Fault") {
        std::string faultString, faultCode, faultActor, faultDetail;
        for (xmlNodePtr c = FirstElement(wrapper); c; c = NextElement(c)) {
            std::string_view name = LocalName(c);
            if (SameTextIgnoreCase(name, "faultstring"))
                faultString = ElementText(c);
            else if (SameTextIgnoreCase(name, "faultcode"))
                faultCode = ElementText(c);
            else if (SameTextIgnoreCase(name, "faultactor"))
                faultActor = ElementText(c);
            else if (SameTextIgnoreCase(name, "detail"))
                faultDetail = NodeXml(c);
        }
        throw ESoapFault(faultString, faultCode, faultActor, faultDetail);
    }

    xmlNodePtr result = nullptr;
    xmlNodePtr first = FirstElement(wrapper);
    if (first && !NextElement(first)) {
        result = first;
    } else {
        for (xmlNodePtr c = first; c && !result; c = NextElement(c))
            if (SameTextIgnoreCase(LocalName(c), "Result") || SameTextIgnoreCase(LocalName(c), "Return"))
                result = c;
    }
    if (!result) {
        if (op.ResultKind == TValueKind::Object)
            return DefaultValue(op.ResultKind);
        throw ESoapError(FormatSoapText(SNoResultElement, NodeXml(wrapper)));
    }
    TReader reader(aPortType.Style, root);
    return reader.ReadValue(result, op.ResultKind, op.ResultClass);
}

// ---------------------------------------------------------------- push side

TSoapRequest ReadRequest(std::string_view aText, const std::optional<std::string>& aSoapAction,
                         std::string_view aPath)
{
    const TSoapRegistry& registry = SoapRegistry();
    const TPortTypeInfo* port = nullptr;
    if (aSoapAction && !aSoapAction->empty() && *aSoapAction != "\"\"") {
        std::string_view action = *aSoapAction;
        if (!action.empty() && action.front() == '"')
            action.remove_prefix(1);
        if (!action.empty() && action.back() == '"')
            action.remove_suffix(1);
        if (auto hash = action.find('#'); hash != std::string_view::npos)
            action = action.substr(0, hash);
        port = registry.FindPortTypeByAction(action);
        if (!port)
            throw ESoapError(FormatSoapText(SNoInterfaceForAction, *aSoapAction));
    } else {
        std::string_view name = aPath;
        if (auto slash = name.rfind('/'); slash != std::string_view::npos)
            name = name.substr(slash + 1);
        port = registry.FindPortType(name, true);
        if (!port)
            throw ESoapError(FormatSoapText(SNoInterfaceForURL, aPath));
    }

    TXmlDocument doc = TXmlDocument::Parse(aText);
    xmlNodePtr root = doc.Root();
    if (!IsEnvelope(root) || !FirstElement(root))
        throw ESoapError(SInvalidSoapRequest);
    CheckEncodingStyle(root);
    xmlNodePtr body = FindBody(root, SMultipleBodiesRequest);
    xmlNodePtr opElement = FirstElement(body);
    if (!opElement)
        throw ESoapError(SInvalidSoapRequest);
    const TOperationInfo* op = port->FindOperation(LocalName(opElement));
    if (!op)
        throw ESoapError(FormatSoapText(SNoMethod, {LocalName(opElement), port->Name}));
    CheckEncodingStyle(opElement);

    TReader reader(TSoapStyle::Rpc, root);
    TSoapRequest request;
    request.PortType = port;
    request.Operation = op;
    request.Arguments = ReadArguments(reader, *op, opElement, true);
    return request;
}

std::string WriteResponse(const TPortTypeInfo& aPortType, std::string_view aOperation, const TSoapArg& aResult)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    CheckResult(op, aResult);
    TXmlOut out;
    AppendEnvelopeOpen(out, true);
    out += RpcBodyOpen;
    TRpcWriter writer(out);
    bool fresh = false;
    std::string prefix = writer.Prefix(aPortType.Namespace, fresh);
    std::string tag = prefix + ":" + op.Name + "Response";
    out += '<';
    out += tag;
    out += " xmlns:";
    out += prefix;
    out += "=\"";
    out.PutEscaped(aPortType.Namespace, true);
    out += "\">";
    writer.Value("return", op.ResultKind, aResult);
    CloseTag(out, tag);
    writer.Flush();
    out += EnvelopeClose;
    return out.Take();
}

std::string WriteFault(const std::exception& aError)
{
    TXmlOut out;
    AppendEnvelopeOpen(out, true);
    out += BodyOpen;
    out += "<SOAP-ENV:Fault><faultactor></faultactor><faultcode>SOAP-ENV:Server</faultcode><faultstring>";
    out.PutEscaped(aError.what());
    out += "</faultstring></SOAP-ENV:Fault>";
    out += EnvelopeClose;
    return out.Take();
}

// ---------------------------------------------------------------- server side, document style

TSoapRequest ReadDocumentRequest(std::string_view aText, const TPortTypeInfo& aPortType)
{
    TXmlDocument doc = TXmlDocument::Parse(aText);
    xmlNodePtr root = doc.Root();
    if (!IsEnvelope(root) || !FirstElement(root))
        throw ESoapError(SInvalidSoapRequest);
    xmlNodePtr body = FindBody(root, SMultipleBodiesRequest);
    xmlNodePtr opElement = FirstElement(body);
    if (!opElement)
        throw ESoapError(SInvalidSoapRequest);
    const TOperationInfo* op = aPortType.FindOperation(LocalName(opElement));
    if (!op)
        throw ESoapError(FormatSoapText(SNoMethod, {LocalName(opElement), aPortType.Name}));
    TReader reader(TSoapStyle::Document, root);
    TSoapRequest request;
    request.PortType = &aPortType;
    request.Operation = op;
    request.Arguments = ReadArguments(reader, *op, opElement, false);
    return request;
}

std::string WriteDocumentResponse(const TPortTypeInfo& aPortType, std::string_view aOperation,
                                  const TSoapArg& aResult)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    CheckResult(op, aResult);
    TXmlOut out;
    out += DocumentStart;
    std::string wrapper = op.Name + "Response";
    out += '<';
    out += wrapper;
    out += " xmlns=\"";
    out.PutEscaped(aPortType.Namespace, true);
    out += "\">";
    // A null object is an empty wrapper: a present element would be read
    // back as an empty object.
    bool null = op.ResultKind == TValueKind::Object && !std::get<const TRemotable*>(aResult);
    if (!null) {
        TDocumentWriter writer(out);
        writer.Value(op.Name + "Return", op.ResultKind, aResult);
    }
    CloseTag(out, wrapper);
    out += EnvelopeClose;
    return out.Take();
}

std::string WriteDocumentFault(const ESoapFault& aFault)
{
    TXmlOut out;
    out += DocumentStart;
    out += "<SOAP-ENV:Fault><faultcode>";
    out.PutEscaped(aFault.FaultCode.empty() ? std::string("SOAP-ENV:Server") : aFault.FaultCode);
    out += "</faultcode><faultstring>";
    out.PutEscaped(aFault.what());
    out += "</faultstring>";
    if (!aFault.FaultActor.empty()) {
        out += "<faultactor>";
        out.PutEscaped(aFault.FaultActor);
        out += "</faultactor>";
    }
    // The detail is an element in XML text already.
    out += aFault.FaultDetail;
    out += "</SOAP-ENV:Fault>";
    out += EnvelopeClose;
    return out.Take();
}

}  // namespace sorvik
