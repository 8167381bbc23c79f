// libFuzzer target: the client's response reader on any bytes. Our own
// errors are the expected outcome; anything else (a crash, a sanitizer
// report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    static const bool registered = (sorvik::RegisterVelmoraWS(), true);
    (void)registered;
    std::string_view text(reinterpret_cast<const char*>(aData), aSize);
    struct {
        const sorvik::TPortTypeInfo& port;
        const char* operation;
    } calls[] = {{sorvik::PPGwInfo(), "receive"}, {sorvik::PPGwInfo(), "ping"}, {sorvik::SimpleSmsGwInfo(), "sendSms"}};
    for (const auto& c : calls) {
        try {
            sorvik::ReadResponse(text, c.port, c.operation);
        } catch (const sorvik::ESoapError&) {
        }
    }
    return 0;
}
