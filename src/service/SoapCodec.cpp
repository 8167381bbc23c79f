#include "service/SoapCodec.h"

#include "connect/TextHelpers.h"
#include "service/SoapReader.h"
#include "service/SoapTexts.h"
#include "service/SoapWriter.h"
#include "service/SoapXml.h"

namespace sorvik {

using namespace soap;

namespace {

// The numbers are positions in TSoapArg and must follow its order of alternatives. TSoapValue
// starts with std::monostate, so there the same kinds sit one higher.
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
    // None has no alternative in TSoapArg, so an argument holding a value never matches it.
    return std::variant_npos;
}

// The raising paths stand out of line: the texts they compose live on the
// stack, and a function holding such a buffer pays the stack protector's
// check on every call, not only on the rare one that raises.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseNoMethod(std::string_view aOperation, const TPortTypeInfo& aPortType)
{
    throw ESoapError(FormatText(SNoMethod, {aOperation, aPortType.Name}));
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseArgumentCount(const TOperationInfo& aOperation)
{
    throw ESoapError("Operation '" + aOperation.Name + "' takes " + std::to_string(aOperation.Params.size()) +
                     " arguments");
}

const TOperationInfo& OperationOf(const TPortTypeInfo& aPortType, std::string_view aOperation)
{
    const TOperationInfo* op = aPortType.FindOperation(aOperation);
    if (!op)
        RaiseNoMethod(aOperation, aPortType);
    return *op;
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseWrongType(const TSoapParam& aParam)
{
    throw ESoapError("Argument '" + aParam.Name + "' has the wrong type");
}

void CheckArgument(const TSoapParam& aParam, const TSoapArg& aArg)
{
    if (aArg.index() != VariantIndexOf(aParam.Kind))
        RaiseWrongType(aParam);
    if (aParam.Kind == TValueKind::Object) {
        const TRemotable* object = std::get<const TRemotable*>(aArg);
        if (object && !object->ClassInfo().InheritsFrom(*aParam.Class))
            RaiseWrongType(aParam);
    }
}

void CheckResult(const TOperationInfo& aOperation, const TSoapArg& aResult)
{
    // The result is checked as if it were a parameter named "return", which is the name an error
    // message then shows.
    TSoapParam result{"return", aOperation.ResultKind, aOperation.ResultClass};
    CheckArgument(result, aResult);
}

// A request's document. A server answers every envelope it cannot read as
// XML with the one text SOAP peers know for a malformed request, as it
// answers a text without a document element; the parser's line and reason
// would tell a stranger how our parser works and nothing about the call.
TXmlDocument ParseRequest(std::string_view aText)
{
    try {
        return TXmlDocument::Parse(aText);
    } catch (const EXmlMalformed&) {
        throw ESoapError(SInvalidSoapRequest);
    }
}

}  // namespace

// The argument points into aValue, which must stay alive and unchanged while the argument is in
// use. A value from DefaultValue keeps the alternative of its kind, so it passes CheckArgument
// when written again: an Int64 zero is alternative 3 here and 2 in TSoapArg.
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
    // An empty value has no kind of its own and is passed on as a null object.
    default: return static_cast<const TRemotable*>(nullptr);
    }
}

// ---------------------------------------------------------------- client side

namespace {

// Starts an RPC-style envelope and opens the operation's element aName in
// the port type's namespace; returns the element's qualified name.
std::string OpenRpcOperation(TXmlOut& aOut, TRpcWriter& aWriter, const TPortTypeInfo& aPortType,
                             const std::string& aName)
{
    PutEnvelopeOpen(aOut, true);
    aOut += RpcBodyOpen;
    bool fresh = false;
    // The declaration of this prefix is written below whatever fresh says, since the operation's
    // tag itself uses the prefix.
    const std::string prefix = aWriter.Prefix(aPortType.Namespace, fresh);
    std::string tag = prefix + ":" + aName;
    aOut += '<';
    aOut += tag;
    aOut += " xmlns:";
    aOut += prefix;
    aOut += "=\"";
    aOut.PutEscaped(aPortType.Namespace, true);
    aOut += "\">";
    // The caller needs the same qualified name again for CloseTag.
    return tag;
}

// The operation, once the arguments are found to be its parameters.
const TOperationInfo& CheckedCall(const TPortTypeInfo& aPortType, std::string_view aOperation,
                                  std::span<const TSoapArg> aArguments)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    if (aArguments.size() != op.Params.size())
        RaiseArgumentCount(op);
    for (std::size_t i = 0; i < aArguments.size(); ++i)
        CheckArgument(op.Params[i], aArguments[i]);
    return op;
}

}  // namespace

