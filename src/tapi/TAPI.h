// Telephony results as errors: successful results pass through, failures
// become ETAPIError with a readable text.
#pragma once

#include <cstdint>
#include <string>

#include "connect/Exceptions.h"

namespace sorvik {

class ETAPIError : public Exception {
public:
    using Exception::Exception;
};

// The number under which the operating system may hold a text for a negative
// result: the low 16 bits above 0xFFFF0000, 0xF000 onwards for phone errors,
// 0xE000 onwards for line errors.
std::uint32_t TAPIResultToErrorCode(std::int32_t aResult);

// "TAPI error: LINEERR_<name>" for a line error that has a name; empty for
// every other value.
std::string TAPIErrorText(std::int32_t aResult);

// Returns aResult when it is 0 or positive (request identifiers are
// positive); raises ETAPIError for a negative one.
std::int32_t TAPICheck(std::int32_t aResult);

}  // namespace sorvik
