// Test control of the stand-in telephony platform: make its calls fail with
// a chosen result, deliver callbacks, and look at what the line component
// asked of it. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tapi/TAPIPlatform.h"

namespace sorvik::tapistandin {

// Shuts down every usage still open (joining its thread), clears all
// failures, system texts and counters, and sets the device count back to 0.
void Reset();

// Every later lineInitialize returns aResult (0 lets it succeed again). With
// aAfterHandle the failure comes after a usage handle was issued, as a
// platform that fails late would: the handle is written and stays open.
void FailInitialize(std::int32_t aResult, bool aAfterHandle = false);
// Every later lineShutdown returns aResult and releases nothing (0 lets it
// succeed again).
void FailShutdown(std::int32_t aResult);

// The device count a successful lineInitialize reports.
void SetNumDevs(std::uint32_t aNumDevs);
// A system message text for TAPISystemMessageText; empty removes it.
void SetSystemMessageText(std::uint32_t aCode, const std::string& aText);

// Queues a callback for delivery on the usage's own thread. False when the
// usage is not open.
bool PostCallback(TLineAppHandle aLineApp, std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                  std::uint32_t aParam1 = 0, std::uint32_t aParam2 = 0, std::uint32_t aParam3 = 0);
// Waits until the usage has no queued callback and none running, or it was
// shut down. False after aTimeoutMs.
bool WaitIdle(TLineAppHandle aLineApp, std::uint32_t aTimeoutMs);

// The usages now open.
std::size_t OpenUsages();
// Calls made so far, and what the last ones were given.
unsigned InitializeCalls();
unsigned ShutdownCalls();
std::string LastAppName();
TLineAppHandle LastShutdownHandle();

}  // namespace sorvik::tapistandin
