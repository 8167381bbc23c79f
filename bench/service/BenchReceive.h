// The received messages' figures of the service benchmark.
#pragma once

#include <filesystem>

namespace sorvik::bench {

void ReceiveFigures(const std::filesystem::path& aDir);

}  // namespace sorvik::bench
