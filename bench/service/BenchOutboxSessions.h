// The outbox's sessions' figures (BenchOutboxSessions.cpp), for the
// service area's main.
#pragma once

#include <filesystem>

void OutboxSessionFigures(const std::filesystem::path& aDir);
