// A message sent as its parts: in order, each with a message id of its
// own, recorded as a part of the first one's; the first part that fails
// stops the rest, since the phone could not show the message whole anyway.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/VelmoraWSPort.h"

namespace sorvik {

class TVelmoraWSClient;

inline constexpr const char* STooManyParts = "The message needs %d parts, more than MaxParts (%d)";
// Which part failed, then why.
inline constexpr const char* SPartFailed = "part %d of %d: %s";

// The refusal of a message of aParts parts over aMaxParts; empty when it
// is within.
std::string TooManyPartsFault(std::size_t aParts, int aMaxParts);

// Sends aParts (MakeSubmissions, client/Submission.h) through aClient.Send,
// one after the other; a single one is sent and recorded as a whole
// message. aSent counts the parts the gateway took, so that a caller can
// tell which one raised: the error goes on as it was raised and the parts
// after it are not sent. Each part's msgID is set as its Send sets it.
void SendParts(TVelmoraWSClient& aClient, const std::vector<std::unique_ptr<Sms>>& aParts, std::size_t& aSent);

}  // namespace sorvik
