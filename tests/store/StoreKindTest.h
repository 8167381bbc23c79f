// The fixture of the tests every kind of store runs: a fresh SQLite file in
// a folder of the test's own, or a fresh schema on the test PostgreSQL
// server (skipped without one), opened as FStore.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../PgTestDb.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik::testing {

class TStoreKindTest : public ::testing::TestWithParam<const char*> {
protected:
    // aDirPrefix names the SQLite test's folder; aInstance is the
    // PostgreSQL store's instance unless Make is given another.
    TStoreKindTest(std::string aDirPrefix, std::string aInstance)
        : FDirPrefix(std::move(aDirPrefix)), FInstance(std::move(aInstance))
    {
    }
    bool Pg() const { return std::string(GetParam()) == "pg"; }
    void SetUp() override
    {
        if (Pg()) {
            FSchema.emplace();
            if (!FSchema->Available()) {
                GTEST_SKIP() << SNoTestPg;
            }
            FLocation = FSchema->Location();
        } else {
            // A parameterised test's name holds a slash.
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            std::replace(name.begin(), name.end(), '/', '-');
            FDir = std::filesystem::temp_directory_path() / (FDirPrefix + std::to_string(::getpid()) + "-" + name);
            std::filesystem::remove_all(FDir);
            std::filesystem::create_directories(FDir);
            FLocation = (FDir / "store.db").string();
        }
        FStore = Make();
        FStore->Open(FLocation);
    }
    void TearDown() override
    {
        FStore.reset();
        if (!FDir.empty()) {
            std::filesystem::remove_all(FDir);
        }
    }
    std::unique_ptr<TMessageStore> Make(const std::string& aInstance = {}, int aLeaseSeconds = 30) const
    {
        if (Pg()) {
            return std::make_unique<TPgMessageStore>(aInstance.empty() ? FInstance : aInstance, aLeaseSeconds);
        }
        return std::make_unique<TSqliteMessageStore>();
    }

    std::optional<TPgTestSchema> FSchema;
    std::filesystem::path FDir;
    std::string FLocation;
    std::unique_ptr<TMessageStore> FStore;

private:
    const std::string FDirPrefix;
    const std::string FInstance;
};

}  // namespace sorvik::testing
