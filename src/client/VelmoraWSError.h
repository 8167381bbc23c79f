// The client's error: a gateway answer that is not a success.
#pragma once

#include <memory>
#include <string>

#include "connect/Exceptions.h"

namespace sorvik {

class Response;

class EVelmoraWSError : public Exception {
public:
    // The plain form: a message alone.
    explicit EVelmoraWSError(const std::string& aMessage);
    // From an answer: its description is the message; the error owns it.
    EVelmoraWSError(const std::string& aOperation, std::unique_ptr<Response> aResponse);
    // From a text: the text is the message and the code of a new answer.
    EVelmoraWSError(const std::string& aOperation, const std::string& aText);

    const std::string& Operation() const { return FOperation; }
    // The gateway's answer that caused the error, or null.
    const Response* GetResponse() const { return FResponse.get(); }

private:
    std::string FOperation;
    // Shared so that the exception object stays copyable; nobody else holds it.
    std::shared_ptr<Response> FResponse;
};

// A setting of this machine that cannot be used (a malformed PUSH_PORT,
// PUSH_ALLOW missing where it is needed): no gateway has been asked, and
// Key() names the setting to fix.
class EVelmoraWSSettingsError : public EVelmoraWSError {
public:
    EVelmoraWSSettingsError(const std::string& aKey, const std::string& aMessage)
        : EVelmoraWSError(aMessage), FKey(aKey)
    {
    }
    const std::string& Key() const { return FKey; }

private:
    std::string FKey;
};

}  // namespace sorvik
