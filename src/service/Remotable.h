// The reflection that lets the SOAP codec walk a message object: for each
// class its XML type name and namespace, its members in order (inherited
// members first) with their XML names and kinds, access to each member, and
// creation of an object by class.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "service/XSDateTime.h"

namespace sorvik {

using TByteDynArray = std::vector<std::uint8_t>;

class TRemotable;
struct TClassInfo;

enum class TValueKind : std::uint8_t { None, String, Int32, Int64, Bool, Bytes, DateTime, Object };

struct TMemberInfo {
    const char* Name;     // the C++ member name
    const char* XmlName;  // the element name on the wire
    TValueKind Kind;
    const TClassInfo* Class;  // declared class of an Object member, else null
    // Scalar and DateTime members: the field itself (std::string*, std::int32_t*,
    // std::int64_t*, bool*, TByteDynArray*, std::unique_ptr<TXSDateTime>*).
    void* (*Address)(TRemotable&);
    const void* (*ConstAddress)(const TRemotable&);
    // Object members: the owned object (null when absent), and replacing it;
    // SetObject refuses an object that is not of the declared class.
    TRemotable* (*GetObject)(const TRemotable&);
    void (*SetObject)(TRemotable&, std::unique_ptr<TRemotable>);
};

// Set when a class is registered with the process-wide registry (written
// during registration only). A copy of a description is not registered.
struct TRegistrationMark {
    mutable std::atomic<bool> Set{false};

    TRegistrationMark() = default;
    TRegistrationMark(const TRegistrationMark&) {}
    TRegistrationMark& operator=(const TRegistrationMark&) = delete;
};

struct TClassInfo {
    const char* Name;  // the XML type name, equal to the class name
    const char* Namespace;
    const TClassInfo* Base;  // null for direct descendants of TRemotable
    std::vector<TMemberInfo> Members;
    std::unique_ptr<TRemotable> (*Create)();  // null for abstract classes
    TRegistrationMark Registered{};

    bool InheritsFrom(const TClassInfo& aClass) const
    {
        for (const TClassInfo* c = this; c; c = c->Base)
            if (c == &aClass)
                return true;
        return false;
    }
};

class TRemotable {
public:
    virtual ~TRemotable() = default;
    virtual const TClassInfo& ClassInfo() const = 0;

protected:
    TRemotable() = default;
    TRemotable(const TRemotable&) = default;
    TRemotable& operator=(const TRemotable&) = default;
};

namespace remotable_detail {

template <auto P>
struct TMemberPtr;
template <class C, class T, T C::*P>
struct TMemberPtr<P> {
    using Class = C;
    using Type = T;
};

template <class T>
struct TIsUniquePtr : std::false_type {
};
template <class T>
struct TIsUniquePtr<std::unique_ptr<T>> : std::true_type {
    using Pointee = T;
};

template <class T>
constexpr TValueKind KindOf()
{
    if constexpr (std::is_same_v<T, std::string>)
        return TValueKind::String;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return TValueKind::Int32;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return TValueKind::Int64;
    else if constexpr (std::is_same_v<T, bool>)
        return TValueKind::Bool;
    else if constexpr (std::is_same_v<T, TByteDynArray>)
        return TValueKind::Bytes;
    else if constexpr (std::is_same_v<T, std::unique_ptr<TXSDateTime>>)
        return TValueKind::DateTime;
    else {
        static_assert(TIsUniquePtr<T>::value, "unsupported member type");
        return TValueKind::Object;
    }
}

}  // namespace remotable_detail

// One member's description, from a pointer to the member: Member<&C::m>("xml").
template <auto P>
TMemberInfo Member(const char* aName, const char* aXmlName = nullptr)
{
    using C = typename remotable_detail::TMemberPtr<P>::Class;
    using T = typename remotable_detail::TMemberPtr<P>::Type;
    constexpr TValueKind kind = remotable_detail::KindOf<T>();
    TMemberInfo m{aName, aXmlName ? aXmlName : aName, kind, nullptr, nullptr, nullptr, nullptr, nullptr};
    if constexpr (kind == TValueKind::Object) {
        using O = typename remotable_detail::TIsUniquePtr<T>::Pointee;
        m.Class = &O::StaticClassInfo();
        m.GetObject = [](const TRemotable& o) -> TRemotable* { return (static_cast<const C&>(o).*P).get(); };
        m.SetObject = [](TRemotable& o, std::unique_ptr<TRemotable> v) {
            if (v && !dynamic_cast<O*>(v.get()))
                return;  // the codec checks the class first; never store a wrong type
            static_cast<C&>(o).*P = std::unique_ptr<O>(static_cast<O*>(v.release()));
        };
    } else {
        m.Address = [](TRemotable& o) -> void* { return &(static_cast<C&>(o).*P); };
        m.ConstAddress = [](const TRemotable& o) -> const void* { return &(static_cast<const C&>(o).*P); };
    }
    return m;
}

// A class description: the base's members followed by the own ones.
TClassInfo BuildClassInfo(const char* aName, const char* aNamespace, const TClassInfo* aBase,
                          const std::vector<TMemberInfo>& aOwnMembers, std::unique_ptr<TRemotable> (*aCreate)());

template <class C>
TClassInfo MakeClassInfo(const char* aName, const char* aNamespace, const TClassInfo* aBase,
                         const std::vector<TMemberInfo>& aOwnMembers)
{
    std::unique_ptr<TRemotable> (*create)() = nullptr;
    if constexpr (!std::is_abstract_v<C>)
        create = []() -> std::unique_ptr<TRemotable> { return std::make_unique<C>(); };
    return BuildClassInfo(aName, aNamespace, aBase, aOwnMembers, create);
}

}  // namespace sorvik
