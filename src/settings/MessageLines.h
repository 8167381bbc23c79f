// The one-line descriptions of received messages and delivery reports that
// the general log shows, shared by the window and the command line. Every
// text in them that came from outside is PrintableText: one item, one line.
#pragma once

#include <string>

#include "connect/ConnectHelpers.h"

namespace sorvik {

class Message;
class Response;
class Sms;

inline constexpr const char* SStatusLine = "Status: \"%s\" Id:\"%s\" \"%s\"";
inline constexpr const char* SReceivedLine =
    "Received: Id:\"%s\" OA:\"%s\" DA:\"%s\" DCS:$%.2x PID:$%.2x UDHI:%d Stamp:\"%s\" \"%s\"";
// After the line of a long message that went on without some of its parts:
// the parts that arrived, of how many.
inline constexpr const char* SIncompleteParts = " (incomplete: parts %s of %d)";
inline constexpr const char* SDeliveredSms = "SMS: From: %s To: %s";
inline constexpr const char* SDeliveredMms = "MMS: From: %s To: %s";
inline constexpr const char* SDeliveredPrefix = "Delivered: ";

// "Status: ..." for a delivery report.
std::string StatusLine(const Response& aResponse);
// "Received: ..." for a message, stamped with aStamp in the user's short
// date format and the time; the body of a binary message in hexadecimal.
// A long message joined from its parts shows whole, on one line, and says
// which parts arrived when some did not (SIncompleteParts).
std::string ReceivedLine(const Sms& aSms, TDateTime aStamp);
// What a program without a window prints of a received item: the window's
// lines, and a report of any other status with its type.
std::string DescribeReceived(const Message& aMsg);
// "Delivered: ..." for what a manual receive returned; empty for anything
// that is neither an SMS nor an MMS.
std::string DeliveredLine(const Message& aMsg);

}  // namespace sorvik
