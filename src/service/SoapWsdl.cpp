#include "service/SoapWsdl.h"

#include <algorithm>

#include "service/SoapCodec.h"
#include "service/SoapWriter.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

using namespace soap;

namespace {

// Namespace names are compared character by character, so the slash at the end of this one counts,
// as does its absence from the next two.
constexpr const char* kSoapBindingNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* kSoapHttpTransport = "http://schemas.xmlsoap.org/soap/http";
constexpr const char* kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";

// The qualified schema type of a value: "xs:..." for a scalar, "ns1:Class"
// for a message object.
std::string TypeOf(TValueKind aKind, const TClassInfo* aClass)
{
    switch (aKind) {
    case TValueKind::String: return "xs:string";
    case TValueKind::Int32: return "xs:int";
    case TValueKind::Int64: return "xs:long";
    case TValueKind::Bool: return "xs:boolean";
    case TValueKind::Bytes: return "xs:base64Binary";
    case TValueKind::DateTime: return "xs:dateTime";
    case TValueKind::Object: return std::string("ns1:") + (aClass ? aClass->Name : "anyType");
    default: return "xs:anyType";
    }
}

// Writes the leading blank itself, so it can follow a start tag that is still open. Only the value
// is escaped, quotes included: the value a&b under the name x comes out as x="a&amp;b". The name
// goes out as it is and has to be valid XML already.
void Attribute(TXmlOut& aOut, std::string_view aName, std::string_view aValue)
{
    aOut += ' ';
    aOut += aName;
    aOut += "=\"";
    aOut.PutEscaped(aValue, true);
    aOut += '"';
}

void ComplexType(TXmlOut& aOut, const TClassInfo& aClass)
{
    aOut += "<xs:complexType";
    Attribute(aOut, "name", aClass.Name);
    aOut += '>';
    // Only the own members: the inherited ones come with the base type.
    std::size_t inherited = aClass.Base ? aClass.Base->Members.size() : 0;
    // The two elements opened here are closed under the same condition after the sequence; change
    // both together.
    if (aClass.Base) {
        aOut += "<xs:complexContent><xs:extension";
        Attribute(aOut, "base", std::string("ns1:") + aClass.Base->Name);
        aOut += '>';
    }
    aOut += "<xs:sequence>";
    // Relies on Members listing the base's members first. With 2 members in the base and 5 in the
    // class, i runs from 2 to 4 and three elements are written.
    for (std::size_t i = inherited; i < aClass.Members.size(); ++i) {
        const TMemberInfo& m = aClass.Members[i];
        aOut += "<xs:element";
        Attribute(aOut, "name", m.XmlName);
        Attribute(aOut, "type", TypeOf(m.Kind, m.Class));
        // The document writer sends a null object as a nil element, which a schema permits only
        // where the element is nillable.
        if (m.Kind == TValueKind::Object)
            aOut += " nillable=\"true\"";
        aOut += "/>";
    }
    aOut += "</xs:sequence>";
    if (aClass.Base)
        aOut += "</xs:extension></xs:complexContent>";
    aOut += "</xs:complexType>";
}

// Shared by the message definitions and the port type's references, which add "tns:". Port type A
// with operation B gives A_BRequest; the port type's name keeps equal operation names of two port
// types apart.
std::string MessageName(const TPortTypeInfo& aPort, const TOperationInfo& aOp, const char* aSuffix)
{
    return aPort.Name + "_" + aOp.Name + aSuffix;
}

bool IsDocument(const TPortTypeInfo& aPort)
{
    return aPort.Style == TSoapStyle::Document;
}

// The element of a document-style message (a parameter, or the result)
// inside its wrapper: in the service namespace, as the codec writes it.
void WrappedElement(TXmlOut& aOut, const std::string& aName, TValueKind aKind, const TClassInfo* aClass, bool aResult)
{
    aOut += "<xs:element";
    Attribute(aOut, "name", aName);
    Attribute(aOut, "type", TypeOf(aKind, aClass));
    aOut += " form=\"qualified\"";
    // A null result is an empty wrapper; a null parameter object is nil.
    if (aKind == TValueKind::Object)
        aOut += aResult ? " minOccurs=\"0\"" : " nillable=\"true\"";
    aOut += "/>";
}

// The wrappers of a document-style operation: the request is an element
// named as the operation holding its parameters, the answer an element
// "<operation>Response" holding "<operation>Return", both in the service
// namespace (the names the codec writes and reads on the wire).
void WrapperElements(TXmlOut& aOut, const TOperationInfo& aOp)
{
    aOut += "<xs:element";
    Attribute(aOut, "name", aOp.Name);
    aOut += "><xs:complexType><xs:sequence>";
    for (const TSoapParam& p : aOp.Params)
        WrappedElement(aOut, p.Name, p.Kind, p.Class, false);
    aOut += "</xs:sequence></xs:complexType></xs:element><xs:element";
    Attribute(aOut, "name", aOp.Name + "Response");
    aOut += "><xs:complexType><xs:sequence>";
    if (aOp.ResultKind != TValueKind::None)
        WrappedElement(aOut, aOp.Name + "Return", aOp.ResultKind, aOp.ResultClass, true);
    aOut += "</xs:sequence></xs:complexType></xs:element>";
}

void Messages(TXmlOut& aOut, const TPortTypeInfo& aPort)
{
    for (const TOperationInfo& op : aPort.Operations) {
        aOut += "<message";
        Attribute(aOut, "name", MessageName(aPort, op, "Request"));
        aOut += '>';
        if (IsDocument(aPort)) {
            aOut += "<part name=\"parameters\"";
            Attribute(aOut, "element", "ns1:" + op.Name);
            aOut += "/>";
        } else {
            for (const TSoapParam& p : op.Params) {
                aOut += "<part";
                Attribute(aOut, "name", p.Name);
                Attribute(aOut, "type", TypeOf(p.Kind, p.Class));
                aOut += "/>";
            }
        }
        aOut += "</message><message";
        Attribute(aOut, "name", MessageName(aPort, op, "Response"));
        aOut += '>';
        if (IsDocument(aPort)) {
            aOut += "<part name=\"parameters\"";
            Attribute(aOut, "element", "ns1:" + op.Name + "Response");
            aOut += "/>";
        } else if (op.ResultKind != TValueKind::None) {
            aOut += "<part name=\"return\"";
            Attribute(aOut, "type", TypeOf(op.ResultKind, op.ResultClass));
            aOut += "/>";
        }
        aOut += "</message>";
    }
}

void PortTypeAndBinding(TXmlOut& aOut, const TPortTypeInfo& aPort)
{
    aOut += "<portType";
    Attribute(aOut, "name", aPort.Name);
    aOut += '>';
    for (const TOperationInfo& op : aPort.Operations) {
        aOut += "<operation";
        Attribute(aOut, "name", op.Name);
        aOut += "><input";
        Attribute(aOut, "message", "tns:" + MessageName(aPort, op, "Request"));
        aOut += "/><output";
        Attribute(aOut, "message", "tns:" + MessageName(aPort, op, "Response"));
        aOut += "/></operation>";
    }
    aOut += "</portType>";

    const bool rpc = aPort.Style == TSoapStyle::Rpc;
    aOut += "<binding";
    Attribute(aOut, "name", aPort.Name + "binding");
    Attribute(aOut, "type", "tns:" + aPort.Name);
    aOut += "><soap:binding";
    Attribute(aOut, "style", rpc ? "rpc" : "document");
    Attribute(aOut, "transport", kSoapHttpTransport);
    aOut += "/>";
    std::string body = rpc ? "<soap:body use=\"encoded\"" : "<soap:body use=\"literal\"";
    for (const TOperationInfo& op : aPort.Operations) {
        aOut += "<operation";
        Attribute(aOut, "name", op.Name);
        aOut += "><soap:operation";
        Attribute(aOut, "soapAction", aPort.ActionFor(op.Name));
        Attribute(aOut, "style", rpc ? "rpc" : "document");
        aOut += "/>";
        for (const char* direction : {"input", "output"}) {
            aOut += '<';
            aOut += direction;
            aOut += '>';
            aOut += body;
            // A document's wrapper carries its own namespace; only an RPC
            // call takes the port's from here.
            if (rpc) {
                Attribute(aOut, "encodingStyle", SoapEncodingNamespace);
                Attribute(aOut, "namespace", aPort.Namespace);
            }
            aOut += "/></";
            aOut += direction;
            aOut += '>';
        }
        aOut += "</operation>";
    }
    aOut += "</binding>";
}

}  // namespace

