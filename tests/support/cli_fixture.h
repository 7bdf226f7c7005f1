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
#include "support/temp_store.h"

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

class Cli : public TempStoreTest {
protected:
    Cli() : TempStoreTest("kosched-cli") {}
    void SetUp() override
    {
        TempStoreTest::SetUp();
        setenv("LC_ALL", "C.UTF-8", 1);
        // Times are shown in the local zone: the tests' own unless one sets another.
        setenv("TZ", "UTC", 1);
    }
    // Runs and expects success.
    Result Ok(const std::vector<std::string> &args) { return kstest::ExpectSuccess(args, Kosched(args)); }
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
};

} // namespace kstest::cli
