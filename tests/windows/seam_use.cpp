// seam_use.cpp - part of the behaviour tests' test-build program: lists the
// tests that planned something through a seam (a clock, an allocation or
// registry failure, a code page) in the file named by KOSCHED_SEAM_TESTS, one
// "Suite.Name" a line. The run of the same tests against KoSched.dll, which has
// no seams, leaves those out.
#include "support/support.h"

#include <cstdio>
#include <cstdlib>

namespace {

class SeamUseListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest &) override
    {
        const char *name = getenv("KOSCHED_SEAM_TESTS");
        if (name != nullptr && *name != '\0')
            file_ = fopen(name, "wb");
    }
    void OnTestStart(const ::testing::TestInfo &) override { SeamTakeUse(); }
    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        if (SeamTakeUse() && file_ != nullptr) {
            fprintf(file_, "%s.%s\n", test.test_suite_name(), test.name());
            fflush(file_);
        }
    }
    void OnTestProgramEnd(const ::testing::UnitTest &) override
    {
        if (file_ != nullptr)
            fclose(file_);
        file_ = nullptr;
    }

private:
    FILE *file_ = nullptr;
};

// Installed before main runs; child modes never start the test program, so
// they leave the file alone.
const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SeamUseListener);
    return true;
}();

} // namespace
