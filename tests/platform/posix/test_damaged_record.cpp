// test_damaged_record.cpp - a key whose values record does not decode (damaged
// through SQLite directly, as a disk fault or another program would): every
// read of it gives ERROR_BADDB, the KoSched calls that read it fail with that
// status instead of reading an all-absent record, and a write to it is refused
// with nothing written, by the registry functions and the KoSched calls alike.
#include "support/support.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include "kosched_registry.h"

namespace {

// Runs one statement on the store file with a connection of its own.
void Sql(const std::string &text)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(getenv("KOSCHED_REGISTRY"), &db, SQLITE_OPEN_READWRITE, nullptr));
    sqlite3_busy_timeout(db, 10000);
    char *error = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "") << " in " << text;
    sqlite3_free(error);
    EXPECT_EQ(1, sqlite3_changes(db)) << text;
    sqlite3_close(db);
}

// The stored record of the key of this (unique) name, as hex.
std::string Record(const std::string &upperName)
{
    sqlite3 *db = nullptr;
    std::string hex;
    if (sqlite3_open_v2(getenv("KOSCHED_REGISTRY"), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT hex(vals) FROM keys WHERE uname = ?1", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, upperName.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
            hex = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return hex;
}

// Records that do not decode: a header cut short, a name longer than the
// record, data longer than the record.
const char *const kDamage[] = {
    "x'0100000001'",
    "x'0500000001000000000000004142'",
    "x'01000000010000001000000041424344'",
};

struct Event {
    KoSchedEvent ev{};
    std::string display = "Shown", command = "/bin/true";
    Event()
    {
        ev.cbSize = sizeof ev;
        ev.DisplayName = display.data();
        ev.ExecuteCmd = command.data();
        ev.EventType = KOSCHED_EVENT_PUBLIC;
        ev.AllowFlags = EF_AllowInterval;
        ev.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
        ev.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_HOURS;
        ev.DefaultSchedule.ScheduleValue = 3;
    }
};

class DamagedRecordTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        KoSchedAppParams app{};
        app.cbSize = sizeof app;
        std::string name = "Damaged application";
        app.AppName = name.data();
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedCreateApp("DamagedApp", &app));
        Event event;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedScheduleEvent("DamagedApp", "DamagedEvent", &event.ev));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedScheduleEvent("DamagedApp", "GoodEvent", &event.ev));
        KoSchedMenuParams menu{};
        menu.cbSize = sizeof menu;
        std::string command = "/bin/true";
        menu.ItemCmd = command.data();
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedCreateMenu("DamagedApp", "DamagedMenu", &menu));
    }
    // The key of this upper-case name (the application key, not its menu group
    // key of the same name).
    void Damage(const std::string &upperName, const char *record)
    {
        Sql("UPDATE keys SET vals = " + std::string(record) + " WHERE uname = '" + upperName +
            "' AND parent <> (SELECT id FROM keys WHERE uname = 'MENUS')");
    }
};

TEST_F(DamagedRecordTest, RegistryReadsAndWritesOfTheKeyGiveBadDb)
{
    for (const char *record : kDamage) {
        SCOPED_TRACE(record);
        Damage("DAMAGEDEVENT", record);
        std::string before = Record("DAMAGEDEVENT");
        HKEY key = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE,
                                             kstest::SettingsPath("DamagedApp\\Events\\DamagedEvent").c_str(), &key));
        DWORD size = 0;
        EXPECT_EQ(ERROR_BADDB, RegQueryValueExA(key, "DisplayName", NULL, NULL, NULL, &size));
        char name[64];
        DWORD nameLength = sizeof name;
        EXPECT_EQ(ERROR_BADDB, RegEnumValueA(key, 0, name, &nameLength, NULL, NULL, NULL, NULL));
        DWORD one = 1;
        EXPECT_EQ(ERROR_BADDB, RegSetValueExA(key, "New", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
        EXPECT_EQ(ERROR_BADDB, RegDeleteValueA(key, "DisplayName"));
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
        EXPECT_EQ(before, Record("DAMAGEDEVENT"));
    }
}

