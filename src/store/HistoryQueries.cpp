#include "store/HistoryQueries.h"

#include "store/StoreRows.h"

namespace sorvik {

namespace {

// The history's two halves: the same query, over submissions and over
// received messages (reports are not listed).
struct THistoryHalf {
    const char* Name;
    const char* Columns;
    const char* Table;
    const char* Where;   // the condition every row meets, or none
    const char* Number;  // the other party's column
    const char* Time;    // the column the rows are ordered by
};
constexpr THistoryHalf kHalves[2] = {
    // Part 1 stands for a long message: its other parts do not count.
    {"history_sent_", SORVIK_SUBMISSION_COLUMNS, "submission", "part_index <= 1", "to_number", "submitted_at"},
    {"history_received_", SORVIK_INBOX_COLUMNS, "inbox", "kind = 0", "from_number", "received_at"},
};

}  // namespace

THistoryQueries::THistoryQueries(char aPlaceholder, const char* aOwnColumns)
{
    for (int half = 0; half < 2; ++half) {
        const THistoryHalf& h = kHalves[half];
        for (int shape = 0; shape < kShapes; ++shape) {
            // Only fixed fragments make up the SQL; the number and the time
            // are bound. With a number, (number, time) indexes give the
            // newest rows without a scan.
            std::string text = std::string("SELECT ") + h.Columns + aOwnColumns + " FROM " + h.Table;
            const char* join = " WHERE ";
            int n = 0;
            const auto add = [&](const std::string& aCondition) {
                text += join + aCondition;
                join = " AND ";
            };
            const auto parameter = [&] { return std::string(1, aPlaceholder) + std::to_string(++n); };
            if (h.Where) {
                add(h.Where);
            }
            if (shape & 1) {
                add(std::string(h.Number) + " = " + parameter());
            }
            if (shape & 2) {
                add(std::string(h.Time) + " >= " + parameter());
            }
            text += std::string(" ORDER BY ") + h.Time + " DESC, id DESC LIMIT " + parameter();
            FSql[half][shape] = std::move(text);
            FNames[half][shape] = h.Name + std::to_string(shape);
        }
    }
    // The parts of the long messages a page of the sent half lists: the
    // same selection of rows again, so the statement takes the same
    // parameters, and only the parts of those rows are read (by the
    // submission_parts index).
    const std::string ownColumns = aOwnColumns;
    for (int shape = 0; shape < kShapes; ++shape) {
        std::string heads = FSql[0][shape];
        heads.replace(0, heads.find(" FROM "), "SELECT account, msg_id");
        FPartsSql[shape] = std::string("SELECT ") + SORVIK_SUBMISSION_COLUMNS + ownColumns +
                           " FROM submission WHERE part_count > 0 AND (account, parts_of) IN (" + heads +
                           ") ORDER BY id";
        FPartsNames[shape] = "history_parts_" + std::to_string(shape);
    }
}

int THistoryQueries::Shape(const THistoryFilter& aFilter)
{
    return (aFilter.Number ? 1 : 0) | (aFilter.Since ? 2 : 0);
}

bool THistoryQueries::Wants(const THistoryFilter& aFilter, bool aSent)
{
    return aFilter.Direction != (aSent ? THistoryDirection::hdReceived : THistoryDirection::hdSent);
}

}  // namespace sorvik
