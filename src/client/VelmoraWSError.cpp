/*
 * Lets a failed gateway call carry its operation and answer in the exception, so a catcher can
 * read the code as well as the text.
 */
#include "client/VelmoraWSError.h"

#include "service/VelmoraWSPort.h"

namespace sorvik {

EVelmoraWSError::EVelmoraWSError(const std::string& aMessage) : Exception(aMessage) {}

namespace {
std::string DescriptionOf(const std::unique_ptr<Response>& aResponse)
{
    return aResponse ? aResponse->description : std::string();
}
std::unique_ptr<Response> ResponseWithCode(const std::string& aCode)
{
    auto response = std::make_unique<Response>();
    response->code = aCode;
    return response;
}
}  // namespace

// The base is built before FResponse takes the answer, so the description is read before the move;
// null gives an empty text.
EVelmoraWSError::EVelmoraWSError(const std::string& aOperation, std::unique_ptr<Response> aResponse)
    : Exception(DescriptionOf(aResponse)), FOperation(aOperation), FResponse(std::move(aResponse))
{
}

// The text doubles as the code of a made response, so RefusalOf reports it as a code.
EVelmoraWSError::EVelmoraWSError(const std::string& aOperation, const std::string& aText)
    : Exception(aText), FOperation(aOperation), FResponse(ResponseWithCode(aText))
{
}

}  // namespace sorvik
