// The store's receiving lock: one process at a time receives into a message
// store. The set of items in flight lives in that process's memory, so a
// second receiver on the same file would hand the same items on again.
#pragma once

#include <string>

namespace sorvik {

inline constexpr const char* SStoreHeldBy = "another process (%d) is receiving into this store";
inline constexpr const char* SStoreLockFailed = "its lock file \"%s\" cannot be used (%s)";

// A lock file beside the store ("<store>.lock") holding the holder's process
// id. The lock is the system's advisory file lock, so it ends with the
// process however that ends; the file itself stays.
class TVelmoraWSReceivingLock {
public:
    TVelmoraWSReceivingLock() = default;
    ~TVelmoraWSReceivingLock();
    TVelmoraWSReceivingLock(const TVelmoraWSReceivingLock&) = delete;
    TVelmoraWSReceivingLock& operator=(const TVelmoraWSReceivingLock&) = delete;

    // Takes the lock of aStoreFile; raises EStoreError naming the store and
    // the holder's process id when another process holds it. Taking a lock
    // already held by this object does nothing.
    void Take(const std::string& aStoreFile);
    void Release();
    bool Held() const { return FFd >= 0; }

    static std::string LockFileOf(const std::string& aStoreFile) { return aStoreFile + ".lock"; }

private:
    int FFd = -1;
    std::string FStoreFile;
};

}  // namespace sorvik
