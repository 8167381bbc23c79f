#include "store/sqlite/Sqlite.h"

#include <sqlite3.h>

namespace sorvik {

EStoreError::EStoreError(const std::string& aFileName, const std::string& aWhat)
    : Exception(std::string(SStoreError) + " \"" + aFileName + "\": " + aWhat), FFileName(aFileName)
{
}

void TSqliteDb::TCloser::operator()(sqlite3* aDb) const
{
    // close_v2 defers the close until the last statement is finalised, so the
    // order in which owners release their handles does not matter.
    sqlite3_close_v2(aDb);
}

TSqliteDb::TSqliteDb(const std::string& aFileName, TOpenMode aMode) : FFileName(aFileName)
{
    // SQLite counts its memory under a lock of its own that every allocation
    // of every connection takes; nothing here reads the counts. Only
    // possible before SQLite starts; later it refuses, which changes nothing.
    static const bool NoMemoryCounts = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)NoMemoryCounts;
    // The owner serialises every use of a connection, so SQLite's own
    // per-connection mutex would only add cost.
    int Flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    Flags |= aMode == omReadWriteCreate ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    std::string Name = aFileName;
    if (aMode == omImmutable) {
        // Only a URI carries the parameter; every byte that could end or
        // change the path is escaped.
        static constexpr char Hex[] = "0123456789ABCDEF";
        Name = "file:";
        for (unsigned char C : aFileName) {
            if (C <= 0x20 || C >= 0x7f || C == '%' || C == '?' || C == '#') {
                Name += '%';
                Name += Hex[C >> 4];
                Name += Hex[C & 15];
            } else {
                Name += static_cast<char>(C);
            }
        }
        Name += "?immutable=1";
        Flags |= SQLITE_OPEN_URI;
    }
    sqlite3* Db = nullptr;
    int Result = sqlite3_open_v2(Name.c_str(), &Db, Flags, nullptr);
    FDb.reset(Db);  // even a failed open returns a handle that must be closed
    if (Result != SQLITE_OK) {
        Fail(Result, SStoreCannotOpen);
    }
}

void TSqliteDb::Fail(int aResult, const std::string& aWhat) const
{
    std::string Detail = FDb ? sqlite3_errmsg(FDb.get()) : sqlite3_errstr(aResult);
    int Primary = aResult & 0xff;
    std::string What = aWhat;
    if (Primary == SQLITE_NOTADB) {
        What = SStoreNotADatabase;
    } else if (aWhat.empty() && (Primary == SQLITE_READONLY || Primary == SQLITE_PERM)) {
        What = SStoreReadOnly;
    } else if (aWhat.empty() && Primary == SQLITE_CANTOPEN) {
        What = SStoreCannotOpen;
    }
    throw EStoreError(FFileName, What.empty() ? Detail : What + " (" + Detail + ")");
}

void TSqliteDb::Exec(const char* aSql)
{
    int Result = sqlite3_exec(FDb.get(), aSql, nullptr, nullptr, nullptr);
    if (Result != SQLITE_OK) {
        Fail(Result, "");
    }
}

