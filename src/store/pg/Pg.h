// A thin RAII layer over libpq: a connection that prepares its statements
// once, parameters that are always bound (never spliced into SQL), results
// read in binary form, and errors raised as EStoreError naming the store.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/StoreError.h"
#include "store/StoreRows.h"

struct pg_conn;
struct pg_result;

namespace sorvik {

// The database cannot be reached, or the link to it broke: a call that may
// safely run twice can wait for it to come back.
class EStoreUnreachable : public EStoreError {
public:
    using EStoreError::EStoreError;
};

// Values for one statement, by position from $1. Every value goes in
// binary form with its type, so that bytes (NUL among them) arrive as they
// are and nothing is parsed out of them.
class TPgParams {
public:
    TPgParams& Int(std::int64_t aValue);                        // bigint
    TPgParams& Bytes(std::string_view aValue);                  // bytea
    TPgParams& Text(std::string_view aValue);                   // text: the program's own UTF-8
    TPgParams& Null();                                          // an untyped NULL
    TPgParams& Ints(const std::vector<std::int64_t>& aValues);  // bigint[]

    int Count() const { return static_cast<int>(FValues.size()); }
    const unsigned* Types() const { return FTypes.data(); }
    const char* const* Values() const { return FPointers.data(); }
    const int* Lengths() const { return FLengths.data(); }
    const int* Formats() const { return FFormats.data(); }

private:
    TPgParams& Add(unsigned aType, std::string aValue, bool aNull, int aFormat = 1);

    std::vector<unsigned> FTypes;
    std::vector<std::string> FValues;
    std::vector<const char*> FPointers;  // into FValues, set by Add
    std::vector<int> FLengths;
    std::vector<int> FFormats;
};

// A statement's result, rows read by index from 0.
class TPgResult {
public:
    explicit TPgResult(pg_result* aResult) : FResult(aResult) {}
    int Rows() const;
    int Columns() const;
    // The rows an INSERT, UPDATE or DELETE changed.
    std::int64_t Changed() const;
    bool IsNull(int aRow, int aColumn) const;
    // A bigint, integer, smallint or boolean column.
    std::int64_t Int(int aRow, int aColumn) const;
    // A bytea or text column as bytes.
    std::string Bytes(int aRow, int aColumn) const;

private:
    struct TClear {
        void operator()(pg_result* aResult) const;
    };
    std::unique_ptr<pg_result, TClear> FResult;
};

// One row of a result, for the mapping the stores share. The columns are
// typed, so every whole-number column holds a whole number.
class TPgRow : public TRowReader {
public:
    TPgRow(const TPgResult& aResult, int aRow) : FResult(aResult), FRow(aRow) {}
    int Columns() const override { return FResult.Columns(); }
    bool IsNull(int aColumn) const override { return FResult.IsNull(FRow, aColumn); }
    std::int64_t Int(int aColumn) const override { return FResult.Int(FRow, aColumn); }
    std::optional<std::int64_t> WholeInt(int aColumn) const override { return FResult.Int(FRow, aColumn); }
    std::string Bytes(int aColumn) const override { return FResult.Bytes(FRow, aColumn); }

private:
    const TPgResult& FResult;
    int FRow;
};

// A statement of the program's own: a fixed name and text.
struct TPgStatement {
    const char* Name;
    const char* Sql;
};

// One connection. Not thread-safe by itself: its owner serialises its use.
class TPgConn {
public:
    // Connects; aName is what error texts name (the location, which holds
    // no password). Raises EStoreError when the database cannot be reached.
    // Values the connection string leaves out get the program's defaults (a
    // connect timeout, the application's name); what it says wins. aSetup,
    // the program's own SQL, runs at every connect (the session's settings).
    TPgConn(const std::string& aConnInfo, const std::string& aName, const std::string& aSetup = {});

    // Whether the link is up, as far as libpq knows.
    bool Ok() const;
    // Connects again when the link went down; raises when it cannot.
    void Revive();

    // Runs SQL text that is part of the program (schema, transactions);
    // never values.
    void Exec(const char* aSql);
    // Runs a statement of the program's own, prepared on first use.
    TPgResult Run(const TPgStatement& aStatement, const TPgParams& aParams);
    // Runs SQL text the program assembled from its own fixed fragments.
    TPgResult RunText(const std::string& aSql, const TPgParams& aParams);

    const std::string& Name() const { return FName; }

private:
    struct TFinish {
        void operator()(pg_conn* aConn) const;
    };
    // Raises EStoreError with libpq's message unless aResult succeeded.
    TPgResult Check(pg_result* aResult, const char* aWhat);

    std::string FConnInfo;
    std::string FName;
    std::string FSetup;
    std::unique_ptr<pg_conn, TFinish> FConn;
    std::set<std::string> FPrepared;  // statement names prepared on this link
};

// A transaction that rolls back unless committed.
class TPgTransaction {
public:
    explicit TPgTransaction(TPgConn& aConn, const char* aBegin = "BEGIN");
    ~TPgTransaction();
    TPgTransaction(const TPgTransaction&) = delete;
    TPgTransaction& operator=(const TPgTransaction&) = delete;
    void Commit();

private:
    TPgConn& FConn;
    bool FOpen = true;
};

}  // namespace sorvik
