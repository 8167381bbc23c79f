/*
 * Reads typed values out of a parsed SOAP message. ReadArguments finds the element of each
 * parameter and passes it to TReader::ReadValue, which reads scalars itself and sends objects
 * through ReadObject and ReadMembers, down to nested objects. Elements with an href are first
 * replaced by their target in Resolve, which uses an id table built on first need. The reader
 * remembers open and already read objects to refuse loops and shared references, so one reader
 * serves one message, and the XML tree must outlive it.
 */
#include "service/SoapReader.h"

#include <charconv>
#include <cstring>

#include "connect/TextHelpers.h"
#include "service/Base64.h"
#include "service/SoapTexts.h"
#include "service/SoapXml.h"

namespace sorvik::soap {

namespace {

// std::from_chars takes no leading plus, so one is skipped: "+5" gives 5. The plus stays in place
// before a minus or when alone, so "+-5" and "+" are refused. Blanks are not trimmed and are
// refused as well.
template <class T>
T ParseInteger(const std::string& aText)
{
    const char* first = aText.data();
    const char* last = first + aText.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    T value{};
    auto r = std::from_chars(first, last, value);
    // Comparing r.ptr with the end refuses trailing characters such as "12a". A number too large
    // for T sets r.ec: 2147483648 fails as a 32-bit value.
    if (r.ec != std::errc() || r.ptr != last || first == last)
        throw ESoapError(FormatText(SInvalidInteger, {aText}));
    return value;
}

// The attribute aName in namespace aNamespace (null: in no namespace).
xmlAttrPtr FindAttr(xmlNodePtr aNode, const char* aName, const char* aNamespace)
{
    for (xmlAttrPtr a = aNode->properties; a; a = a->next) {
        if (std::strcmp(reinterpret_cast<const char*>(a->name), aName) != 0)
            continue;
        const char* ns = a->ns && a->ns->href ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
        // Namespaces are compared by URI, so the prefix a peer chose doesn't matter. With a null
        // aNamespace, an attribute that has a namespace is passed over, so x:href is not taken for
        // href.
        if (aNamespace ? ns && std::strcmp(ns, aNamespace) == 0 : !ns)
            return a;
    }
    return nullptr;
}

std::string AttrValue(xmlAttrPtr aAttr)
{
    // The parser may split a value over several child nodes, so their contents are joined; an
    // attribute without children gives an empty string.
    std::string value;
    for (xmlNodePtr c = aAttr->children; c; c = c->next)
        if (c->content)
            value += reinterpret_cast<const char*>(c->content);
    return value;
}

// Matches in any namespace or none and takes the first hit; aAttr is left alone when nothing
// matches.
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
    // Any other text, "TRUE" included, counts as not nil.
    return v == "true" || v == "1";
}

void CheckMustUnderstand(xmlNodePtr aHeader)
{
    // No header entry is processed here, so one that insists on being understood makes the whole
    // message fail. Entries without the mark are ignored.
    for (xmlNodePtr e = FirstElement(aHeader); e; e = NextElement(e)) {
        xmlAttrPtr a = nullptr;
        if (!HasAttrLocal(e, "mustUnderstand", a))
            continue;
        std::string v = AttrValue(a);
        if (v == "1" || SameText(v, "true"))
            throw ESoapError(FormatText(SMustUnderstand, {LocalName(e)}));
    }
}

std::string HrefOf(xmlNodePtr aNode)
{
    xmlAttrPtr a = FindAttr(aNode, "href", nullptr);
    return a ? AttrValue(a) : std::string();
}

}  // namespace

// ------------------------------------------------------------ DOM helpers

std::string_view LocalName(xmlNodePtr aNode)
{
    // The view points into the tree and is valid only as long as the document is.
    return reinterpret_cast<const char*>(aNode->name);
}

std::string_view NamespaceOf(xmlNodePtr aNode)
{
    return aNode->ns && aNode->ns->href ? std::string_view(reinterpret_cast<const char*>(aNode->ns->href))
                                        : std::string_view();
}

