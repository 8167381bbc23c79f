// Exception classes shared by every subsystem.
#pragma once

#include <stdexcept>
#include <string>

namespace sorvik {

// The base exception type: every error of the system carries a message text.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& aMessage) : std::runtime_error(aMessage) {}
    std::string Message() const { return what(); }
};

// The silent abort: ends an operation without an error being shown or logged.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// Errors of the connection framework.
class EConnectError : public Exception {
public:
    using Exception::Exception;
};

// Text that should have been a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A stream that holds fewer bytes than were asked for.
class EReadError : public Exception {
public:
    using Exception::Exception;
};

[[noreturn]] void RaiseConnectError(const std::string& aMessage);

// The process-wide handler for errors that nobody can take any more (close
// work during destruction, callbacks from platform threads). The front ends
// set it; by default the message goes to standard error.
using TUncaughtErrorHandler = void (*)(const std::exception& E);
void SetUncaughtErrorHandler(TUncaughtErrorHandler aHandler);
void HandleUncaughtError(const std::exception& E) noexcept;
// Call from a catch block: hands the exception in flight to the handler.
void HandleCurrentException() noexcept;

}  // namespace sorvik
