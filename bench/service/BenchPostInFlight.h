// The figure of posts several at once (BenchPostInFlight.cpp), for the
// service area's main.
#pragma once

#include <filesystem>

namespace sorvik::bench {

void PostInFlightFigures(const std::filesystem::path& aDir);

}  // namespace sorvik::bench
