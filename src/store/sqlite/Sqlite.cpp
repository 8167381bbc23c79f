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
    static const bool noMemoryCounts = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)noMemoryCounts;
    // The owner serialises every use of a connection, so SQLite's own
    // per-connection mutex would only add cost.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= aMode == omReadWriteCreate ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    std::string name = aFileName;
    if (aMode == omImmutable) {
        // Only a URI carries the parameter; every byte that could end or
        // change the path is escaped.
        static constexpr char hex[] = "0123456789ABCDEF";
        name = "file:";
        for (unsigned char c : aFileName) {
            if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
                name += '%';
                name += hex[c >> 4];
                name += hex[c & 15];
            } else {
                name += static_cast<char>(c);
            }
        }
        name += "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    FDb.reset(db);  // even a failed open returns a handle that must be closed
    if (result != SQLITE_OK) {
        Fail(result, SStoreCannotOpen);
    }
}

void TSqliteDb::Fail(int aResult, const std::string& aWhat) const
{
    std::string detail = FDb ? sqlite3_errmsg(FDb.get()) : sqlite3_errstr(aResult);
    int primary = aResult & 0xff;
    std::string what = aWhat;
    if (primary == SQLITE_NOTADB) {
        what = SStoreNotADatabase;
    } else if (aWhat.empty() && (primary == SQLITE_READONLY || primary == SQLITE_PERM)) {
        what = SStoreReadOnly;
    } else if (aWhat.empty() && primary == SQLITE_CANTOPEN) {
        what = SStoreCannotOpen;
    }
    throw EStoreError(FFileName, what.empty() ? detail : what + " (" + detail + ")");
}

void TSqliteDb::Exec(const char* aSql)
{
    int result = sqlite3_exec(FDb.get(), aSql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        Fail(result, "");
    }
}

TSqliteStmt TSqliteDb::Prepare(std::string_view aSql)
{
    sqlite3_stmt* stmt = nullptr;
    int result = sqlite3_prepare_v3(FDb.get(), aSql.data(), static_cast<int>(aSql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
    TSqliteStmt owned(*this, stmt);
    if (result != SQLITE_OK) {
        Fail(result, "");
    }
    return owned;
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
    int result = sqlite3_bind_int64(FStmt.get(), aIndex, aValue);
    if (result != SQLITE_OK) {
        FDb->Fail(result, "");
    }
    return *this;
}

TSqliteStmt& TSqliteStmt::Bind(int aIndex, std::string_view aText)
{
    // SQLITE_TRANSIENT: SQLite takes its own copy, so the caller's buffer may go.
    int result = sqlite3_bind_text64(FStmt.get(), aIndex, aText.data(), aText.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (result != SQLITE_OK) {
        FDb->Fail(result, "");
    }
    return *this;
}

TSqliteStmt& TSqliteStmt::BindBlob(int aIndex, std::string_view aBytes)
{
    // A zero-length blob is bound as an empty blob, never as NULL.
    int result =
        sqlite3_bind_blob64(FStmt.get(), aIndex, aBytes.empty() ? "" : aBytes.data(), aBytes.size(), SQLITE_TRANSIENT);
    if (result != SQLITE_OK) {
        FDb->Fail(result, "");
    }
    return *this;
}

TSqliteStmt& TSqliteStmt::BindNull(int aIndex)
{
    int result = sqlite3_bind_null(FStmt.get(), aIndex);
    if (result != SQLITE_OK) {
        FDb->Fail(result, "");
    }
    return *this;
}

bool TSqliteStmt::Step()
{
    int result = sqlite3_step(FStmt.get());
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    FDb->Fail(result, "");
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

int TSqliteStmt::Columns() const
{
    return sqlite3_column_count(FStmt.get());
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
    const void* data = sqlite3_column_blob(FStmt.get(), aColumn);
    int size = sqlite3_column_bytes(FStmt.get(), aColumn);
    if (data == nullptr || size <= 0) {
        return {};
    }
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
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
