#include "service/SoapWriter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "connect/TextHelpers.h"
#include "service/Base64.h"
#include "service/SoapTexts.h"

namespace sorvik::soap {

namespace {

// ------------------------------------------------------------ layout cache

// What the writer derives from a description, built on first use and kept
// for the process. Only descriptions that live as long as the process (the
// registered classes and port types) may be added: an entry is found by the
// description's address.
//
// Several threads write at once, and a lookup takes no lock: the table in
// use is never changed. An addition builds a new table under the lock and
// publishes it; the tables it replaces are kept, as a reader may still be
// looking through one. There is one per addition, and the additions are
// bounded by what is registered.
template <class TKey, class TValue>
class TBuiltOnce {
public:
    constexpr TBuiltOnce() = default;
    TBuiltOnce(const TBuiltOnce&) = delete;
    TBuiltOnce& operator=(const TBuiltOnce&) = delete;

    const TValue* Find(const TKey& aKey) const
    {
        const TTable* table = FTable.load(std::memory_order_acquire);
        return table ? table->Find(&aKey) : nullptr;
    }

    // The entry of aKey, made by aBuild(aKey) when there is none yet.
    template <class TBuild>
    const TValue& Add(const TKey& aKey, TBuild aBuild)
    {
        std::lock_guard lock(FLock);
        if (const TValue* found = Find(aKey))  // another thread was first
            return *found;
        FValues.push_back(std::make_unique<const TValue>(aBuild(aKey)));
        const TValue* value = FValues.back().get();
        const TTable* old = FTable.load(std::memory_order_relaxed);
        std::size_t size = 8;
        while (size < 2 * FValues.size())
            size *= 2;
        auto table = std::make_unique<TTable>(size);
        if (old)
            for (const auto& [key, v] : old->Slots)
                if (key)
                    table->Insert(key, v);
        table->Insert(&aKey, value);
        FTable.store(table.get(), std::memory_order_release);
        FTables.push_back(std::move(table));
        return *value;
    }

private:
    // Open addressing, at most half full; a null key marks a free slot.
    struct TTable {
        explicit TTable(std::size_t aSize) : Slots(aSize), Mask(aSize - 1) {}

        std::size_t SlotOf(const TKey* aKey) const
        {
            // Descriptions lie far more than 16 bytes apart.
            return (reinterpret_cast<std::uintptr_t>(aKey) >> 4) & Mask;
        }
        const TValue* Find(const TKey* aKey) const
        {
            for (std::size_t i = SlotOf(aKey);; i = (i + 1) & Mask) {
                if (Slots[i].first == aKey)
                    return Slots[i].second;
                if (!Slots[i].first)
                    return nullptr;
            }
        }
        void Insert(const TKey* aKey, const TValue* aValue)
        {
            std::size_t i = SlotOf(aKey);
            while (Slots[i].first)
                i = (i + 1) & Mask;
            Slots[i] = {aKey, aValue};
        }

        std::vector<std::pair<const TKey*, const TValue*>> Slots;
        std::size_t Mask;
    };

