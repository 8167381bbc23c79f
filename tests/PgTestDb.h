// A PostgreSQL database for a test: a schema of its own on the throw-away
// server scripts/test starts, named by SORVIK_TEST_PG (a connection string
// without options). Without that variable the tests that need it skip.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "store/pg/Pg.h"

namespace sorvik::testing {

inline constexpr const char* SNoTestPg =
    "SORVIK_TEST_PG is not set: no PostgreSQL server for this test (scripts/test starts one)";

// The server's connection string, or empty.
inline std::string TestPgServer()
{
    const char* Url = std::getenv("SORVIK_TEST_PG");
    return Url ? Url : "";
}

// A schema made for one test and dropped with it; Location() is the store's
// connection string, whose search path names the schema.
class TPgTestSchema {
public:
    TPgTestSchema()
    {
        FServer = TestPgServer();
        if (FServer.empty()) {
            return;
        }
        static std::atomic<int> Count{0};
        // Letters, digits and underscores only: a name of the test's own.
        FName = "t" + std::to_string(::getpid()) + "_" + std::to_string(++Count);
        TPgConn Admin(FServer, FServer);
        Admin.Exec(("CREATE SCHEMA " + FName).c_str());
        // The schema's name is also its sessions' application name, so a
        // test can end its own sessions and leave the others running.
        FLocation = FServer + (FServer.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + FName +
                    "&application_name=" + FName;
    }
    ~TPgTestSchema()
    {
        if (FName.empty()) {
            return;
        }
        try {
            TPgConn Admin(FServer, FServer);
            Admin.Exec(("DROP SCHEMA " + FName + " CASCADE").c_str());
        } catch (const EStoreError&) {
            // A server that went away takes the schema with it.
        }
    }
    TPgTestSchema(const TPgTestSchema&) = delete;
    TPgTestSchema& operator=(const TPgTestSchema&) = delete;

    bool Available() const { return !FName.empty(); }
    const std::string& Location() const { return FLocation; }
    const std::string& Server() const { return FServer; }
    const std::string& Name() const { return FName; }

private:
    std::string FServer;
    std::string FName;
    std::string FLocation;
};

}  // namespace sorvik::testing
