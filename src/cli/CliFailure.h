// What an error that ends a call means to sorvik-cli: its exit code and the
// text after "sorvik-cli: " on standard error.
#pragma once

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorvik::cli {

struct TCliFailure {
    int Code = 0;  // a TExitCode
    std::string Text;
};

// A failure described already, with what the call knew added: which part
// of a long message failed.
class ECliDescribed : public std::runtime_error {
public:
    explicit ECliDescribed(TCliFailure aFailure) : std::runtime_error(aFailure.Text), FFailure(std::move(aFailure)) {}
    const TCliFailure& Failure() const { return FFailure; }

private:
    TCliFailure FFailure;
};

// aError is what a call raised; aInterrupted, when set, tells a call broken
// by the user (Ctrl+C) from a transport that failed by itself.
TCliFailure DescribeFailure(const std::exception_ptr& aError, const std::atomic<bool>* aInterrupted);

}  // namespace sorvik::cli
