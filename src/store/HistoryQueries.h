// The history's query, composed once for both backends: for each half
// (sent, received) one statement for each of the filter's four shapes
// (with or without a number, with or without a time), made of fixed
// fragments with the placeholders of the backend's dialect. Each backend
// prepares a shape once and keeps it, so a listing neither parses nor
// plans its SQL again.
#pragma once

#include <string>

#include "store/MessageStore.h"

namespace sorvik {

class THistoryQueries {
public:
    static constexpr int kShapes = 4;

    // aPlaceholder: the mark before a parameter's number ('?' for ?1, '$'
    // for $1). aOwnColumns: what the backend selects after the shared
    // columns (empty, or ", ...").
    THistoryQueries(char aPlaceholder, const char* aOwnColumns);

    // The filter's shape, from 0 to kShapes - 1. Its statement takes, from
    // the first parameter on, the number if it has one, the time (in ms)
    // if it has one, and the limit.
    static int Shape(const THistoryFilter& aFilter);
    // Whether the filter lists the sent half, or the received one.
    static bool Wants(const THistoryFilter& aFilter, bool aSent);

    const std::string& Sql(bool aSent, int aShape) const { return FSql[aSent ? 0 : 1][aShape]; }
    // A name for the statement, the same for every backend.
    const std::string& Name(bool aSent, int aShape) const { return FNames[aSent ? 0 : 1][aShape]; }
    // Every part of the long messages the sent half's statement of that
    // shape lists, with the same parameters; for AttachParts.
    const std::string& PartsSql(int aShape) const { return FPartsSql[aShape]; }
    const std::string& PartsName(int aShape) const { return FPartsNames[aShape]; }

private:
    std::string FSql[2][kShapes];
    std::string FNames[2][kShapes];
    std::string FPartsSql[kShapes];
    std::string FPartsNames[kShapes];
};

}  // namespace sorvik
