// Where the message store lives and how it writes, as the settings file
// says: shared by the window and the command line.
#pragma once

#include <string>

#include "app/IniFile.h"
#include "connect/Exceptions.h"
#include "store/MessageStore.h"

namespace sorvik {

class EStoreSettingsError : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* SStoreSyncInvalid = "StoreSync=%s is neither \"normal\" nor \"full\"";

// Reads "StoreFile", "StoreSync" and "StoreKeepDays" of section
// "VM_WS-Client". The file is, by default, the settings file's own name
// with ".db" in place of its extension; a relative name is taken from the
// settings file's folder; "NUL" (any case) gives no file name, no store.
// An unknown StoreSync raises EStoreSettingsError: a typing error must not
// silently weaken what survives a power cut.
TStoreSettings ReadStoreSettings(TIniFile& aIni);

// Makes the store's folder when it is the program's own settings folder,
// which exists only once something was written there; any other folder is
// the user's to make. Raises EIniFileError naming the store file.
void PrepareStoreFolder(const TStoreSettings& aSettings);

}  // namespace sorvik
