#include "service/Remotable.h"

namespace sorvik {

namespace {

// Members that always give an element with a value, never a nil one.
bool NeverNil(TValueKind aKind)
{
    return aKind != TValueKind::Object && aKind != TValueKind::DateTime;
}

// Lays out the document writer's texts of every member of aInfo.
void BuildWriterText(TClassInfo& aInfo)
{
    std::string& text = aInfo.WriterText;
    auto add = [&text](const std::string& aPiece) {
        TTextRef ref{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(aPiece.size())};
        text += aPiece;
        return ref;
    };
    auto open = [](const TMemberInfo& m) { return std::string("<") + m.XmlName + ">"; };
    std::vector<TMemberInfo>& members = aInfo.Members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        TMemberInfo& m = members[i];
        // The start tag of the next member rides on this member's end.
        std::string next;
        if (i + 1 < members.size() && NeverNil(members[i + 1].Kind))
            next = open(members[i + 1]);
        bool leadWritten = i > 0 && NeverNil(m.Kind);
        m.Lead = add(leadWritten ? std::string() : open(m));
        m.Tail = add(std::string("</") + m.XmlName + ">" + next);
        m.Nil = add(std::string("<") + m.XmlName + " xmlns=\"\" xsi:nil=\"true\"/>" + next);
        // Lead, Tail and the longest number (or bool) between them.
        m.Room = m.Lead.Size + m.Tail.Size + 24;
    }
    text.append(WriterTextPadding, '\0');
}

}  // namespace

TClassInfo BuildClassInfo(const char* aName, const char* aNamespace, const TClassInfo* aBase,
                          const std::vector<TMemberInfo>& aOwnMembers, std::unique_ptr<TRemotable> (*aCreate)())
{
    TClassInfo info{aName, aNamespace, aBase, {}, aCreate};
    info.Members.reserve((aBase ? aBase->Members.size() : 0) + aOwnMembers.size());
    if (aBase)
        for (const TMemberInfo& m : aBase->Members)
            info.Members.push_back(m);
    for (const TMemberInfo& m : aOwnMembers)
        info.Members.push_back(m);
    BuildWriterText(info);
    return info;
}

}  // namespace sorvik
