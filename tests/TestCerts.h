// The throw-away certificates that scripts/make-test-certs makes, in a
// folder of their own per test process and tag: ctest may run the tests of
// one file as separate processes at the same time. The test target defines
// SORVIK_MAKE_TEST_CERTS and SORVIK_TEST_CERT_DIR.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvik::testing {

class TTestCerts {
public:
    explicit TTestCerts(const std::string& aTag)
        : FDir(std::string(SORVIK_TEST_CERT_DIR) + "/" + aTag + "-" + std::to_string(::getpid()))
    {
    }
    // For a fixture's SetUpTestSuite and TearDownTestSuite.
    void Make() const
    {
        const std::string command = std::string("'") + SORVIK_MAKE_TEST_CERTS + "' '" + FDir + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void Remove() const
    {
        std::error_code ignored;
        std::filesystem::remove_all(FDir, ignored);
    }
    // The path of one of them.
    std::string operator()(const std::string& aName) const { return FDir + "/" + aName; }

private:
    std::string FDir;
};

}  // namespace sorvik::testing
