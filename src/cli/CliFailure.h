// What an error that ends a call means to sorvik-cli: its exit code and the
// text after "sorvik-cli: " on standard error.
#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace sorvik::cli {

struct TCliFailure {
    int Code = 0;  // a TExitCode
    std::string Text;
};

// aError is what a call raised; aInterrupted, when set, tells a call broken
// by the user (Ctrl+C) from a transport that failed by itself.
TCliFailure DescribeFailure(const std::exception_ptr& aError, const std::atomic<bool>* aInterrupted);

}  // namespace sorvik::cli
