// A thin RAII layer over SQLite's C API: a connection and a prepared statement
// that close themselves, and errors raised as EStoreError naming the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/StoreError.h"
#include "store/StoreRows.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvik {

class TSqliteStmt;

// One connection. Not thread-safe by itself: its owner serialises the use of
// the connection and of every statement prepared on it.
class TSqliteDb {
public:
    // omImmutable reads a file that is promised not to change while open: no
    // lock, no -shm or -wal file; for a reader that may not make them.
    enum TOpenMode { omReadWriteCreate, omReadOnly, omImmutable };

    TSqliteDb(const std::string& aFileName, TOpenMode aMode);

    const std::string& FileName() const { return FFileName; }
    sqlite3* Handle() const { return FDb.get(); }

    // Runs SQL text that is part of the program (schema, pragmas); never values.
    void Exec(const char* aSql);
    TSqliteStmt Prepare(std::string_view aSql);
    // The number of rows the last statement changed.
    int Changes() const;
    // The rowid of the last row inserted on this connection.
    std::int64_t LastInsertId() const;
    void SetBusyTimeout(int aMilliseconds);
    bool IsReadOnly() const;
    // Whether a transaction is open (also one SQLite rolled back by itself
    // after an error is no longer).
    bool InTransaction() const;
    // Rolls the open transaction back; a failure leaves SQLite to roll back
    // when the connection closes, so there is nothing to report.
    void Rollback() noexcept;

    // Raises EStoreError for an SQLite result code, with the connection's message.
    [[noreturn]] void Fail(int aResult, const std::string& aWhat) const;

private:
    struct TCloser {
        void operator()(sqlite3* aDb) const;
    };
    std::string FFileName;
    std::unique_ptr<sqlite3, TCloser> FDb;
};

// A prepared statement: parameters are bound by position from 1, columns
// read from 0. Reset() clears the bindings so it can be used again.
class TSqliteStmt {
public:
    TSqliteStmt(TSqliteDb& aDb, sqlite3_stmt* aStmt) : FDb(&aDb), FStmt(aStmt) {}

    TSqliteStmt& Bind(int aIndex, std::int64_t aValue);
    TSqliteStmt& Bind(int aIndex, std::string_view aText);
    TSqliteStmt& BindBlob(int aIndex, std::string_view aBytes);
    TSqliteStmt& BindNull(int aIndex);

    // True while a row is available; false when done.
    bool Step();
    // Runs a statement that returns no rows.
    void Run();
    void Reset();

    int Columns() const;
    bool IsNull(int aColumn) const;
    std::int64_t Int(int aColumn) const;
    // The column's value when it is stored as a whole number, else nothing
    // (a text, a fraction, a blob, NULL).
    std::optional<std::int64_t> WholeInt(int aColumn) const;
    // Text or blob column as bytes (may hold NUL bytes).
    std::string Bytes(int aColumn) const;

private:
    struct TFinalizer {
        void operator()(sqlite3_stmt* aStmt) const;
    };
    TSqliteDb* FDb;  // not owned; outlives the statement
    std::unique_ptr<sqlite3_stmt, TFinalizer> FStmt;
};

// The statement's current row, for the mapping the stores share.
class TSqliteRow : public TRowReader {
public:
    explicit TSqliteRow(const TSqliteStmt& aStmt) : FStmt(aStmt) {}
    int Columns() const override { return FStmt.Columns(); }
    bool IsNull(int aColumn) const override { return FStmt.IsNull(aColumn); }
    std::int64_t Int(int aColumn) const override { return FStmt.Int(aColumn); }
    std::optional<std::int64_t> WholeInt(int aColumn) const override { return FStmt.WholeInt(aColumn); }
    std::string Bytes(int aColumn) const override { return FStmt.Bytes(aColumn); }

private:
    const TSqliteStmt& FStmt;
};

// Resets a statement when the scope that used it ends, however it ends.
class TStmtUse {
public:
    explicit TStmtUse(TSqliteStmt& aStmt) : FStmt(aStmt) {}
    ~TStmtUse() { FStmt.Reset(); }
    TStmtUse(const TStmtUse&) = delete;
    TStmtUse& operator=(const TStmtUse&) = delete;
    TSqliteStmt* operator->() { return &FStmt; }
    TSqliteStmt& operator*() { return FStmt; }

private:
    TSqliteStmt& FStmt;
};

// A transaction that rolls back unless committed.
class TSqliteTransaction {
public:
    // BEGIN IMMEDIATE for writers takes the write lock at once, so a
    // transaction never fails half-way on a lock upgrade.
    TSqliteTransaction(TSqliteDb& aDb, bool aWrite);
    ~TSqliteTransaction();
    TSqliteTransaction(const TSqliteTransaction&) = delete;
    TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;
    void Commit();

private:
    TSqliteDb& FDb;
    bool FOpen = true;
};

}  // namespace sorvik
