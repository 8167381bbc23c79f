// The error of the message store and its user-visible texts.
#pragma once

#include <string>

#include "connect/Exceptions.h"

namespace sorvik {

// Every text names the store's file: "Message store "<file>": <what>".
class EStoreError : public Exception {
public:
    EStoreError(const std::string& aFileName, const std::string& aWhat);
    // The reference points into the exception object, so copy the name if it must outlive the
    // catch handler.
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// Leads the message; the texts below follow the file name and a colon, which is why they start in
// lower case and end without a full stop.
inline constexpr const char* SStoreError = "Message store";
inline constexpr const char* SStoreCannotOpen = "cannot open the file";
inline constexpr const char* SStoreNotADatabase = "the file is not a message store";
inline constexpr const char* SStoreReadOnly = "the file cannot be written";
// With SchemaVersion at 2, a file marked 3 is refused with this text by either open and left
// unchanged.
inline constexpr const char* SStoreNewerSchema = "the file was written by a newer version of the program";
// The history reader relies on this mode to see the last commit without waiting for the writer.
inline constexpr const char* SStoreNoWal = "the file cannot be kept in write-ahead log mode";
inline constexpr const char* SStoreClosed = "the store is not open";
// Meant for opening read-only, which never migrates; an ordinary Open upgrades the file itself,
// hence the advice to connect once.
inline constexpr const char* SStoreOlderSchema =
    "the file was written by an older version of the program; connect once to bring it up to date";
inline constexpr const char* SStoreNotRegular = "the file is not a regular file";
inline constexpr const char* SStoreOpenForReading = "the store is open for reading only";
// Opening read-only never creates a file, so a missing one is an error there, while Open would
// create it.
inline constexpr const char* SStoreNoFile = "the file does not exist";
// Row ids are signed 64-bit, so nothing follows 9223372036854775807.
inline constexpr const char* SStoreNoIdLeft = "the inbox holds the largest row id there is: no later one is left";
inline constexpr const char* SStoreNoOutboxIdLeft =
    "the outbox holds the largest row id there is: no later one is left";
// A store in a PostgreSQL database; the location is its connection string.
inline constexpr const char* SStoreNoDatabase = "the database cannot be reached";
inline constexpr const char* SStoreStatementFailed = "the database refused a statement";
inline constexpr const char* SStoreBadLocation = "the connection string cannot be read";
inline constexpr const char* SStorePasswordGiven =
    "the connection string holds a password; keep it in ~/.pgpass (or the file PGPASSFILE names) instead";
inline constexpr const char* SStoreNoStoreInDatabase = "the database holds no message store yet";
inline constexpr const char* SStoreDbNewerSchema = "the database was written by a newer version of the program";
// Adjacent literals join with nothing between them, so the space closing the first piece must
// stay.
inline constexpr const char* SStoreOutboxTakenOver =
    "the outbox row was taken over by another instance after this one's claim on it ran out; its answer is not "
    "recorded here";
inline constexpr const char* SStoreInboxTakenOver =
    "the received item was taken over by another instance after this one's claim on it ran out; not marked here";
inline constexpr const char* SStoreDbOlderSchema =
    "the database was written by an older version of the program; connect once to bring it up to date";

}  // namespace sorvik
