// The telephony platform layer. This platform has no telephony API, so this
// is a stand-in of our own with the contract the line component relies on:
// lineInitialize hands out a usage handle and a device count, lineShutdown
// releases it, and callbacks arrive on a thread of the platform's own. The
// operating system has no message texts for telephony results here.
#pragma once

#include <cstdint>
#include <string>

namespace sorvik {

// A usage handle; 0 is never a valid one.
using TLineAppHandle = std::uint32_t;

// The line callback: device handle, message, callback instance and three
// message parameters, in the platform's order. Called on a platform thread.
using TLineCallbackProc = void (*)(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                                   std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3);

// Result ranges: line errors start at 0x80000000, phone errors at 0x90000000.
inline constexpr std::uint32_t TAPI_LINE_ERROR_BASE = 0x80000000u;
inline constexpr std::uint32_t TAPI_PHONE_ERROR_BASE = 0x90000000u;
// The few line errors the stand-in itself returns.
inline constexpr std::int32_t TAPI_ERR_INVALAPPHANDLE = static_cast<std::int32_t>(0x80000014u);
inline constexpr std::int32_t TAPI_ERR_INVALPOINTER = static_cast<std::int32_t>(0x80000035u);

// Registers the application. On success writes a new usage handle and the
// number of line devices and returns 0; on failure returns a negative result
// and leaves both untouched. aInstance is the program's module handle, which
// the stand-in does not need.
std::int32_t lineInitialize(TLineAppHandle* aLineApp, void* aInstance, TLineCallbackProc aCallback,
                            const char* aAppName, std::uint32_t* aNumDevs);

// Releases a usage handle. When it returns, no callback for that handle runs
// any more or will run, except the one that called it.
std::int32_t lineShutdown(TLineAppHandle aLineApp);

// The operating system's text for a message number; empty when it has none,
// which on this platform is always unless a test supplied one.
std::string TAPISystemMessageText(std::uint32_t aCode);

}  // namespace sorvik