    std::atomic<const TTable*> FTable{nullptr};
    std::mutex FLock;  // orders additions; FValues and FTables are its
    std::vector<std::unique_ptr<const TValue>> FValues;
    std::vector<std::unique_ptr<TTable>> FTables;
};

// A piece of TClassLayout::Text.
struct TTextRef {
    std::uint32_t At = 0;
    std::uint32_t Size = 0;
};

// A member as the document writer writes it within one class.
struct TMemberLayout {
    TValueKind Kind;
    std::string_view Name;  // the element name
    const void* (*ConstAddress)(const TRemotable&);
    TRemotable* (*GetObject)(const TRemotable&);
    // Lead goes before the value ("<name>"), Tail after it ("</name>"), Nil
    // instead of both ("<name xmlns=\"\" xsi:nil=\"true\"/>"). When the next
    // member is one that is never nil (string, number, bool, bytes), Tail
    // and Nil end with that member's "<next>" already and its Lead is empty.
    TTextRef Lead{};
    TTextRef Tail{};
    TTextRef Nil{};
    // Room for Lead, Tail and a number or bool between them.
    std::uint32_t Room = 0;
};

// Bytes readable after the end of every piece of markup in a layout.
constexpr std::size_t LayoutPadding = 64;
static_assert(TXmlOut::Slack >= LayoutPadding);

// A class's members with their markup laid out once, so that each piece is
// one block copy and one room check serves a member.
struct TClassLayout {
    std::vector<TMemberLayout> Members;
    // The members' texts one after another, followed by LayoutPadding bytes,
    // so that a fixed-size block can be copied from the start of any of them.
    std::string Text;
};

// Members that always give an element with a value, never a nil one.
bool NeverNil(TValueKind aKind)
{
    return aKind != TValueKind::Object && aKind != TValueKind::DateTime;
}

TClassLayout BuildClassLayout(const TClassInfo& aClass)
{
    TClassLayout layout;
    std::string& text = layout.Text;
    auto add = [&text](const std::string& aPiece) {
        TTextRef ref{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(aPiece.size())};
        text += aPiece;
        return ref;
    };
    auto open = [](const TMemberInfo& m) { return std::string("<") + m.XmlName + ">"; };
    const std::vector<TMemberInfo>& members = aClass.Members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const TMemberInfo& m = members[i];
        TMemberLayout& l = layout.Members.emplace_back(TMemberLayout{m.Kind, m.XmlName, m.ConstAddress, m.GetObject});
        // The start tag of the next member rides on this member's end.
        std::string next;
        if (i + 1 < members.size() && NeverNil(members[i + 1].Kind))
            next = open(members[i + 1]);
        bool leadWritten = i > 0 && NeverNil(m.Kind);
        l.Lead = add(leadWritten ? std::string() : open(m));
        l.Tail = add(std::string("</") + m.XmlName + ">" + next);
        l.Nil = add(std::string("<") + m.XmlName + " xmlns=\"\" xsi:nil=\"true\"/>" + next);
        // Lead, Tail and the longest number (or bool) between them.
        l.Room = l.Lead.Size + l.Tail.Size + 24;
    }
    text.append(LayoutPadding, '\0');
    return layout;
}

// The start tags of a port type's document style operation elements, in
// the order of its operations.
struct TPortTypeLayout {
    std::vector<std::string> OperationOpen;
};

std::string OperationOpenTag(const TPortTypeInfo& aPortType, const TOperationInfo& aOperation)
{
    std::string tag = "<" + aOperation.Name + " xmlns=\"";
    AppendXmlEscaped(tag, aPortType.Namespace, true);
    tag += "\">";
    return tag;
}

TPortTypeLayout BuildPortTypeLayout(const TPortTypeInfo& aPortType)
{
    TPortTypeLayout layout;
    for (const TOperationInfo& op : aPortType.Operations)
        layout.OperationOpen.push_back(OperationOpenTag(aPortType, op));
    return layout;
}

constinit TBuiltOnce<TClassInfo, TClassLayout> ClassLayouts;
constinit TBuiltOnce<TPortTypeInfo, TPortTypeLayout> PortTypeLayouts;

// aClass must be registered: registered classes live as long as the process.
const TClassLayout& LayoutOf(const TClassInfo& aClass)
{
    if (const TClassLayout* layout = ClassLayouts.Find(aClass))
        return *layout;
    return ClassLayouts.Add(aClass, BuildClassLayout);
}

// ------------------------------------------------------------ value forms

// "true" and "false", each followed by enough bytes for PutPadded.
constexpr char BoolTexts[8 + LayoutPadding] = "true\0\0\0\0false";

// Copies a text followed by at least LayoutPadding readable bytes (a piece
// of a layout's Text) to aOut, which has room for it and TXmlOut::Slack
// bytes more, as one or two fixed-size blocks.
[[gnu::always_inline]] inline char* PutPadded(char* aOut, const char* aText, std::size_t aSize)
{
    static_assert(LayoutPadding >= 64);
    if (aSize <= 32)
        std::memcpy(aOut, aText, 32);
    else if (aSize <= 64)
        std::memcpy(aOut, aText, 64);
    else
        std::memcpy(aOut, aText, aSize);
    return aOut + aSize;
}

const char* XsdTypeName(TValueKind aKind)
{
    switch (aKind) {
    case TValueKind::String: return "string";
    case TValueKind::Int32: return "int";
    case TValueKind::Int64: return "long";
    case TValueKind::Bool: return "boolean";
    case TValueKind::Bytes: return "base64Binary";
    case TValueKind::DateTime: return "dateTime";
    default: return nullptr;
    }
}

void PutBase64(TXmlOut& aOut, const TByteDynArray& aData)
{
    aOut.SetEnd(EncodeBase64Into(aOut.Room(Base64Room(aData.size())), aData));
}

// Out of line, as the other raising paths of the writer: the text it
// composes lives on the stack, and a function holding such a buffer pays
// the stack protector's check on every call.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseNotRegistered(const TClassInfo& aClass)
{
    throw ESoapError(FormatText(STypeNotRegistered, {aClass.Name}));
}

void CheckRegistered(const TClassInfo& aClass)
{
    // What SoapRegistry().IsRegistered answers, without the call: the
    // writer asks for every object.
    if (!aClass.Registered.Set.load(std::memory_order_acquire))
        RaiseNotRegistered(aClass);
}

void AppendScalar(TXmlOut& aOut, TValueKind aKind, const void* aField, std::string_view aName)
{
    switch (aKind) {
    case TValueKind::String: aOut.PutEscaped(*static_cast<const std::string*>(aField), false, aName); break;
    case TValueKind::Int32: aOut.PutInteger(*static_cast<const std::int32_t*>(aField)); break;
    case TValueKind::Int64: aOut.PutInteger(*static_cast<const std::int64_t*>(aField)); break;
    case TValueKind::Bool: aOut += *static_cast<const bool*>(aField) ? "true" : "false"; break;
    case TValueKind::Bytes: PutBase64(aOut, *static_cast<const TByteDynArray*>(aField)); break;
    case TValueKind::DateTime: aOut += static_cast<const TXSDateTime*>(aField)->AsXSString(); break;
    default: break;
    }
}

// The field behind a scalar argument, as AppendScalar takes it.
const void* ArgField(const TSoapArg& aArg, std::string& aScratch)
{
    switch (aArg.index()) {
    case 0: aScratch.assign(std::get<0>(aArg)); return &aScratch;
    case 1: return &std::get<1>(aArg);
    case 2: return &std::get<2>(aArg);
    case 3: return &std::get<3>(aArg);
    case 4: {
        // Arrays are never nil: a missing one is written empty.
        static const TByteDynArray empty;
        const TByteDynArray* bytes = std::get<4>(aArg);
        return bytes ? bytes : &empty;
    }
    case 5: return std::get<5>(aArg);
    default: return nullptr;
    }
}

void OpenTag(TXmlOut& aOut, std::string_view aName)
{
    char* out = aOut.Room(aName.size() + 2);
    *out++ = '<';
    std::memcpy(out, aName.data(), aName.size());
    out += aName.size();
    *out++ = '>';
    aOut.SetEnd(out);
}

// A number member: its lead markup, then the decimal digits.
template <class T>
char* PutNumber(TXmlOut& aOut, const TMemberLayout& m, const char* aText, const TRemotable& aObject)
{
    const T value = *static_cast<const T*>(m.ConstAddress(aObject));
    char* out = PutPadded(aOut.Room(m.Room), aText + m.Lead.At, m.Lead.Size);
    return std::to_chars(out, out + 24, value).ptr;
}

}  // namespace