std::string WriteRequest(const TPortTypeInfo& aPortType, std::string_view aOperation,
                         std::span<const TSoapArg> aArguments)
{
    // This throws before any output exists, so a wrong call never yields half a document.
    const TOperationInfo& op = CheckedCall(aPortType, aOperation, aArguments);

    TXmlOut out;
    out += DocumentStart;
    OpenDocumentOperation(out, aPortType, op);
    TDocumentWriter writer(out);
    for (std::size_t i = 0; i < aArguments.size(); ++i)
        writer.Value(op.Params[i].Name, op.Params[i].Kind, aArguments[i]);
    CloseTag(out, op.Name);
    out += EnvelopeClose;
    return out.Take();
}

TSoapValue ReadResponse(std::string_view aText, const TPortTypeInfo& aPortType, std::string_view aOperation)
{
    // The operation comes from the caller, not from the answer: the name of the wrapper element is
    // compared with nothing but "Fault".
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    TXmlDocument doc = TXmlDocument::Parse(aText);
    xmlNodePtr root = doc.Root();
    // A missing root needs its own test, because the message below reads the root's name and
    // namespace.
    if (!root)
        throw ESoapError(SInvalidSoapResponse);
    if (!IsEnvelope(root))
        throw ESoapError(FormatText(SDocumentElementExpected,
                                    {SoapEnvelopeNamespace, "Envelope", NamespaceOf(root), LocalName(root)}));
    if (!FirstElement(root))
        throw ESoapError(SInvalidSoapRequest);
    // A missing Body gives null, which FirstElement accepts, so an answer without a Body and one
    // with an empty Body both end in the default value of the result kind.
    xmlNodePtr body = FindBody(root, SMultipleBodiesResponse);
    xmlNodePtr wrapper = FirstElement(body);
    if (!wrapper)
        return DefaultValue(op.ResultKind);

    // The local name alone decides, so a fault is recognised under any prefix or namespace.
    if (LocalName(wrapper) == "Fault") {
        std::string faultString, faultCode, faultActor, faultDetail;
        // Unknown children are skipped, and of a repeated child the last one counts. The detail is
        // kept as XML with its own tags, the form WriteDocumentFault puts back, while the others
        // are kept as text.
        for (xmlNodePtr c = FirstElement(wrapper); c; c = NextElement(c)) {
            std::string_view name = LocalName(c);
            if (SameText(name, "faultstring"))
                faultString = ElementText(c);
            else if (SameText(name, "faultcode"))
                faultCode = ElementText(c);
            else if (SameText(name, "faultactor"))
                faultActor = ElementText(c);
            else if (SameText(name, "detail"))
                faultDetail = NodeXml(c);
        }
        throw ESoapFault(faultString, faultCode, faultActor, faultDetail);
    }

    xmlNodePtr result = nullptr;
    xmlNodePtr first = FirstElement(wrapper);
    // A lone child is the result whatever its name, which covers names such as "getOrderReturn".
    // Among several children the name decides: for "Count" followed by "Return", the second is
    // taken.
    if (first && !NextElement(first)) {
        result = first;
    } else {
        for (xmlNodePtr c = first; c && !result; c = NextElement(c))
            if (SameText(LocalName(c), "Result") || SameText(LocalName(c), "Return"))
                result = c;
    }
    // A wrapper without children stands for a null object, as WriteDocumentResponse writes it. A
    // scalar has no such form, so there the missing element is an error.
    if (!result) {
        if (op.ResultKind == TValueKind::Object)
            return DefaultValue(op.ResultKind);
        throw ESoapError(FormatText(SNoResultElement, {NodeXml(wrapper)}));
    }
    // The reader gets the root and not the wrapper, because an href may point to an element
    // anywhere in the envelope. The value returned holds copies of the text and doesn't depend on
    // doc.
    TReader reader(aPortType.Style, root);
    return reader.ReadValue(result, op.ResultKind, op.ResultClass);
}

// ---------------------------------------------------------------- push side

