// What a post hands to a URL for one received item: a JSON document with
// the fields a program gets as SORVIK_* variables (lower case, without the
// prefix; the attempt goes in no body, which stays the same on every
// retry), "event_id" among them. The event id is made from what names the
// item (its kind, account and the gateway's ids), so that every post of
// the same item, after a restart too, carries the same one: the receiver
// drops repeats by it.
#pragma once

#include <string>

namespace sorvik {
class Message;
}  // namespace sorvik

namespace sorvik::daemon {

struct TPostEvent {
    std::string EventId;
    std::string Body;  // application/json, UTF-8
};

TPostEvent MakePostEvent(const Message& aMsg);

}  // namespace sorvik::daemon