TSqliteStmt TSqliteDb::Prepare(std::string_view aSql)
{
    sqlite3_stmt* Stmt = nullptr;
    int Result = sqlite3_prepare_v3(FDb.get(), aSql.data(), static_cast<int>(aSql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &Stmt, nullptr);
    TSqliteStmt Owned(*this, Stmt);
    if (Result != SQLITE_OK) {
        Fail(Result, "");
    }
    return Owned;
}

int TSqliteDb::Changes() const
{
    return sqlite3_changes(FDb.get());
}

std::int64_t TSqliteDb::LastInsertId() const
{
    return sqlite3_last_insert_rowid(FDb.get());
}

void TSqliteDb::SetBusyTimeout(int aMilliseconds)
{
    sqlite3_busy_timeout(FDb.get(), aMilliseconds);
}

bool TSqliteDb::IsReadOnly() const
{
    return sqlite3_db_readonly(FDb.get(), "main") == 1;
}

void TSqliteStmt::TFinalizer::operator()(sqlite3_stmt* aStmt) const
{
    sqlite3_finalize(aStmt);
}

TSqliteStmt& TSqliteStmt::Bind(int aIndex, std::int64_t aValue)
{
    int Result = sqlite3_bind_int64(FStmt.get(), aIndex, aValue);
    if (Result != SQLITE_OK) {
        FDb->Fail(Result, "");
    }
    return *this;
}

TSqliteStmt& TSqliteStmt::Bind(int aIndex, std::string_view aText)
{
    // SQLITE_TRANSIENT: SQLite takes its own copy, so the caller's buffer may go.
    int Result = sqlite3_bind_text64(FStmt.get(), aIndex, aText.data(), aText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (Result != SQLITE_OK) {
        FDb->Fail(Result, "");
    }
    return *this;
}

TSqliteStmt& TSqliteStmt::BindBlob(int aIndex, std::string_view aBytes)
{
    // A zero-length blob is bound as an empty blob, never as NULL.
    int Result =
        sqlite3_bind_blob64(FStmt.get(), aIndex, aBytes.empty() ? "" : aBytes.data(), aBytes.size(), SQLITE_TRANSIENT);
    if (Result != SQLITE_OK) {
        FDb->Fail(Result, "");
    }
    return *this;
}

TSqliteStmt& TSqliteStmt::BindNull(int aIndex)
{
    int Result = sqlite3_bind_null(FStmt.get(), aIndex);
    if (Result != SQLITE_OK) {
        FDb->Fail(Result, "");
    }
    return *this;
}

bool TSqliteStmt::Step()
{
    int Result = sqlite3_step(FStmt.get());
    if (Result == SQLITE_ROW) {
        return true;
    }
    if (Result == SQLITE_DONE) {
        return false;
    }
    FDb->Fail(Result, "");
}

void TSqliteStmt::Run()
{
    while (Step()) {
    }
}

void TSqliteStmt::Reset()
{
    sqlite3_reset(FStmt.get());
    sqlite3_clear_bindings(FStmt.get());
}

bool TSqliteStmt::IsNull(int aColumn) const
{
    return sqlite3_column_type(FStmt.get(), aColumn) == SQLITE_NULL;
}

std::int64_t TSqliteStmt::Int(int aColumn) const
{
    return sqlite3_column_int64(FStmt.get(), aColumn);
}

std::optional<std::int64_t> TSqliteStmt::WholeInt(int aColumn) const
{
    if (sqlite3_column_type(FStmt.get(), aColumn) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    return sqlite3_column_int64(FStmt.get(), aColumn);
}

std::string TSqliteStmt::Bytes(int aColumn) const
{
    // Ask for the blob first, then its size: that order keeps the pointer valid.
    const void* Data = sqlite3_column_blob(FStmt.get(), aColumn);
    int Size = sqlite3_column_bytes(FStmt.get(), aColumn);
    if (Data == nullptr || Size <= 0) {
        return {};
    }
    return std::string(static_cast<const char*>(Data), static_cast<std::size_t>(Size));
}

TSqliteTransaction::TSqliteTransaction(TSqliteDb& aDb, bool aWrite) : FDb(aDb)
{
    FDb.Exec(aWrite ? "BEGIN IMMEDIATE" : "BEGIN");
}

bool TSqliteDb::InTransaction() const
{
    return sqlite3_get_autocommit(FDb.get()) == 0;
}

void TSqliteDb::Rollback() noexcept
{
    sqlite3_exec(FDb.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

TSqliteTransaction::~TSqliteTransaction()
{
    if (FOpen) {
        FDb.Rollback();
    }
}

void TSqliteTransaction::Commit()
{
    FDb.Exec("COMMIT");
    FOpen = false;
}

}  // namespace sorvik
