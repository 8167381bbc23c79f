// libFuzzer target: the push listener's handling of one request (method,
// path, SOAPAction, peer and body), the routing and the delivery included.
#include <cstddef>
#include <cstdint>

#include "PushListenerInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    // One client for the whole run: its queue thread releases what is delivered.
    static sorvik::TVelmoraWSClient client;
    sorvik::fuzz::HandlePushListenerInput(client, std::string_view(reinterpret_cast<const char*>(aData), aSize));
    return 0;
}
