// The published description (WSDL 1.1) of the registered port types and
// message classes, as a listener serves it to whoever asks how to call it.
#pragma once

#include <string>
#include <vector>

#include "service/SoapRegistry.h"

namespace sorvik {

inline constexpr const char* WsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";

// The description of every registered port type under aTargetNamespace
// (the namespace of its messages, port types, bindings and service; the
// message classes keep their own), with one service port at
// aBaseLocation + "/soap/" + name for each of aServed. An empty target
// namespace cannot be declared in XML; the service namespace stands in.
std::string WriteWsdl(const std::string& aTargetNamespace, const std::string& aBaseLocation,
                      const std::vector<const TPortTypeInfo*>& aServed);

}  // namespace sorvik
