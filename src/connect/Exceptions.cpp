/*
 * Errors with no caller left end here: HandleCurrentException sorts the exception in flight and
 * HandleUncaughtError passes it to one process-wide handler, kept in an atomic so that threads may
 * report while another replaces it.
 */
#include "connect/Exceptions.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace sorvik {

namespace {
void DefaultUncaughtErrorHandler(const std::exception& E)
{
    std::fprintf(stderr, "%s\n", E.what());
}
std::atomic<TUncaughtErrorHandler> gUncaughtErrorHandler{&DefaultUncaughtErrorHandler};
}  // namespace

void RaiseConnectError(const std::string& aMessage)
{
    throw EConnectError(aMessage);
}

void SetUncaughtErrorHandler(TUncaughtErrorHandler aHandler)
{
    // Null restores the default, so a report never loads a null pointer.
    gUncaughtErrorHandler.store(aHandler ? aHandler : &DefaultUncaughtErrorHandler);
}

void HandleUncaughtError(const std::exception& E) noexcept
{
    try {
        gUncaughtErrorHandler.load()(E);
    } catch (...) {
        // A failing handler has nowhere left to report to.
    }
}

void HandleCurrentException() noexcept
{
    try {
        // Rethrown to be sorted by type, EAbort before its base class; with no exception in flight
        // this calls std::terminate.
        throw;
    } catch (const EAbort&) {
        // the silent abort is never reported
    } catch (const std::exception& E) {
        HandleUncaughtError(E);
    } catch (...) {
        HandleUncaughtError(Exception("Unknown error"));
    }
}

}  // namespace sorvik
