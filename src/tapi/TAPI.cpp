/*
 * Turns negative telephony results into exceptions with a readable text. TAPICheck maps the result
 * to a system code and asks the platform for its text, then tries the table of line errors, and
 * last prints the mapped code. Nothing is kept between calls.
 */
#include "tapi/TAPI.h"

#include "connect/TextHelpers.h"
#include "tapi/TAPIConsts.h"
#include "tapi/TAPIPlatform.h"

namespace sorvik {

std::uint32_t TAPIResultToErrorCode(std::int32_t aResult)
{
    const auto value = static_cast<std::uint32_t>(aResult);
    // 0xFFFF0005 gives 5, while 0x80000005 fails both tests and gives 0xE005.
    if (value > 0xFFFF0000u)
        return value & 0xFFFFu;
    if (value & 0x10000000u)
        return value - TAPI_PHONE_ERROR_BASE + 0xF000u;
    return value - TAPI_LINE_ERROR_BASE + 0xE000u;
}

std::string TAPIErrorText(std::int32_t aResult)
{
    const auto value = static_cast<std::uint32_t>(aResult);
    // Without the upper bound, 0x80000101 would be cut to 0x01 and get another error's text.
    if (value <= TAPI_LINE_ERROR_BASE || value > TAPI_LINE_ERROR_BASE + 0xFFu)
        return {};
    const auto code = static_cast<std::uint8_t>(value - TAPI_LINE_ERROR_BASE);
    for (const auto& row : STAPILineErrorTexts)
        if (row.Code == code)
            return row.Text;
    return {};
}

std::int32_t TAPICheck(std::int32_t aResult)
{
    if (aResult >= 0)
        return aResult;
    const std::uint32_t mapped = TAPIResultToErrorCode(aResult);
    std::string text = TAPISystemMessageText(mapped);
    if (text.empty())
        text = TAPIErrorText(aResult);
    // 0x80000004 has no row, so without a system text it reads "TAPI error: E004".
    if (text.empty())
        text = FormatText(STAPIError, {mapped});
    throw ETAPIError(text);
}

}  // namespace sorvik