// ------------------------------------------------------------ output buffer

void TXmlOut::Grow(std::size_t aCount)
{
    std::size_t used = static_cast<std::size_t>(FPos - FBegin);
    std::size_t size = std::max(2 * static_cast<std::size_t>(FEnd - FBegin) + Slack, used + aCount + Slack);
    auto heap = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(heap.get(), FBegin, used);
    FHeap = std::move(heap);
    FBegin = FHeap.get();
    FPos = FBegin + used;
    FEnd = FBegin + size - Slack;
}

void PutEnvelopeOpen(TXmlOut& aOut, bool aEncoding)
{
    aOut += XmlDeclaration;
    aOut += EnvelopeOpen;
    if (aEncoding)
        aOut += EncodingDeclaration;
    aOut += '>';
}

void CloseTag(TXmlOut& aOut, std::string_view aName)
{
    char* out = aOut.Room(aName.size() + 3);
    *out++ = '<';
    *out++ = '/';
    std::memcpy(out, aName.data(), aName.size());
    out += aName.size();
    *out++ = '>';
    aOut.SetEnd(out);
}

void OpenDocumentOperation(TXmlOut& aOut, const TPortTypeInfo& aPortType, const TOperationInfo& aOperation)
{
    auto index = static_cast<std::size_t>(&aOperation - aPortType.Operations.data());
    const TPortTypeLayout* layout = PortTypeLayouts.Find(aPortType);
    if (!layout) {
        // A port type that was never registered may not outlive the call:
        // it is written as it stands and not kept.
        if (SoapRegistry().FindPortType(aPortType.Name) != &aPortType) {
            aOut += OperationOpenTag(aPortType, aOperation);
            return;
        }
        layout = &PortTypeLayouts.Add(aPortType, BuildPortTypeLayout);
    }
    aOut += layout->OperationOpen[index];
}

