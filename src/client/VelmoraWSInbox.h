// The client's side of the message store: what it keeps of every received
// item before the gateway is told it arrived, so that no confirmed item is
// lost, and what it records of every submission.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/MessageStore.h"

namespace sorvik {

class Message;
class Request;

// Shared by the client and every queued item that came from the store, so
// an item processed after a close or a change of store file is still marked
// in the store it came from.
class TVelmoraWSInbox {
public:
    // Opens the store file; raises EStoreError naming it.
    explicit TVelmoraWSInbox(const TStoreSettings& aSettings);

    const TStoreSettings& Settings() const { return FSettings; }
    TMessageStore& Store() { return FStore; }

    // What to do with a received item once it is stored.
    struct TAdmission {
        bool Process = true;  // false: handed out before and processed, or being processed now
        std::int64_t Id = 0;  // its row, to mark it done
    };
    // Commits the item (and a report's status on its submission) before it
    // returns; the gateway may be told it arrived only after that. aAccount
    // is used when the message names none.
    TAdmission Admit(const Message& aMsg, const std::string& aAccount);
    // The item was processed: the application's handler returned.
    void Done(std::int64_t aId);
    // The item was not taken (the application cancelled it); it stays
    // unprocessed, and the gateway's next hand-out of it is processed.
    void Abandon(std::int64_t aId);
    // What was stored and not processed, oldest first, that nothing is
    // processing now; each is taken as being processed.
    std::vector<std::pair<std::int64_t, std::unique_ptr<Message>>> TakeUnprocessed();

    // A submission and the gateway's answer: refused when aCode or
    // aDescription is set.
    void RecordSubmission(const Request& aMsg, bool aAccepted, const std::string& aCode,
                          const std::string& aDescription);
    void RecordSimpleSubmission(const std::string& aMsgID, const std::string& aAccount, const std::string& aTo,
                                const std::string& aFrom, const std::string& aText, bool aAccepted,
                                const std::string& aCode, const std::string& aDescription);

    // The stored form of a received item, and back (null for a form that
    // cannot be read, such as one written by a later version).
    static std::string Serialize(const Message& aMsg);
    static std::unique_ptr<Message> Deserialize(const std::string& aText);

private:
    const TStoreSettings FSettings;
    TMessageStore FStore;
    std::mutex FPendingLock;
    std::set<std::int64_t> FPending;  // rows admitted and not yet done; guarded by FPendingLock
};

}  // namespace sorvik
