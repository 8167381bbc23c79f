// The history query's figures, shared by the store's and the PostgreSQL
// store's benchmarks: submissions to a thousand numbers, and the newest
// hundred of one number.
#pragma once

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "store/MessageStore.h"

namespace sorvik::bench {

inline constexpr int kNumbers = 1000;  // distinct recipients; one submission in 1000 goes to each
inline constexpr int kQueriesPerBlock = 50;

inline std::string Number(int aIndex)
{
    return "+49170" + std::to_string(1000000 + aIndex % kNumbers);
}

// A store holding aCount submissions, one a second, to kNumbers recipients in turn.
inline void Fill(TMessageStore& aStore, int aCount)
{
    const TStoreTime start = std::chrono::system_clock::now() - std::chrono::seconds(aCount);
    constexpr int kBatch = 10000;
    std::vector<TSubmission> batch(kBatch);
    for (int i = 0; i < aCount;) {
        const int n = std::min(kBatch, aCount - i);
        for (int j = 0; j < n; ++j, ++i) {
            TSubmission& s = batch[static_cast<std::size_t>(j)];
            s.Account = "ACME-4711";
            s.From = "ACME-471177";
            s.Kind = TSubmitKind::skText;
            s.Accepted = true;
            s.MsgID = "12/15/26 14:31:13.798:" + std::to_string(100000000000000000LL + i);
            s.To = Number(i);
            s.Body = "Your appointment is confirmed for tomorrow, 10:30. Reply STOP to end.";
            s.SubmittedAt = start + std::chrono::seconds(i);
        }
        aStore.RecordSubmissions(std::span<const TSubmission>(batch.data(), static_cast<std::size_t>(n)));
    }
}

// Seconds for kQueriesPerBlock queries of the newest 100 submissions to one number each.
inline double QueryBlock(TMessageStore& aStore, int& aNext)
{
    THistoryFilter filter;
    filter.Direction = THistoryDirection::hdSent;
    filter.Limit = 100;
    std::size_t rows = 0;
    const auto start = TClock::now();
    for (int i = 0; i < kQueriesPerBlock; ++i) {
        filter.Number = Number(aNext++);
        rows += aStore.History(filter).size();
    }
    const double seconds = SecondsSince(start);
    if (rows == 0)
        std::fprintf(stderr, "no rows found\n");
    return seconds;
}

}  // namespace sorvik::bench
