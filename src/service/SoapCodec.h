// The SOAP 1.1 codec: turns calls of the registered port types into
// documents and documents back into results, in document style for the
// gateway's ports (client side and the simulator's server side) and in RPC
// style with SOAP encoding for the push port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/Remotable.h"
#include "service/SoapErrors.h"
#include "service/SoapRegistry.h"

namespace sorvik {

inline constexpr const char* SoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* SoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char* XmlSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// A value to be written; objects, arrays and date-times are borrowed and may
// be null (a null object is written as nil).
using TSoapArg = std::variant<std::string_view, std::int32_t, std::int64_t, bool, const TByteDynArray*,
                              const TXSDateTime*, const TRemotable*>;

// A value read; objects and date-times belong to whoever holds the value.
using TSoapValue = std::variant<std::monostate, std::string, std::int32_t, std::int64_t, bool, TByteDynArray,
                                std::unique_ptr<TXSDateTime>, std::unique_ptr<TRemotable>>;

// The borrowed form of a read value, to write it again.
TSoapArg ArgOf(const TSoapValue& aValue);

// Takes the object out of a value; null when it holds none or another class.
template <class T>
std::unique_ptr<T> TakeObject(TSoapValue& aValue)
{
    auto* owned = std::get_if<std::unique_ptr<TRemotable>>(&aValue);
    if (!owned || !dynamic_cast<T*>(owned->get()))
        return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(owned->release()));
}

// A request as read by a server: the operation and its arguments in
// declared order (an absent argument is null or zero).
struct TSoapRequest {
    const TPortTypeInfo* PortType = nullptr;
    const TOperationInfo* Operation = nullptr;
    std::vector<TSoapValue> Arguments;
};

// ---- client side, document style

// The XML of a call. Raises ESoapError for an operation the port type lacks,
// an argument count or kind that does not match, or an unregistered class.
std::string WriteRequest(const TPortTypeInfo& aPortType, std::string_view aOperation,
                         std::span<const TSoapArg> aArguments);
// The operation's result (a new object for the caller, or a scalar), or
// ESoapFault when the answer is a fault, or ESoapError when it is malformed.
TSoapValue ReadResponse(std::string_view aText, const TPortTypeInfo& aPortType, std::string_view aOperation);

// ---- push side, RPC style

// The XML of a call in RPC style with SOAP encoding, objects as
// multi-references: what a gateway sends to the push port.
std::string WriteRpcRequest(const TPortTypeInfo& aPortType, std::string_view aOperation,
                            std::span<const TSoapArg> aArguments);

// Chooses the port type by aSoapAction (the header's value as received, when
// present) or else by the last segment of aPath, then reads the call.
TSoapRequest ReadRequest(std::string_view aText, const std::optional<std::string>& aSoapAction, std::string_view aPath);
// The answer "<operation>Response" with the result as a multi-reference.
std::string WriteResponse(const TPortTypeInfo& aPortType, std::string_view aOperation, const TSoapArg& aResult);
// A SOAP-ENV:Server fault carrying the error's message.
std::string WriteFault(const std::exception& aError);

// ---- server side, document style (the gateway simulator)

// Reads a call written by WriteRequest on a port type of document style.
TSoapRequest ReadDocumentRequest(std::string_view aText, const TPortTypeInfo& aPortType);
// The answer: "<operation>Response" in the port's namespace holding one
// "<operation>Return" element with the result, written like a parameter.
std::string WriteDocumentResponse(const TPortTypeInfo& aPortType, std::string_view aOperation, const TSoapArg& aResult);
// A fault with the given code (SOAP-ENV:Server when empty), message and
// actor; FaultDetail, when not empty, is a whole detail element as XML text
// and is written as it stands, the way ReadResponse hands it out.
std::string WriteDocumentFault(const ESoapFault& aFault);

}  // namespace sorvik
