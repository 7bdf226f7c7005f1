// cli_fixture.h - the fixture of the command line's tests (suite "Cli"): each
// test gets a temporary directory with its own store and runtime directory,
// the C.UTF-8 locale and UTC as the local zone, and runs the real `kosched`
// there (support/kosched_run.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/kosched_run.h"

namespace kstest::cli {

using kstest::Finish;
using kstest::How;
using kstest::InChild;
using kstest::Kosched;
using kstest::Lines;
using kstest::Proc;
using kstest::ReadFile;
using kstest::ReadUntil;
using kstest::Result;
using kstest::Root;
using kstest::Spawn;
using kstest::WriteFile;

class Cli : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("kosched-cli");
        ASSERT_FALSE(dir_.empty());
        store_ = dir_ + "/registry.db";
        setenv("KOSCHED_REGISTRY", store_.c_str(), 1);
        setenv("KOSCHED_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        // Times are shown in the local zone: the tests' own unless one sets another.
        setenv("TZ", "UTC", 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Runs and expects success.
    Result Ok(const std::vector<std::string> &args)
    {
        Result r = Kosched(args);
        EXPECT_EQ(0, r.code) << "kosched " << ::testing::PrintToString(args) << "\nstdout: " << r.out
                             << "\nstderr: " << r.err;
        return r;
    }
    // A store that exists and holds nothing (an import of no keys makes it).
    std::string EmptyStore(const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        WriteFile(dir_ + "/nothing.reg", "REGEDIT4\r\n");
        Ok({"--registry", path, "import", "--no-refresh", dir_ + "/nothing.reg"});
        return path;
    }
    // The whole tree as `kosched export` writes it.
    std::string Export()
    {
        Result r = Ok({"export"});
        return r.out;
    }
    // The application "Demo" (unless createApp is false) with the events
    // "Backup" and "Greeting" and the menu item "Open".
    void Sample(bool createApp = true)
    {
        if (createApp)
            Ok({"app", "create", "Demo", "--app-name", "Demo App", "--base-path", "/opt/demo", "--tool-tip", "a demo",
                "--display", "3"});
        Ok({"event", "create", "Demo", "Backup", "--every", "2h", "--display-name", "Nightly backup", "--execute",
            "backup --all", "--event-type", "Public", "--options", "TriggerIfMissed"});
        Ok({"event", "create", "Demo", "Greeting", "--at", "2030-12-24T09:00", "--every", "1d", "--allow",
            "PresetTime,Interval"});
        Ok({"menu", "create", "Demo", "Open", "--cmd", "demo --open", "--icon", "demo.ico"});
    }
    std::string dir_, store_;
};

} // namespace kstest::cli
