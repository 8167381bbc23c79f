/*
 * Merges the rows of concurrent callers into one commit and hands each caller its own ids back;
 * TGroupCommit decides who shares a group and which thread runs it.
 */
#include "store/EnqueueGroup.h"

namespace sorvik {

namespace {

struct TEnqueueing : TGroupCommit::TMember {
    const std::vector<TOutboxMessage>* Rows = nullptr;
    std::vector<std::int64_t> Ids;
};

}  // namespace

std::vector<std::int64_t> TEnqueueGroup::Enqueue(const std::vector<TOutboxMessage>& aMessages, const TCommit& aCommit)
{
    if (aMessages.empty()) {
        return {};
    }
    TEnqueueing mine;
    mine.Rows = &aMessages;
    FGroup.Join(mine, [&aCommit](const std::vector<TGroupCommit::TMember*>& aGroup) {
        if (aGroup.size() == 1) {
            // A lone caller's rows go to aCommit directly, without a copy.
            auto& only = static_cast<TEnqueueing&>(*aGroup[0]);
            only.Ids = aCommit(*only.Rows);
            return;
        }
        std::vector<TOutboxMessage> rows;
        for (const TGroupCommit::TMember* member : aGroup) {
            const auto& each = static_cast<const TEnqueueing&>(*member);
            rows.insert(rows.end(), each.Rows->begin(), each.Rows->end());
        }
        const std::vector<std::int64_t> ids = aCommit(rows);
        // The ids come in the order the rows were appended, so each member takes the next slice:
        // with members of 2 and 3 rows, ids 0-1 and 2-4 by position.
        auto next = ids.begin();
        for (TGroupCommit::TMember* member : aGroup) {
            auto& each = static_cast<TEnqueueing&>(*member);
            each.Ids.assign(next, next + static_cast<std::ptrdiff_t>(each.Rows->size()));
            next += static_cast<std::ptrdiff_t>(each.Rows->size());
        }
    });
    return std::move(mine.Ids);
}

}  // namespace sorvik