// ------------------------------------------------------------ document writer

void TDocumentWriter::Value(std::string_view aName, TValueKind aKind, const TSoapArg& aArg)
{
    if (aKind == TValueKind::Object) {
        Object(aName, std::get<const TRemotable*>(aArg));
    } else if (aKind == TValueKind::String) {
        OpenTag(FOut, aName);
        FOut.PutEscaped(std::get<std::string_view>(aArg), false, aName);
        CloseTag(FOut, aName);
    } else {
        const void* field = ArgField(aArg, FScratch);
        if (!field) {
            Nil(aName);  // only a date-time can be null here
            return;
        }
        OpenTag(FOut, aName);
        AppendScalar(FOut, aKind, field, aName);
        CloseTag(FOut, aName);
    }
}

void TDocumentWriter::Object(std::string_view aName, const TRemotable* aObject)
{
    if (!aObject) {
        Nil(aName);
        return;
    }
    OpenTag(FOut, aName);
    Members(*aObject);
    CloseTag(FOut, aName);
}

void TDocumentWriter::Members(const TRemotable& aObject)
{
    const TClassInfo& cls = aObject.ClassInfo();
    CheckRegistered(cls);  // first: only registered classes get a layout
    const TClassLayout& layout = LayoutOf(cls);
    const char* text = layout.Text.data();
    for (const TMemberLayout& m : layout.Members) {
        char* out;
        switch (m.Kind) {
        case TValueKind::String: {
            const auto& value = *static_cast<const std::string*>(m.ConstAddress(aObject));
            out = FOut.Room(m.Room + value.size() * MaxEscapeGrowth);
            if (m.Lead.Size)  // most often the member before wrote it
                out = PutPadded(out, text + m.Lead.At, m.Lead.Size);
            out = EscapeXmlInto(out, value, false, m.Name);
            break;
        }
        case TValueKind::Int32: out = PutNumber<std::int32_t>(FOut, m, text, aObject); break;
        case TValueKind::Int64: out = PutNumber<std::int64_t>(FOut, m, text, aObject); break;
        case TValueKind::Bool: {
            bool value = *static_cast<const bool*>(m.ConstAddress(aObject));
            out = FOut.Room(m.Room);
            out = PutPadded(out, text + m.Lead.At, m.Lead.Size);
            out = PutPadded(out, value ? BoolTexts : BoolTexts + 8, value ? 4 : 5);
            break;
        }
        case TValueKind::Bytes:
            FOut.SetEnd(PutPadded(FOut.Room(m.Lead.Size), text + m.Lead.At, m.Lead.Size));
            PutBase64(FOut, *static_cast<const TByteDynArray*>(m.ConstAddress(aObject)));
            out = FOut.Room(m.Tail.Size);
            break;
        case TValueKind::DateTime: {
            const TXSDateTime* value = static_cast<const std::unique_ptr<TXSDateTime>*>(m.ConstAddress(aObject))->get();
            if (!value) {
                FOut.SetEnd(PutPadded(FOut.Room(m.Nil.Size), text + m.Nil.At, m.Nil.Size));
                continue;
            }
            FOut.SetEnd(PutPadded(FOut.Room(m.Lead.Size), text + m.Lead.At, m.Lead.Size));
            FOut += value->AsXSString();
            out = FOut.Room(m.Tail.Size);
            break;
        }
        case TValueKind::Object: {
            const TRemotable* member = m.GetObject(aObject);
            if (!member) {
                FOut.SetEnd(PutPadded(FOut.Room(m.Nil.Size), text + m.Nil.At, m.Nil.Size));
                continue;
            }
            FOut.SetEnd(PutPadded(FOut.Room(m.Lead.Size), text + m.Lead.At, m.Lead.Size));
            Members(*member);
            out = FOut.Room(m.Tail.Size);
            break;
        }
        default: continue;
        }
        FOut.SetEnd(PutPadded(out, text + m.Tail.At, m.Tail.Size));
    }
}

