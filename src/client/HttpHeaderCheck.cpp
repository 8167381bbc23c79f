#include "client/HttpHeaderCheck.h"

#include <microhttpd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

struct THeaderField {
    const char* Name;
    std::size_t NameSize;
    const char* Value;
    std::size_t ValueSize;
};

enum MHD_Result CollectField(void* aCls, enum MHD_ValueKind, const char* aKey, std::size_t aKeySize, const char* aValue,
                             std::size_t aValueSize)
{
    static_cast<std::vector<THeaderField>*>(aCls)->push_back({aKey, aKeySize, aValue, aValueSize});
    return MHD_YES;
}

// Whether [aFrom, aTo) is the end of a line as the library leaves it:
// blanks, then aMin to aMax zero bytes where the line feeds were.
bool IsLineEnd(const char* aFrom, const char* aTo, std::ptrdiff_t aMin, std::ptrdiff_t aMax)
{
    if (aFrom > aTo)
        return false;
    while (aFrom != aTo && (*aFrom == ' ' || *aFrom == '\t'))
        ++aFrom;
    const std::ptrdiff_t zeros = aTo - aFrom;
    return zeros >= aMin && zeros <= aMax && std::all_of(aFrom, aTo, [](char c) { return c == '\0'; });
}

// libmicrohttpd reads a header value up to its first zero byte, so a value
// holding NUL would be handed on cut there, where a proxy in front may see
// all of it (RFC 9110 lets a recipient refuse such a value). The library
// keeps the header where it arrived, from the method on, with each line
// end (LF or CR LF) overwritten by zero bytes, and knows its size: so the
// bytes between a value's end and the next name, or the header's end, are
// a line end exactly when nothing was cut. A folded value, which the
// library moves elsewhere, is refused with it. Where the request line is
// not found in place (a library that parses otherwise) nothing is told.
bool ValueCut(MHD_Connection* aConnection, const char* aMethod, const char* aVersion)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info || !aMethod || !aVersion)
        return false;
    const char* const end = aMethod + info->header_size;
    const char* at = aVersion + std::strlen(aVersion);
    if (aVersion < aMethod || at > end)
        return false;
    std::vector<THeaderField> fields;
    MHD_get_connection_values_n(aConnection, MHD_HEADER_KIND, CollectField, &fields);
    for (const THeaderField& field : fields) {
        const char* valueEnd = field.Value + field.ValueSize;
        if (field.Name < at || field.Value < field.Name + field.NameSize || valueEnd > end ||
            !IsLineEnd(at, field.Name, 1, 2))
            return true;
        at = valueEnd;
    }
    // The last line's end and the empty line's.
    return !IsLineEnd(at, end, 2, 4);
}

}  // namespace

std::string THttpHeaderCheck::HostFault(std::string_view aVersion, const THttpHeaderMap& aHeaders)
{
    const std::size_t hosts = aHeaders.count("Host");
    if (hosts > 1)
        return "More than one Host header";
    if (hosts == 0 && SameText(aVersion, "HTTP/1.1"))
        return "Missing Host header";
    return {};
}

std::string THttpHeaderCheck::ValueFault(MHD_Connection* aConnection, const char* aMethod, const char* aVersion)
{
    return ValueCut(aConnection, aMethod, aVersion) ? "Malformed header value" : std::string();
}

}  // namespace sorvik
