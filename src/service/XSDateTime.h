// An XML Schema dateTime value as it travels on the wire: the fields as
// written, the fraction of a second and an optional zone offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik {

class TXSDateTime {
public:
    TXSDateTime() = default;

    // Raises ESoapError with "'%s' is not a valid date and time" when the text
    // is not of the form [-]YYYY-MM-DDThh:mm:ss[.f+][Z|(+|-)hh:mm].
    static TXSDateTime Parse(std::string_view aText);
    // The current time in UTC, to the millisecond.
    static TXSDateTime NowUTC();

    // The canonical form: YYYY-MM-DDThh:mm:ss[.fff][Z|+hh:mm].
    std::string AsXSString() const;

    bool operator==(const TXSDateTime&) const = default;

    std::int32_t Year = 1;
    std::int32_t Month = 1;
    std::int32_t Day = 1;
    std::int32_t Hour = 0;
    std::int32_t Minute = 0;
    std::int32_t Second = 0;
    std::int32_t Millisecond = 0;
    // Offset from UTC in minutes; empty when the text named no zone.
    std::optional<std::int32_t> ZoneMinutes;
};

}  // namespace sorvik