void TDocumentWriter::Nil(std::string_view aName)
{
    FOut += '<';
    FOut += aName;
    FOut += " xmlns=\"\" xsi:nil=\"true\"/>";
}

// ------------------------------------------------------------ RPC writer

std::string TRpcWriter::Prefix(const std::string& aNamespace, bool& aFresh)
{
    for (std::size_t i = 0; i < FPrefixes.size(); ++i)
        if (FPrefixes[i] == aNamespace) {
            aFresh = false;
            return "NS" + std::to_string(i + 1);
        }
    FPrefixes.push_back(aNamespace);
    aFresh = true;
    return "NS" + std::to_string(FPrefixes.size());
}

void TRpcWriter::Value(std::string_view aName, TValueKind aKind, const TSoapArg& aArg)
{
    if (aKind == TValueKind::Object) {
        Reference(aName, std::get<const TRemotable*>(aArg));
        return;
    }
    const void* field;
    if (aKind == TValueKind::String) {
        FScratch.assign(std::get<std::string_view>(aArg));
        field = &FScratch;
    } else {
        field = ArgField(aArg, FScratch);
    }
    Scalar(aName, aKind, field);
}

void TRpcWriter::Flush()
{
    while (!FPending.empty()) {
        const TRemotable* object = FPending.front();
        FPending.pop_front();
        MultiRef(*object);
    }
}

void TRpcWriter::Scalar(std::string_view aName, TValueKind aKind, const void* aField)
{
    FOut += '<';
    FOut += aName;
    if (!aField) {
        FOut += " xsi:nil=\"true\"/>";
        return;
    }
    FOut += " xsi:type=\"xsd:";
    FOut += XsdTypeName(aKind);
    FOut += "\">";
    AppendScalar(FOut, aKind, aField, aName);
    CloseTag(FOut, aName);
}

void TRpcWriter::Reference(std::string_view aName, const TRemotable* aObject)
{
    FOut += '<';
    FOut += aName;
    if (!aObject) {
        FOut += " xsi:nil=\"true\"/>";
        return;
    }
    CheckRegistered(aObject->ClassInfo());
    FOut += " href=\"#";
    FOut.PutInteger(IdOf(aObject));
    FOut += "\"/>";
}

int TRpcWriter::IdOf(const TRemotable* aObject)
{
    for (const auto& [object, id] : FIds)
        if (object == aObject)
            return id;
    int id = int(FIds.size()) + 1;
    FIds.emplace_back(aObject, id);
    FPending.push_back(aObject);
    return id;
}

void TRpcWriter::MultiRef(const TRemotable& aObject)
{
    const TClassInfo& cls = aObject.ClassInfo();
    bool fresh = false;
    std::string prefix = Prefix(cls.Namespace, fresh);
    std::string tag = prefix + ":" + cls.Name;
    FOut += '<';
    FOut += tag;
    FOut += " id=\"";
    FOut.PutInteger(IdOf(&aObject));
    FOut += "\" xsi:type=\"";
    FOut += tag;
    FOut += "\" xmlns:";
    FOut += prefix;
    FOut += "=\"";
    FOut.PutEscaped(cls.Namespace, true);
    FOut += "\">";
    for (const TMemberInfo& m : cls.Members) {
        if (m.Kind == TValueKind::Object) {
            Reference(m.XmlName, m.GetObject(aObject));
            continue;
        }
        const void* field = m.ConstAddress(aObject);
        if (m.Kind == TValueKind::DateTime)
            field = static_cast<const std::unique_ptr<TXSDateTime>*>(field)->get();
        Scalar(m.XmlName, m.Kind, field);
    }
    CloseTag(FOut, tag);
}

}  // namespace sorvik::soap