TSoapRequest ReadRequest(std::string_view aText, const std::optional<std::string>& aSoapAction, std::string_view aPath)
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
            throw ESoapError(FormatText(SNoInterfaceForAction, {*aSoapAction}));
    } else {
        std::string_view name = aPath;
        if (auto slash = name.rfind('/'); slash != std::string_view::npos)
            name = name.substr(slash + 1);
        port = registry.FindPortType(name, true);
        if (!port)
            throw ESoapError(FormatText(SNoInterfaceForURL, {aPath}));
    }

    TXmlDocument doc = ParseRequest(aText);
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
        throw ESoapError(FormatText(SNoMethod, {LocalName(opElement), port->Name}));
    CheckEncodingStyle(opElement);

    TReader reader(TSoapStyle::Rpc, root);
    TSoapRequest request;
    request.PortType = port;
    request.Operation = op;
    request.Arguments = ReadArguments(reader, *op, opElement, true);
    return request;
}

std::string WriteRpcRequest(const TPortTypeInfo& aPortType, std::string_view aOperation,
                            std::span<const TSoapArg> aArguments)
{
    const TOperationInfo& op = CheckedCall(aPortType, aOperation, aArguments);
    TXmlOut out;
    TRpcWriter writer(out);
    const std::string tag = OpenRpcOperation(out, writer, aPortType, op.Name);
    for (std::size_t i = 0; i < aArguments.size(); ++i)
        writer.Value(op.Params[i].Name, op.Params[i].Kind, aArguments[i]);
    CloseTag(out, tag);
    // Flush comes after the operation's end tag, so whatever it writes stands beside the operation
    // and not inside it. Moved below EnvelopeClose, it would write past the end of the document.
    writer.Flush();
    out += EnvelopeClose;
    return out.Take();
}

std::string WriteResponse(const TPortTypeInfo& aPortType, std::string_view aOperation, const TSoapArg& aResult)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    // The check must come before the writer, which is given the result under the kind the
    // operation declares.
    CheckResult(op, aResult);
    TXmlOut out;
    TRpcWriter writer(out);
    const std::string tag = OpenRpcOperation(out, writer, aPortType, op.Name + "Response");
    writer.Value("return", op.ResultKind, aResult);
    CloseTag(out, tag);
    // As in WriteRpcRequest, this belongs between the operation's end tag and the end of the
    // envelope.
    writer.Flush();
    out += EnvelopeClose;
    return out.Take();
}

std::string WriteFault(const std::exception& aError)
{
    TXmlOut out;
    PutEnvelopeOpen(out, true);
    out += BodyOpen;
    out += "<SOAP-ENV:Fault><faultactor></faultactor><faultcode>SOAP-ENV:Server</faultcode><faultstring>";
    // The message may hold any characters, so it goes through XmlSafeText first and is then
    // escaped as markup.
    out.PutEscaped(XmlSafeText(aError.what()));
    out += "</faultstring></SOAP-ENV:Fault>";
    out += EnvelopeClose;
    return out.Take();
}

// ---------------------------------------------------------------- server side, document style

TSoapRequest ReadDocumentRequest(std::string_view aText, const TPortTypeInfo& aPortType)
{
    TXmlDocument doc = ParseRequest(aText);
    xmlNodePtr root = doc.Root();
    if (!IsEnvelope(root) || !FirstElement(root))
        throw ESoapError(SInvalidSoapRequest);
    xmlNodePtr body = FindBody(root, SMultipleBodiesRequest);
    xmlNodePtr opElement = FirstElement(body);
    if (!opElement)
        throw ESoapError(SInvalidSoapRequest);
    const TOperationInfo* op = aPortType.FindOperation(LocalName(opElement));
    if (!op)
        throw ESoapError(FormatText(SNoMethod, {LocalName(opElement), aPortType.Name}));
    TReader reader(TSoapStyle::Document, root);
    TSoapRequest request;
    request.PortType = &aPortType;
    request.Operation = op;
    request.Arguments = ReadArguments(reader, *op, opElement, false);
    return request;
}

std::string WriteDocumentResponse(const TPortTypeInfo& aPortType, std::string_view aOperation, const TSoapArg& aResult)
{
    const TOperationInfo& op = OperationOf(aPortType, aOperation);
    // The check also guards the std::get below, which would throw on a result of another kind.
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
    // Only objects are left out when null; a null date-time or byte array still goes to the
    // writer.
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
    // The code is replaced only when empty; any other code is written as the fault carries it.
    out.PutEscaped(aFault.FaultCode.empty() ? std::string("SOAP-ENV:Server") : aFault.FaultCode);
    out += "</faultcode><faultstring>";
    out.PutEscaped(XmlSafeText(aFault.what()));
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
