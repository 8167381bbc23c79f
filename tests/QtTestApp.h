// One QApplication for a whole widget test program, created on the main
// thread before the first test and destroyed after the last. Include it in
// exactly one source file of the program.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

namespace sorvik::testing {

class TQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "sorvik_widget_tests";
        static char* argv[] = {name, nullptr};
        FApp = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { FApp.reset(); }

private:
    std::unique_ptr<QApplication> FApp;
};

[[maybe_unused]] inline ::testing::Environment* const gQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);  // gtest owns it

}  // namespace sorvik::testing
