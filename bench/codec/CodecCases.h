// The codec's measured operations and their floors, by name, shared by the
// timing driver (bench_codec) and the exact-count driver (codec-bench).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sorvik::bench {

struct TCodecCase {
    std::string Name;           // e.g. "codec.decode_response"
    std::function<void()> Run;  // one operation
};

// Builds every case; checks that each floor produces what its figure does
// (same bytes, same document) and throws if not.
std::vector<TCodecCase> MakeCodecCases();

// One part of a long text (codec.encode_send_part) and, as its floor, the
// single text of the same fields.
void AddPartCases(std::vector<TCodecCase>& aCases);

// The answer to a "receive" holding a TextSms, as the memory loop decodes it.
std::string ReceiveTextSmsAnswer();

}  // namespace sorvik::bench
