/*
 * Turns XML into a text form in which documents that differ just in prefixes, attribute order or
 * indentation come out equal, so tests can compare them as strings. The document is parsed with
 * libxml2 and walked recursively from the root, each element appending to one shared output
 * string. Input that can't be parsed and files that can't be opened raise an exception, so a
 * broken fixture is not mistaken for an empty one.
 */
#include "XmlCanon.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace sorvik::test {

namespace {

// A std::string must not be built from a null pointer, and libxml2 uses null for a missing
// namespace or content.
std::string Str(const xmlChar* s)
{
    return s ? reinterpret_cast<const char*>(s) : "";
}

bool IsBlank(const std::string& s)
{
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

void Canon(xmlNodePtr aNode, std::string& aOut)
{
    aOut += "<{" + Str(aNode->ns ? aNode->ns->href : nullptr) + "}" + Str(aNode->name);
    std::vector<std::string> attrs;
    for (xmlAttrPtr a = aNode->properties; a; a = a->next) {
        std::string ns = Str(a->ns ? a->ns->href : nullptr);
        // libxml2 allocates this string, so it is copied and then freed.
        xmlChar* raw = xmlNodeListGetString(aNode->doc, a->children, 1);
        std::string value = Str(raw);
        xmlFree(raw);
        // The value of xsi:type is itself a prefixed name, so its prefix is replaced by the
        // namespace it stands for: t:Response becomes {namespace}Response. Without a prefix, the
        // null passed to the search asks for the default namespace.
        if (ns == "http://www.w3.org/2001/XMLSchema-instance" && Str(a->name) == "type") {
            auto colon = value.find(':');
            std::string prefix = colon == std::string::npos ? "" : value.substr(0, colon);
            xmlNsPtr n = xmlSearchNs(aNode->doc, aNode,
                                     prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
            std::string resolved = "{";
            resolved += Str(n ? n->href : nullptr);
            resolved += '}';
            resolved += value.substr(colon == std::string::npos ? 0 : colon + 1);
            value = resolved;
        }
        attrs.push_back(" {" + ns + "}" + Str(a->name) + "=\"" + value + "\"");
    }
    std::sort(attrs.begin(), attrs.end());
    for (const auto& a : attrs)
        aOut += a;
    aOut += ">";
    // Blank text is dropped just where it stands beside child elements, as indentation does. In an
    // element without children it is kept, since there it is the value.
    bool hasElements = false;
    for (xmlNodePtr c = aNode->children; c; c = c->next)
        hasElements |= c->type == XML_ELEMENT_NODE;
    for (xmlNodePtr c = aNode->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            Canon(c, aOut);
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            std::string text = Str(c->content);
            if (!(hasElements && IsBlank(text)))
                aOut += text;
        }
    }
    aOut += "</>";
}

}  // namespace

std::string CanonicalXml(std::string_view aXml)
{
    // XML_PARSE_NONET forbids network access, and the other flags keep libxml2 from printing its
    // messages.
    xmlDocPtr doc = xmlReadMemory(aXml.data(), static_cast<int>(aXml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        throw std::runtime_error("not well-formed: " + std::string(aXml));
    std::string out;
    Canon(xmlDocGetRootElement(doc), out);
    xmlFreeDoc(doc);
    return out;
}

std::string ReadTextFile(const std::string& aPath)
{
    // Binary mode keeps line endings and odd bytes as they are in the file.
    std::ifstream in(aPath, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + aPath);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace sorvik::test
