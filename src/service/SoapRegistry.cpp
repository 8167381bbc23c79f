/*
 * The lists filled at registration are searched front to back, so the earliest entry wins where
 * several would match. Classes are kept by address and must outlive the registry, while port types
 * are moved into entries it owns. Registration takes the lock and lookups don't, so everything
 * must be registered before other threads start looking.
 */
#include "service/SoapRegistry.h"

#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

std::string_view CutAtHash(std::string_view aText)
{
    auto p = aText.find('#');
    return p == std::string_view::npos ? aText : aText.substr(0, p);
}

}  // namespace

// The result points into Operations and holds only while that vector is unchanged.
// OpenDocumentOperation derives the operation's index from this address, so a copy of the entry
// won't do there.
const TOperationInfo* TPortTypeInfo::FindOperation(std::string_view aName, bool aIgnoreCase) const
{
    for (const auto& op : Operations) {
        if (aIgnoreCase) {
            if (SameText(op.Name, aName))
                return &op;
            continue;
        }
        // Names mostly differ in length or first letter; the full compare
        // is a library call.
        if (op.Name.size() == aName.size() && (aName.empty() || op.Name[0] == aName[0]) && op.Name == aName)
            return &op;
    }
    return nullptr;
}

std::string TPortTypeInfo::ActionFor(std::string_view aOperation) const
{
    static constexpr std::string_view placeholder = "%operationName%";
    std::string action = SoapAction;
    auto p = action.find(placeholder);
    // Only the first placeholder is replaced: "urn:x#%operationName%" with "Add" gives
    // "urn:x#Add". An action without one comes back as it stands.
    if (p != std::string::npos)
        action.replace(p, placeholder.size(), aOperation);
    return action;
}

void TSoapRegistry::RegisterClass(const TClassInfo& aClass)
{
    std::lock_guard lock(FRegisterLock);
    for (const TClassInfo* c : FClasses)
        if (c == &aClass)
            return;
    FClasses.push_back(&aClass);
    // The writer's CheckRegistered looks at this mark alone, so a separate registry must leave it
    // unset.
    if (this == &SoapRegistry())
        aClass.Registered.Set.store(true, std::memory_order_release);
}

const TPortTypeInfo& TSoapRegistry::RegisterPortType(TPortTypeInfo aPortType)
{
    std::lock_guard lock(FRegisterLock);
    for (const auto& p : FPortTypes)
        if (p->Name == aPortType.Name)
            return *p;
    // Each entry has its own allocation, so references returned earlier, and the writer's layouts
    // found by address, survive growth of the vector.
    FPortTypes.push_back(std::make_unique<TPortTypeInfo>(std::move(aPortType)));
    return *FPortTypes.back();
}

bool TSoapRegistry::IsRegistered(const TClassInfo& aClass) const
{
    // The writer asks for every object it writes: the process-wide
    // registry answers from the mark it set on the class.
    if (this == &SoapRegistry())
        return aClass.Registered.Set.load(std::memory_order_acquire);
    for (const TClassInfo* c : FClasses)
        if (c == &aClass)
            return true;
    return false;
}

const TClassInfo* TSoapRegistry::FindClass(std::string_view aNamespace, std::string_view aName) const
{
    for (const TClassInfo* c : FClasses)
        if (aName == c->Name && aNamespace == c->Namespace)
            return c;
    return nullptr;
}

std::vector<const TPortTypeInfo*> TSoapRegistry::PortTypes() const
{
    std::vector<const TPortTypeInfo*> ports;
    for (const auto& p : FPortTypes)
        ports.push_back(p.get());
    return ports;
}

const TPortTypeInfo* TSoapRegistry::FindPortType(std::string_view aName, bool aIgnoreCase) const
{
    for (const auto& p : FPortTypes)
        if (aIgnoreCase ? SameText(p->Name, aName) : p->Name == aName)
            return p.get();
    return nullptr;
}

const TPortTypeInfo* TSoapRegistry::FindPortTypeByAction(std::string_view aAction) const
{
    for (const auto& p : FPortTypes) {
        // Only the port type's own text is cut, not aAction: "urn:x#%operationName%" is found by
        // "urn:x" but not by "urn:x#Add".
        std::string_view own = p->SoapAction.empty() ? std::string_view(p->Namespace) : std::string_view(p->SoapAction);
        if (CutAtHash(own) == aAction)
            return p.get();
    }
    return nullptr;
}

void TSoapRegistry::RegisterBoolNames(std::string aFalseName, std::string aTrueName)
{
    std::lock_guard lock(FRegisterLock);
    for (const auto& n : FFalseNames)
        if (n == aFalseName)
            return;
    FFalseNames.push_back(std::move(aFalseName));
    FTrueNames.push_back(std::move(aTrueName));
}

int TSoapRegistry::ParseBool(std::string_view aText) const
{
    if (SameText(aText, "true"))
        return 1;
    if (SameText(aText, "false"))
        return 0;
    // Registered names must match letter for letter, unlike the two words above. True names are
    // tried first, so a text in both lists gives 1.
    for (const auto& n : FTrueNames)
        if (n == aText)
            return 1;
    for (const auto& n : FFalseNames)
        if (n == aText)
            return 0;
    return -1;
}

TSoapRegistry& SoapRegistry()
{
    // Built by the first call; C++ makes other threads calling meanwhile wait until it is
    // complete.
    static TSoapRegistry registry;
    return registry;
}

}  // namespace sorvik