xmlNodePtr FirstElement(xmlNodePtr aNode)
{
    // A null node gives null, which lets callers pass on the result of FindBody without a test.
    // NextElement needs a real node.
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

std::string ElementText(xmlNodePtr aNode)
{
    xmlNodePtr c = aNode->children;
    if (!c)
        return {};
    // The usual case, a single run of text, is returned without looking further.
    if (!c->next && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE))
        return reinterpret_cast<const char*>(c->content);
    bool hasElements = false;
    for (xmlNodePtr n = c; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            hasElements = true;
    std::string text;
    for (xmlNodePtr n = c; n; n = n->next) {
        // With an element among the children, all of them are kept as XML, so "a" followed by an
        // empty b gives the text and the tag. Without one, only text and CDATA count: "12", a
        // comment and "3" read as "123".
        if (hasElements)
            text += NodeXml(n);
        else if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
            text += reinterpret_cast<const char*>(n->content);
    }
    return text;
}

void CheckEncodingStyle(xmlNodePtr aNode)
{
    // The attribute must equal the SOAP encoding URI as a whole; a missing one is accepted.
    if (xmlAttrPtr a = FindAttr(aNode, "encodingStyle", SoapEnvelopeNamespace)) {
        std::string v = AttrValue(a);
        if (v != SoapEncodingNamespace)
            throw ESoapError(FormatText(SUnsupportedEncodingStyle, {v}));
    }
}

bool IsEnvelope(xmlNodePtr aRoot)
{
    return aRoot && LocalName(aRoot) == "Envelope" && NamespaceOf(aRoot) == SoapEnvelopeNamespace;
}

xmlNodePtr FindBody(xmlNodePtr aEnvelope, const char* aMultipleBodies)
{
    xmlNodePtr body = nullptr;
    // The loop goes on after the Body, since a second Body or a later Header must still be
    // noticed. Elements of other namespaces are skipped, and null is returned when there is no
    // Body.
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

// Each kind gets its own alternative, null or zero, so that ArgOf can turn an absent value into an
// argument of the right kind. None gives std::monostate.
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

TSoapValue TReader::ReadValue(xmlNodePtr aNode, TValueKind aKind, const TClassInfo* aClass)
{
    switch (aKind) {
    // aClass must not be null for an Object. Objects and date-times resolve their references
    // themselves, so they leave before the Resolve below.
    case TValueKind::Object: return ReadObject(aNode, *aClass);
    case TValueKind::DateTime: return ReadDateTime(aNode);
    default: break;
    }
    xmlNodePtr node = Resolve(aNode);
    TSoapValue value = DefaultValue(aKind);
    // Nil is honoured in RPC style alone. In document style the text is read regardless, so an
    // empty integer element is an error there.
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

std::unique_ptr<TRemotable> TReader::ReadObject(xmlNodePtr aNode, const TClassInfo& aClass)
{
    xmlNodePtr node = Resolve(aNode);
    // An RPC element without children is a null object; in document style it becomes a new object
    // with the values its constructor set.
    if (FStyle == TSoapStyle::Rpc && (IsNil(node) || !node->children))
        return nullptr;
    // Only elements reached by href are looked up, as an element in place is met once. The open
    // list is searched first because a looping target may stand in both lists: object 1 with a
    // member pointing back to 1 is a cycle, while two members pointing to 2 share it, which
    // members that own their objects can't express.
    if (node != aNode) {
        for (xmlNodePtr n : FOpen)
            if (n == node)
                throw ESoapError(FormatText(SHrefCycle, {HrefOf(aNode)}));
        for (xmlNodePtr n : FShared)
            if (n == node)
                throw ESoapError(FormatText(SHrefSharedObject, {HrefOf(aNode)}));
        FShared.push_back(node);
    }
    const TClassInfo& cls = ClassOf(node, aClass);
    // Create is null for an abstract class, reached when the element names no usable derived
    // class.
    if (!cls.Create)
        throw ESoapError(FormatText(STypeNotRegistered, {cls.Name}));
    std::unique_ptr<TRemotable> object = cls.Create();
    // Objects in place are listed too, since one of their members may point back to them by id. An
    // exception skips the pop, so a reader is not to be used again after an error.
    FOpen.push_back(node);
    ReadMembers(*object, cls, node);
    FOpen.pop_back();
    return object;
}

bool TReader::ReadBool(const std::string& aText)
{
    int b = SoapRegistry().ParseBool(aText);
    if (b < 0)
        throw ESoapError(FormatText(SInvalidBoolean, {aText}));
    return b == 1;
}

std::unique_ptr<TXSDateTime> TReader::ReadDateTime(xmlNodePtr aNode)
{
    xmlNodePtr node = Resolve(aNode);
    // As with objects, an empty RPC element is a null date-time.
    if (FStyle == TSoapStyle::Rpc && (IsNil(node) || !node->children))
        return nullptr;
    std::string text = ElementText(node);
    // In document style a present element always gives an object.
    if (text.empty() && FStyle == TSoapStyle::Document)
        return std::make_unique<TXSDateTime>();
    return std::make_unique<TXSDateTime>(TXSDateTime::Parse(text));
}

void TReader::ReadMembers(TRemotable& aObject, const TClassInfo& aClass, xmlNodePtr aNode)
{
    // Up to 32 children are held on the stack; further ones go to the vector, so usual objects
    // need no allocation here.
    xmlNodePtr children[32];
    std::size_t count = 0;
    std::vector<xmlNodePtr> more;
    for (xmlNodePtr c = FirstElement(aNode); c; c = NextElement(c)) {
        if (count < std::size(children))
            children[count++] = c;
        else
            more.push_back(c);
    }
    // A child that is taken is blanked out, so two members with the same XML name get the first
    // and second such child in order. Names must match exactly; the namespace is not looked at.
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
    // The members lead and not the elements, so children may come in any order and unknown ones
    // are ignored. A member without an element keeps what the constructor gave it.
    for (const TMemberInfo& m : aClass.Members) {
        xmlNodePtr child = take(m.XmlName);
        if (!child)
            continue;
        switch (m.Kind) {
        // ReadObject returns null or an object of the declared class or one derived from it, which
        // is what SetObject accepts.
        case TValueKind::Object: m.SetObject(aObject, ReadObject(child, *m.Class)); break;
        case TValueKind::DateTime:
            *static_cast<std::unique_ptr<TXSDateTime>*>(m.Address(aObject)) = ReadDateTime(child);
            break;
        default: {
            xmlNodePtr node = Resolve(child);
            // The break leaves the outer switch, so a nil scalar keeps its constructed value and
            // the loop goes on with the next member.
            if (FStyle == TSoapStyle::Rpc && IsNil(node))
                break;
            std::string text = ElementText(node);
            void* field = m.Address(aObject);
            // The casts rely on Kind matching the real type of the field, which Member ensures by
            // deriving the kind from the member pointer.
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
const TClassInfo& TReader::ClassOf(xmlNodePtr aNode, const TClassInfo& aDeclared)
{
    xmlAttrPtr a = FindAttr(aNode, "type", XmlSchemaInstanceNamespace);
    if (!a)
        return aDeclared;
    std::string qname = AttrValue(a);
    std::string prefix, local = qname;
    // "ns1:Order" splits into prefix ns1 and name Order. Without a colon the prefix stays empty
    // and the default namespace in scope is searched.
    if (auto colon = qname.find(':'); colon != std::string::npos) {
        prefix = qname.substr(0, colon);
        local = qname.substr(colon + 1);
    }
    // Prefixes are looked up from this element outwards, as the same prefix may mean another
    // namespace elsewhere in the message.
    xmlNsPtr ns =
        xmlSearchNs(aNode->doc, aNode, prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
    std::string_view nsText = ns && ns->href ? reinterpret_cast<const char*>(ns->href) : "";
    const TClassInfo* named = SoapRegistry().FindClass(nsText, local);
    // An unknown, abstract or unrelated type is no error: the object is read as the declared
    // class. The InheritsFrom test keeps an object from being created that its member could not
    // hold.
    if (named && named->Create && named->InheritsFrom(aDeclared))
        return *named;
    return aDeclared;
}

// Follows href="#id" to the element with that id. Each link is followed
// once per message: the end of a chain is remembered for every element
// on it, so many references into one long chain cost no more than one.
xmlNodePtr TReader::Resolve(xmlNodePtr aNode)
{
    // Elements without href return at once and are not entered in FResolved.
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
        // Only references within the message are followed; a bare "#" or the address of another
        // document is refused.
        if (href.size() < 2 || href[0] != '#')
            throw ESoapError(FormatText(SHrefUnresolved, {href}));
        // Building the table here and not in advance spares messages without references the walk.
        BuildIds();
        auto it = FIds.find(href.substr(1));
        if (it == FIds.end())
            throw ESoapError(FormatText(SHrefUnresolved, {href}));
        // A chain longer than the number of ids has come round to itself.
        if (it->second == node || chain.size() > FIds.size())
            throw ESoapError(FormatText(SHrefCycle, {href}));
        node = it->second;
        // The chain has run into one resolved before, so its known end is taken over.
        if (auto known = FResolved.find(node); known != FResolved.end()) {
            node = known->second;
            break;
        }
        a = FindAttr(node, "href", nullptr);
    }
    // For a pointing to b and b to c, both a and b are stored with c, the first element without an
    // href.
    for (xmlNodePtr n : chain)
        FResolved[n] = node;
    return node;
}

void TReader::BuildIds()
{
    if (FIdsBuilt)
        return;
    // Set before the walk, so the table is not built a second time even when a duplicate id ends
    // the walk early.
    FIdsBuilt = true;
    // Iterative walk: the parser's depth cap bounds it, but no recursion.
    xmlNodePtr n = FRoot;
    while (n) {
        if (n->type == XML_ELEMENT_NODE) {
            if (xmlAttrPtr a = FindAttr(n, "id", nullptr)) {
                std::string id = AttrValue(a);
                // A second element with the same id would make references ambiguous, so it is an
                // error even if no href names that id.
                if (!FIds.emplace(id, n).second)
                    throw ESoapError(FormatText(SHrefDuplicateId, {id}));
            }
            if (n->children) {
                n = n->children;
                continue;
            }
        }
        // After a leaf, the walk climbs until a node has a next sibling: with a holding a1 and
        // followed by b, it goes from a1 up to a and on to b. Reaching FRoot ends it, so siblings
        // of the root are not visited.
        while (n && n != FRoot && !n->next)
            n = n->parent;
        if (!n || n == FRoot)
            break;
        n = n->next;
    }
}

// The result has one value for each declared parameter in declared order, whatever the order of
// the elements. Of several elements with a matching name the first is read; elements that match no
// parameter are ignored.
std::vector<TSoapValue> ReadArguments(TReader& aReader, const TOperationInfo& aOperation, xmlNodePtr aOpElement,
                                      bool aCheckEncoding)
{
    std::vector<TSoapValue> args;
    args.reserve(aOperation.Params.size());
    for (const TSoapParam& p : aOperation.Params) {
        xmlNodePtr found = nullptr;
        for (xmlNodePtr c = FirstElement(aOpElement); c && !found; c = NextElement(c))
            if (SameText(LocalName(c), p.Name))
                found = c;
        if (!found) {
            // The gap is filled with a value of the parameter's kind, so that later arguments keep
            // their positions.
            args.push_back(DefaultValue(p.Kind));
            continue;
        }
        // The check looks at the argument's own element, before any href on it is followed.
        if (aCheckEncoding)
            CheckEncodingStyle(found);
        args.push_back(aReader.ReadValue(found, p.Kind, p.Class));
    }
    return args;
}

}  // namespace sorvik::soap
