#include "store/pg/Pg.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

namespace sorvik {

namespace {

// Type ids of the server's built-in types; fixed since its first versions.
constexpr unsigned kBytea = 17;
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;
constexpr unsigned kInt8Array = 1016;
constexpr int kBinary = 1;

// libpq's messages end with a line break; an error text is one line.
std::string Trimmed(const char* aText)
{
    std::string text = aText ? aText : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

TPgParams& TPgParams::Add(unsigned aType, std::string aValue, bool aNull, int aFormat)
{
    FTypes.push_back(aType);
    FValues.push_back(std::move(aValue));
    FLengths.push_back(static_cast<int>(FValues.back().size()));
    FFormats.push_back(aFormat);
    // The strings may have moved as the vector grew: point anew.
    FPointers.clear();
    for (std::size_t i = 0; i < FValues.size(); ++i) {
        FPointers.push_back(FLengths[i] < 0 ? nullptr : FValues[i].data());
    }
    if (aNull) {
        FLengths.back() = -1;
        FPointers.back() = nullptr;
    }
    return *this;
}

TPgParams& TPgParams::Int(std::int64_t aValue)
{
    std::string be(8, '\0');
    auto u = static_cast<std::uint64_t>(aValue);
    for (int i = 7; i >= 0; --i) {
        be[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
        u >>= 8;
    }
    return Add(kInt8, std::move(be), false);
}

TPgParams& TPgParams::Bytes(std::string_view aValue)
{
    return Add(kBytea, std::string(aValue), false);
}

TPgParams& TPgParams::Text(std::string_view aValue)
{
    return Add(kText, std::string(aValue), false);
}

TPgParams& TPgParams::Null()
{
    return Add(0, std::string(), true);
}

TPgParams& TPgParams::Ints(const std::vector<std::int64_t>& aValues)
{
    // In text form: the program's own numbers, and far simpler than the
    // binary array layout.
    std::string text = "{";
    for (std::size_t i = 0; i < aValues.size(); ++i) {
        text += (i ? "," : "") + std::to_string(aValues[i]);
    }
    text += "}";
    return Add(kInt8Array, std::move(text), false, 0);
}

void TPgResult::TClear::operator()(pg_result* aResult) const
{
    PQclear(aResult);
}

int TPgResult::Rows() const
{
    return PQntuples(FResult.get());
}

int TPgResult::Columns() const
{
    return PQnfields(FResult.get());
}

std::int64_t TPgResult::Changed() const
{
    const char* text = PQcmdTuples(FResult.get());
    return text && *text ? std::atoll(text) : 0;
}

bool TPgResult::IsNull(int aRow, int aColumn) const
{
    return PQgetisnull(FResult.get(), aRow, aColumn) != 0;
}

std::int64_t TPgResult::Int(int aRow, int aColumn) const
{
    if (IsNull(aRow, aColumn)) {
        return 0;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(PQgetvalue(FResult.get(), aRow, aColumn));
    const int length = PQgetlength(FResult.get(), aRow, aColumn);
    std::uint64_t u = 0;
    for (int i = 0; i < length; ++i) {
        u = (u << 8) | data[i];
    }
    // Sign-extend the narrower integers.
    if (length > 1 && length < 8 && (data[0] & 0x80) != 0) {
        u |= ~std::uint64_t{0} << (8 * length);
    }
    return static_cast<std::int64_t>(u);
}

std::string TPgResult::Bytes(int aRow, int aColumn) const
{
    if (IsNull(aRow, aColumn)) {
        return {};
    }
    return std::string(PQgetvalue(FResult.get(), aRow, aColumn),
                       static_cast<std::size_t>(PQgetlength(FResult.get(), aRow, aColumn)));
}

void TPgConn::TFinish::operator()(pg_conn* aConn) const
{
    PQfinish(aConn);
}

TPgConn::TPgConn(const std::string& aConnInfo, const std::string& aName, const std::string& aSetup)
    : FConnInfo(aConnInfo), FName(aName), FSetup(aSetup)
{
    // The connection string comes last, so that what it names wins over
    // the defaults before it.
    const char* const keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"10", "sorvik", FConnInfo.c_str(), nullptr};
    FConn.reset(PQconnectdbParams(keys, values, 1));
    if (!FConn) {
        throw EStoreUnreachable(FName, SStoreNoDatabase);
    }
    if (PQstatus(FConn.get()) != CONNECTION_OK) {
        throw EStoreUnreachable(FName,
                                std::string(SStoreNoDatabase) + " (" + Trimmed(PQerrorMessage(FConn.get())) + ")");
    }
    // The server's notices (a cascade dropped, an index already there) are
    // for a person at a console; libpq would print them on standard error.
    PQsetNoticeProcessor(
        FConn.get(), [](void*, const char*) {}, nullptr);
    if (!FSetup.empty()) {
        Exec(FSetup.c_str());
    }
}

bool TPgConn::Ok() const
{
    return PQstatus(FConn.get()) == CONNECTION_OK;
}

void TPgConn::Revive()
{
    if (Ok()) {
        return;
    }
    // A new session knows none of the old one's prepared statements.
    FPrepared.clear();
    PQreset(FConn.get());
    if (!Ok()) {
        throw EStoreUnreachable(FName,
                                std::string(SStoreNoDatabase) + " (" + Trimmed(PQerrorMessage(FConn.get())) + ")");
    }
    if (!FSetup.empty()) {
        Exec(FSetup.c_str());
    }
}

TPgResult TPgConn::Check(pg_result* aResult, const char* aWhat)
{
    TPgResult result(aResult);
    const ExecStatusType status = aResult ? PQresultStatus(aResult) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return result;
    }
    std::string detail = Trimmed(aResult ? PQresultErrorMessage(aResult) : PQerrorMessage(FConn.get()));
    if (detail.empty()) {
        detail = Trimmed(PQerrorMessage(FConn.get()));
    }
    const char* state = aResult ? PQresultErrorField(aResult, PG_DIAG_SQLSTATE) : nullptr;
    if (!Ok()) {
        throw EStoreUnreachable(FName, std::string(SStoreNoDatabase) + " (" + detail + ")");
    }
    if (state && std::strcmp(state, "25006") == 0) {
        throw EStoreError(FName, SStoreOpenForReading);
    }
    throw EStoreError(FName, std::string(aWhat) + " (" + detail + ")");
}

void TPgConn::Exec(const char* aSql)
{
    Check(PQexec(FConn.get(), aSql), SStoreStatementFailed);
}

TPgResult TPgConn::Run(const TPgStatement& aStatement, const TPgParams& aParams)
{
    if (FPrepared.count(aStatement.Name) == 0) {
        Check(PQprepare(FConn.get(), aStatement.Name, aStatement.Sql, aParams.Count(), aParams.Types()),
              SStoreStatementFailed);
        FPrepared.insert(aStatement.Name);
    }
    return Check(PQexecPrepared(FConn.get(), aStatement.Name, aParams.Count(), aParams.Values(), aParams.Lengths(),
                                aParams.Formats(), kBinary),
                 SStoreStatementFailed);
}

TPgResult TPgConn::RunText(const std::string& aSql, const TPgParams& aParams)
{
    return Check(PQexecParams(FConn.get(), aSql.c_str(), aParams.Count(), aParams.Types(), aParams.Values(),
                              aParams.Lengths(), aParams.Formats(), kBinary),
                 SStoreStatementFailed);
}

TPgTransaction::TPgTransaction(TPgConn& aConn, const char* aBegin) : FConn(aConn)
{
    try {
        FConn.Exec(aBegin);
    } catch (const EStoreUnreachable&) {
        // A link the server dropped (it restarted, or ended idle sessions)
        // is found dead only when used; nothing was done yet, so once
        // connected again the transaction begins as if nothing happened.
        FConn.Revive();
        FConn.Exec(aBegin);
    }
}

TPgTransaction::~TPgTransaction()
{
    if (FOpen && FConn.Ok()) {
        // Nothing to report from a destructor: a rollback that fails leaves
        // the server to end the transaction when the session ends.
        try {
            FConn.Exec("ROLLBACK");
        } catch (const EStoreError&) {
        }
    }
}

void TPgTransaction::Commit()
{
    FConn.Exec("COMMIT");
    FOpen = false;
}

}  // namespace sorvik
