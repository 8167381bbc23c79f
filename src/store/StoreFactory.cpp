// What every store shares: the choice of its kind and Purge in slices.
#include <strings.h>

#include <algorithm>

#include "store/MessageStore.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {

bool IsPgLocation(const std::string& aLocation)
{
    for (const char* prefix : {"postgresql:", "postgres:"}) {
        const std::size_t length = std::char_traits<char>::length(prefix);
        if (aLocation.size() >= length && ::strncasecmp(aLocation.c_str(), prefix, length) == 0) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<TMessageStore> MakeMessageStore(const std::string& aLocation, const std::string& aInstance,
                                                int aLeaseSeconds)
{
    if (IsPgLocation(aLocation)) {
        return std::make_unique<TPgMessageStore>(aInstance, aLeaseSeconds);
    }
    return std::make_unique<TSqliteMessageStore>();
}

void MergeHistory(std::vector<THistoryRow>& aRows, int aLimit)
{
    std::stable_sort(aRows.begin(), aRows.end(),
                     [](const THistoryRow& A, const THistoryRow& B) { return A.Time > B.Time; });
    if (aRows.size() > static_cast<std::size_t>(std::max(aLimit, 0))) {
        aRows.resize(static_cast<std::size_t>(std::max(aLimit, 0)));
    }
}

std::int64_t TMessageStore::Purge(int aKeepDays, TStoreTime aNow)
{
    std::int64_t removed = 0;
    for (;;) {
        // Each slice is a transaction of its own, so the other writers get
        // the store between two slices.
        const std::int64_t slice = PurgeSlice(aKeepDays, PurgeSliceRows, aNow);
        removed += slice;
        if (slice < PurgeSliceRows) {
            return removed;
        }
    }
}

}  // namespace sorvik
