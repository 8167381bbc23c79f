/*
 * Builds the flat member table of a class by copying the base's table, inherited members included,
 * in front of the own members, so that one loop over Members covers the whole object.
 */
#include "service/Remotable.h"

namespace sorvik {

TClassInfo BuildClassInfo(const char* aName, const char* aNamespace, const TClassInfo* aBase,
                          const std::vector<TMemberInfo>& aOwnMembers, std::unique_ptr<TRemotable> (*aCreate)())
{
    // The description keeps a pointer to its base, so the base's description must outlive it.
    TClassInfo info{aName, aNamespace, aBase, {}, aCreate};
    info.Members.reserve((aBase ? aBase->Members.size() : 0) + aOwnMembers.size());
    if (aBase)
        for (const TMemberInfo& m : aBase->Members)
            info.Members.push_back(m);
    for (const TMemberInfo& m : aOwnMembers)
        info.Members.push_back(m);
    return info;
}

}  // namespace sorvik
