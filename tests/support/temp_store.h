// temp_store.h - the base of the fixtures that run the real `kosched`: each
// test gets a temporary directory of its own, named by the fixture's prefix,
// with the store (registry.db) and the runtime directory (run) that
// KOSCHED_REGISTRY and KOSCHED_RUNTIME_DIR name; the directory is removed
// after the test. The library's own tests have kstest::StoreTest instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child.h"

namespace kstest {

class TempStoreTest : public ::testing::Test {
protected:
    explicit TempStoreTest(const char *prefix) : prefix_(prefix) {}
    void SetUp() override
    {
        dir_ = MakeTempDir(prefix_);
        ASSERT_FALSE(dir_.empty()) << "no temporary directory";
        store_ = dir_ + "/registry.db";
        setenv("KOSCHED_REGISTRY", store_.c_str(), 1);
        setenv("KOSCHED_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;   // the test's own directory
    std::string store_; // the store in it

private:
    const char *prefix_;
};

} // namespace kstest
