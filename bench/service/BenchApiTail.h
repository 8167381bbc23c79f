// The tail and the rate of POST /messages (BenchApiTail.cpp).
#pragma once

#include <filesystem>

namespace sorvik::bench {

void ApiTail(const std::filesystem::path& aDir);

}  // namespace sorvik::bench