std::string WriteWsdl(const std::string& aTargetNamespace, const std::string& aBaseLocation,
                      const std::vector<const TPortTypeInfo*>& aServed)
{
    RegisterVelmoraWS();
    const TSoapRegistry& registry = SoapRegistry();
    const std::string tns = aTargetNamespace.empty() ? std::string(ServiceNamespace) : aTargetNamespace;

    TXmlOut out;
    out += XmlDeclaration;
    out += "<definitions";
    Attribute(out, "xmlns", WsdlNamespace);
    Attribute(out, "xmlns:xs", kXmlSchemaNamespace);
    Attribute(out, "xmlns:soap", kSoapBindingNamespace);
    Attribute(out, "xmlns:soapenc", SoapEncodingNamespace);
    Attribute(out, "xmlns:ns1", ServiceNamespace);
    Attribute(out, "xmlns:tns", tns);
    Attribute(out, "name", ServiceName);
    Attribute(out, "targetNamespace", tns);
    out += "><types><xs:schema";
    Attribute(out, "targetNamespace", ServiceNamespace);
    out += '>';
    // The classes' members keep the schema's default, unqualified, as the
    // gateway writes them in its pushes; the codec writes them in the
    // service namespace in document style, and reads them by local name
    // either way.
    for (const TClassInfo* c : registry.Classes())
        ComplexType(out, *c);
    const std::vector<const TPortTypeInfo*> ports = registry.PortTypes();
    // Document-style ports are described as document/literal wrapped, so
    // that a client made from the description sends each call inside the
    // element named as its operation. An operation of the same name on
    // two such ports is one element.
    std::vector<std::string> wrapped;
    for (const TPortTypeInfo* p : ports) {
        if (!IsDocument(*p))
            continue;
        for (const TOperationInfo& op : p->Operations) {
            if (std::find(wrapped.begin(), wrapped.end(), op.Name) != wrapped.end())
                continue;
            wrapped.push_back(op.Name);
            WrapperElements(out, op);
        }
    }
    out += "</xs:schema></types>";

    for (const TPortTypeInfo* p : ports)
        Messages(out, *p);
    for (const TPortTypeInfo* p : ports)
        PortTypeAndBinding(out, *p);

    out += "<service";
    Attribute(out, "name", std::string(ServiceName) + "service");
    out += '>';
    for (const TPortTypeInfo* p : aServed) {
        if (std::find(ports.begin(), ports.end(), p) == ports.end())
            continue;
        out += "<port";
        Attribute(out, "name", p->Name + "Port");
        Attribute(out, "binding", "tns:" + p->Name + "binding");
        out += "><soap:address";
        Attribute(out, "location", aBaseLocation + "/soap/" + p->Name);
        out += "/></port>";
    }
    out += "</service></definitions>";
    return out.Take();
}

}  // namespace sorvik
