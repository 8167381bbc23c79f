// Where the message store lives and how it writes, as the settings file
// says: shared by the window and the command line.
#pragma once

#include <string>

#include "connect/Exceptions.h"
#include "settings/IniFile.h"
#include "store/MessageStore.h"

namespace sorvik {

class EStoreSettingsError : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* SStoreSyncInvalid = "StoreSync=%s is neither \"normal\" nor \"full\"";
inline constexpr const char* SStoreKeepDaysInvalid =
    "StoreKeepDays=%s is not a whole number of days from 0 (keep all) to %s";
inline constexpr const char* SStoreLeaseInvalid = "StoreLeaseSeconds=%s is not a whole number of seconds from 1 to %s";
inline constexpr const char* SPartsTimeoutInvalid =
    "PartsTimeout=%s is not a whole number of seconds from 0 (wait for ever) to %s";
inline constexpr const char* SStoreInstanceInvalid =
    "StoreInstance=%s is not a name of 1 to %s letters, digits, dots, dashes and underscores";
inline constexpr const char* SStoreNoFolder =
    "there is no folder for the message store of \"%s\" (no home folder is known); set StoreFile";
inline constexpr const char* SStoreFolderError = "cannot make its folder \"%s\" (%s)";
// Neither names any part of the connection string.
inline constexpr const char* SStoreSecretGiven =
    "StoreFile: the connection string holds a password or another secret, not shown here; keep a password in "
    "~/.pgpass (or the file PGPASSFILE names) instead";
inline constexpr const char* SStoreLocationUnreadable =
    "StoreFile: the connection string cannot be read (not shown here, as it may hold a secret); libpq takes "
    "postgresql://[user@]host[:port]/database[?key=value&...]";

// Reads "StoreFile", "StoreSync" and "StoreKeepDays" of section
// "VM_WS-Client". Without StoreFile, DefaultStoreFile says where; a
// relative name is taken from the settings file's folder; "NUL" (any case)
// gives no file name, no store. A StoreFile beginning "postgresql:" or
// "postgres:" is a database's connection string, kept as it is; one that
// holds a password or another secret in any form (a URI's key in any case,
// its user part, libpq's keywords), and one libpq cannot read, raise
// EStoreSettingsError naming no part of it; so does a file name that holds
// such a key. "PartsTimeout" says how long the parts of an incomplete
// received message wait (0: for ever; not a whole number from 0 to
// PartsTimeoutMax raises EStoreSettingsError). "StoreLeaseSeconds" and
// "StoreInstance" are read for such a store. An unknown StoreSync, or a StoreKeepDays
// that is not a whole decimal number from 0 to StoreKeepDaysMax, raises
// EStoreSettingsError: a typing error must neither weaken what survives a
// power cut nor purge history.
TStoreSettings ReadStoreSettings(TIniFile& aIni);

// The programs' own data folder: "velmora-sorvik" in $XDG_DATA_HOME, or in
// ~/.local/share when that is unset or not absolute, the home folder being
// $HOME or, when that is unset or not absolute, the user's entry in the
// password database. Empty when no home folder is known. Nothing is created.
std::string StoreDataFolder();

// The store of the settings file aSettingsFile (absolute) when StoreFile
// does not name one: "<its name>.db" beside it when that exists already (the
// old default); otherwise, for a settings file in the user's settings
// folder or in a folder under /usr (an installed program's), the file of
// that name in StoreDataFolder(); for any other (a portable copy, a file
// the user named), beside it, so that two settings files of one name in two
// folders never share a store. Never under /usr: raises EStoreSettingsError
// when there is no data folder either.
std::string DefaultStoreFile(const std::string& aSettingsFile);

// Makes the store's folder when it is the program's own settings or data
// folder, which exist only once something was written there; any other
// folder is the user's to make. Raises EStoreError naming the store file.
void PrepareStoreFolder(const TStoreSettings& aSettings);

}  // namespace sorvik
