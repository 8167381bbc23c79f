// libFuzzer target: the push side's RPC request reader, and the document
// style request reader of the simulator, on any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    static const bool registered = (sorvik::RegisterVelmoraWS(), true);
    (void)registered;
    std::string_view text(reinterpret_cast<const char*>(aData), aSize);
    try {
        sorvik::ReadRequest(text, std::nullopt, "/soap/PushPPGw");
    } catch (const sorvik::ESoapError&) {
    }
    try {
        sorvik::ReadDocumentRequest(text, sorvik::PPGwInfo());
    } catch (const sorvik::ESoapError&) {
    }
    return 0;
}
