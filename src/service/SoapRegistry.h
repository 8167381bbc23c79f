// The registry that drives the SOAP codec: the registered message classes
// with their XML type names and namespaces, the port types with namespace,
// default SOAP action and style, and the extra value names of bool.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/Remotable.h"

namespace sorvik {

enum class TSoapStyle : std::uint8_t {
    Rpc,       // no style option: RPC style with SOAP encoding
    Document,  // document style, no type attributes, no multi-references
};

struct TSoapParam {
    std::string Name;
    TValueKind Kind = TValueKind::None;
    const TClassInfo* Class = nullptr;  // for Object
};

struct TOperationInfo {
    std::string Name;
    std::vector<TSoapParam> Params;
    TValueKind ResultKind = TValueKind::None;
    const TClassInfo* ResultClass = nullptr;  // for an Object result
};

struct TPortTypeInfo {
    std::string Name;
    std::string Guid;
    std::string Namespace;
    std::string Encoding;    // recorded only; messages are always UTF-8
    std::string SoapAction;  // may hold "%operationName%"
    TSoapStyle Style = TSoapStyle::Rpc;
    std::vector<TOperationInfo> Operations;

    // By exact name, or ignoring letter case; null when absent.
    const TOperationInfo* FindOperation(std::string_view aName, bool aIgnoreCase = false) const;
    // The default action with "%operationName%" replaced by the operation's name.
    std::string ActionFor(std::string_view aOperation) const;
};

class TSoapRegistry {
public:
    // Registering a class or port type a second time changes nothing.
    void RegisterClass(const TClassInfo& aClass);
    const TPortTypeInfo& RegisterPortType(TPortTypeInfo aPortType);

    bool IsRegistered(const TClassInfo& aClass) const;
    const TClassInfo* FindClass(std::string_view aNamespace, std::string_view aName) const;
    const TPortTypeInfo* FindPortType(std::string_view aName, bool aIgnoreCase = false) const;
    // The first port type whose default action (or, lacking one, its
    // namespace), cut at its first "#", equals aAction.
    const TPortTypeInfo* FindPortTypeByAction(std::string_view aAction) const;
    // Everything registered, in order of registration (for a published description).
    std::vector<const TClassInfo*> Classes() const { return FClasses; }
    std::vector<const TPortTypeInfo*> PortTypes() const;

    // bool is read from "true"/"false" in any letter case and from these.
    void RegisterBoolNames(std::string aFalseName, std::string aTrueName);
    // 1 true, 0 false, -1 not a bool text.
    int ParseBool(std::string_view aText) const;

private:
    // Written only during registration, before any thread starts; read-only
    // afterwards, so readers take no lock. FRegisterLock orders concurrent
    // registrations only.
    std::mutex FRegisterLock;
    std::vector<const TClassInfo*> FClasses;
    std::vector<std::unique_ptr<TPortTypeInfo>> FPortTypes;
    std::vector<std::string> FFalseNames;
    std::vector<std::string> FTrueNames;
};

// The process-wide registry. The service model registers itself into it on
// first use (VelmoraWSPort.h), so reaching a port type always finds it filled.
TSoapRegistry& SoapRegistry();

}  // namespace sorvik