TEST_F(DamagedRecordTest, KoSchedReadsOfTheKeyFailWithBadDb)
{
    Damage("DAMAGEDEVENT", kDamage[1]);
    Damage("DAMAGEDAPP", kDamage[1]);
    Damage("DAMAGEDMENU", kDamage[1]);

    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedGetEvent("DamagedApp", "DamagedEvent", &ev));
    EXPECT_EQ(nullptr, ev.DisplayName);
    KoSchedFreeEvent(&ev);

    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedGetAppParams("DamagedApp", &app));
    EXPECT_EQ(nullptr, app.AppName);
    KoSchedFreeAppParams(&app);

    KoSchedMenuParams menu{};
    menu.cbSize = sizeof menu;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedGetMenuParams("DamagedApp", "DamagedMenu", &menu));
    EXPECT_EQ(nullptr, menu.ItemCmd);
    KoSchedFreeMenuParams(&menu);

    // The next call, on a good key, is not affected.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedGetEvent("DamagedApp", "GoodEvent", &ev));
    EXPECT_STREQ("Shown", ev.DisplayName);
    KoSchedFreeEvent(&ev);
}

// A damaged schedule key fails the read of its event too (the strings already
// given to the record are freed as after any read).
TEST_F(DamagedRecordTest, ADamagedScheduleFailsTheReadOfItsEvent)
{
    std::string before = Record("DEFAULTSCHEDULE");
    Sql("UPDATE keys SET vals = " + std::string(kDamage[0]) +
        " WHERE uname = 'DEFAULTSCHEDULE' AND parent = (SELECT id FROM keys WHERE uname = 'DAMAGEDEVENT')");
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedGetEvent("DamagedApp", "DamagedEvent", &ev));
    KoSchedFreeEvent(&ev);
    long count = 0;
    auto counter = [](LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context) WINAPI -> DWORD {
        ++*reinterpret_cast<long *>(context);
        return ERROR_SUCCESS;
    };
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB),
              KoSchedEnumEvents("DamagedApp", counter, reinterpret_cast<KOSCHED_CONTEXT>(&count)));
}

// A set over a damaged event writes nothing at all (not the schedule either)
// and says so.
TEST_F(DamagedRecordTest, ASetOfADamagedEventIsRefusedAndWritesNothing)
{
    Damage("DAMAGEDEVENT", kDamage[2]);
    std::string event = Record("DAMAGEDEVENT");
    std::string schedule;
    {
        DWORD type = 0;
        ASSERT_TRUE(kstest::ReadValue(kstest::SettingsPath("DamagedApp\\Events\\DamagedEvent\\DefaultSchedule"),
                                      "ScheduleValue", &type, &schedule));
    }
    Event changed;
    changed.display = "Changed";
    changed.ev.DisplayName = changed.display.data();
    changed.ev.DefaultSchedule.ScheduleValue = 9;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedSetEvent("DamagedApp", "DamagedEvent", &changed.ev));
    EXPECT_EQ(event, Record("DAMAGEDEVENT"));
    DWORD type = 0;
    std::string after;
    ASSERT_TRUE(kstest::ReadValue(kstest::SettingsPath("DamagedApp\\Events\\DamagedEvent\\DefaultSchedule"),
                                  "ScheduleValue", &type, &after));
    EXPECT_EQ(schedule, after) << "the schedule was written";
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedScheduleEvent("DamagedApp", "DamagedEvent", &changed.ev));
    EXPECT_EQ(event, Record("DAMAGEDEVENT"));

    // A set of a good event works as always.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetEvent("DamagedApp", "GoodEvent", &changed.ev));
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedGetEvent("DamagedApp", "GoodEvent", &ev));
    EXPECT_STREQ("Changed", ev.DisplayName);
    EXPECT_EQ(9, ev.DefaultSchedule.ScheduleValue);
    KoSchedFreeEvent(&ev);

    // Inside a KsRegistryBegin group the whole group fails.
    std::string app = Record("DAMAGEDAPP");
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    KoSchedAppParams params{};
    params.cbSize = sizeof params;
    std::string appName = "Renamed";
    params.AppName = appName.data();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetAppParams("DamagedApp", &params));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BADDB), KoSchedSetEvent("DamagedApp", "DamagedEvent", &changed.ev));
    EXPECT_EQ(ERROR_BADDB, KsRegistryEnd(TRUE));
    EXPECT_EQ(app, Record("DAMAGEDAPP")) << "the group's other write was committed";

    // The damaged event can be deleted.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedDeleteEvent("DamagedApp", "DamagedEvent"));
    EXPECT_FALSE(kstest::KeyExists(kstest::SettingsPath("DamagedApp\\Events\\DamagedEvent")));
}

} // namespace
