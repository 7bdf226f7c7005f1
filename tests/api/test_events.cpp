// test_events.cpp - the six event functions on the real store with a real host
// window: scheduling, setting, reading, deleting, freeing and enumerating the
// events of an application, their argument and range checks, the rollback of a
// key a failed call created, faults and failed allocations, and a reader that
// never sees a half-written event while another process sets it.
#include "support/schedule_records.h"
#include "support/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

// Index i names the same field here and in kStringNames, so the two tables must keep one order.
// Loops over them count to a literal 10, as does Sample's text array; a new string field has to be
// added to all of these and to kValueNames.
LPSTR KoSchedEvent::*const kStrings[] = {
    &KoSchedEvent::AbortCmd,  &KoSchedEvent::CloseCmd,   &KoSchedEvent::Description,   &KoSchedEvent::DisplayName,
    &KoSchedEvent::EventIcon, &KoSchedEvent::ExecuteCmd, &KoSchedEvent::PropertiesCmd, &KoSchedEvent::ProgressCmd,
    &KoSchedEvent::StartCmd,  &KoSchedEvent::UpdateCmd,
};
const char *const kStringNames[] = {"AbortCmd",   "CloseCmd",      "Description", "DisplayName", "EventIcon",
                                    "ExecuteCmd", "PropertiesCmd", "ProgressCmd", "StartCmd",    "UpdateCmd"};
// The event key's values, sorted (the order in which a registry lists values is
// its own).
const std::vector<std::string> kValueNames = {"AbortCmd",      "CloseCmd",  "Description", "DisplayName",
                                              "EventIcon",     "EventType", "ExecuteCmd",  "ProgressCmd",
                                              "PropertiesCmd", "StartCmd",  "UpdateCmd"};

// Takes the list by value, so the order the caller holds is left as the registry gave it.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// memset clears padding bytes as well as fields, which matters because IsZeroBody compares raw
// memory. The size is filled in at once since the functions refuse a record whose cbSize is not
// exact.
KoSchedEvent Zeroed()
{
    KoSchedEvent e;
    memset(&e, 0, sizeof e);
    e.cbSize = sizeof e;
    return e;
}

// Ignores cbSize by copying it into the zero record first, so a caller that cares about the size
// checks it separately. All other bytes count, including string pointers and LastFireTime.
bool IsZeroBody(const KoSchedEvent &e)
{
    KoSchedEvent zero = Zeroed();
    zero.cbSize = e.cbSize;
    return memcmp(&zero, &e, sizeof e) == 0;
}

using kstest::At;

// Compares field by field down to the second, so a weekday or milliseconds filled in by a read
// would not count as a difference.
bool SameDate(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

// An event whose every field carries one mark: strings "<field> <mark>", and
// numbers and dates derived from it. Set, it can be recognised whole.
struct Sample {
    std::string text[10];
    KoSchedEvent e;

    explicit Sample(long mark)
    {
        e = Zeroed();
        for (int i = 0; i < 10; i++) {
            text[i] = std::string(kStringNames[i]) + " " + std::to_string(mark);
            e.*kStrings[i] = text[i].data();
        }
        e.EventType = DWORD(1 + mark % 3);
        e.AllowFlags = DWORD(mark & 0x7F);
        e.DefaultSchedule.ScheduleType = DWORD(1 + mark % 7);
        e.DefaultSchedule.ScheduleUnits = DWORD(mark % 6);
        e.DefaultSchedule.ScheduleValue = LONG(mark);
        e.DefaultSchedule.Options = DWORD(mark & 7);
        e.DefaultSchedule.StartTime =
            At(2000 + mark % 50, 1 + mark % 12, 1 + mark % 28, mark % 24, mark % 60, (mark / 7) % 60);
        e.CurrentSchedule.ScheduleType = DWORD(mark % 8);
        e.CurrentSchedule.ScheduleUnits = DWORD((mark + 1) % 6);
        e.CurrentSchedule.ScheduleValue = LONG(-mark);
        e.CurrentSchedule.Options = DWORD((mark >> 1) & 7);
        e.CurrentSchedule.StartTime = At(1990 + mark % 20, 1 + (mark + 5) % 12, 1 + (mark + 3) % 28, (mark + 1) % 24,
                                         (mark + 2) % 60, (mark + 3) % 60);
    }

    // Whether a record read back is this sample in every field (current schedule
    // included only when the host's key exists).
    ::testing::AssertionResult Matches(const KoSchedEvent &r, bool withCurrent) const
    {
        // The NULL test has to come before the comparison, since a std::string cannot be compared
        // with a null pointer. A missing string is therefore an ordinary mismatch and is named in
        // the message.
        for (int i = 0; i < 10; i++) {
            const char *got = r.*kStrings[i];
            if (got == nullptr || text[i] != got)
                return ::testing::AssertionFailure()
                       << kStringNames[i] << " is " << (got ? got : "NULL") << ", not " << text[i];
        }
        const KoSchedSchedule &d = r.DefaultSchedule, &c = r.CurrentSchedule;
        const KoSchedSchedule &ed = e.DefaultSchedule, &ec = e.CurrentSchedule;
        // The message prints ScheduleValue because in a Sample that number is the mark itself.
        // cbSize and LastFireTime are not compared here.
        if (r.EventType != e.EventType || r.AllowFlags != e.AllowFlags || d.ScheduleType != ed.ScheduleType ||
            d.ScheduleUnits != ed.ScheduleUnits || d.ScheduleValue != ed.ScheduleValue || d.Options != ed.Options ||
            !SameDate(d.StartTime, ed.StartTime))
            return ::testing::AssertionFailure()
                   << "the numbers or the default schedule differ from " << e.DefaultSchedule.ScheduleValue;
        // Without a "CurrentSchedule" key a set has nowhere to store these fields and a read
        // returns zeros for them, so the caller says whether they can be expected.
        if (withCurrent &&
            (c.ScheduleType != ec.ScheduleType || c.ScheduleUnits != ec.ScheduleUnits ||
             c.ScheduleValue != ec.ScheduleValue || c.Options != ec.Options || !SameDate(c.StartTime, ec.StartTime)))
            return ::testing::AssertionFailure() << "the current schedule differs";
        return ::testing::AssertionSuccess();
    }
};

// Callbacks are WINAPI functions: a lambda does not convert to one on the DLL.
DWORD WINAPI Continue(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT)
{
    // Zero lets the walk go on; another status would end it and become the result of the
    // enumeration.
    return 0;
}

// Carries CheckBare's verdict out to the test. The test clears it first, so a walk that never
// reaches "Bare" fails too.
bool gBareIsZero;
DWORD WINAPI CheckBare(LPCSTR, LPCSTR event, KoSchedEvent *record, KOSCHED_CONTEXT)
{
    // Events with other names are passed over. The size needs its own check because IsZeroBody
    // leaves it out.
    if (std::string(event) == "Bare")
        gBareIsZero = IsZeroBody(*record) && record->cbSize == sizeof(KoSchedEvent);
    return 0;
}

KOSCHED_CONTEXT gContextSeen;
DWORD WINAPI SeeContext(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context)
{
    gContextSeen = context;
    return 0;
}

// Each test starts with an application "A" that has no "Events" key yet, so a test can tell
// whether a call created that key. Enumeration and ManyEvents build on the same state.
class Events : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        kstest::CreateKey(SettingsPath("A"));
    }

    // Gives the path of an event below application "A", whether or not it exists: "E" becomes
    // "A\Events\E" below the settings path.
    static std::string EventPath(const std::string &name) { return SettingsPath("A\\Events\\" + name); }
};

// The event key's values are written in a fixed order, the schedule keys after
// them: when the nth write fails, the nth value of that order is the one missing
// (and the set still succeeds, since single writes report nothing).
TEST_F(Events, ValuesAreWrittenInTableOrder)
{
    const char *order[] = {"DisplayName", "Description", "EventIcon", "EventType",     "ExecuteCmd", "StartCmd",
                           "CloseCmd",    "AbortCmd",    "UpdateCmd", "PropertiesCmd", "ProgressCmd"};
    Sample s(2);
    KoSchedEvent none = Zeroed();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &none));
    const size_t count = sizeof order / sizeof order[0];
    long end = kstest::SweepFailures([&](long nth) {
        EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &none));
        EXPECT_TRUE(kstest::ValueNames(EventPath("E")).empty()) << nth;
        SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, nth, 0);
        EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &s.e)) << nth;
        bool used = !SeamFailurePending();
        SeamFailRegistry(NULL, 0, 0, 0);
        std::vector<std::string> names = kstest::ValueNames(EventPath("E"));
        if (!used) {
            // No write failed: every value is there.
            EXPECT_EQ(count, names.size()) << nth;
            return false;
        }
        if ((size_t)nth > count) {
            // The schedules' writes come after the event's own values, which
            // are all there (the schedule tests check those writes).
            EXPECT_EQ(count, names.size()) << nth;
            return true;
        }
        EXPECT_EQ(count - 1, names.size()) << nth;
        EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), order[nth - 1])) << nth;
        return true;
    });
    EXPECT_GT(end, (long)count) << "one write for each value of the table";
}

TEST_F(Events, ScheduleCreatesTheEventWritesItAndRefreshesOnce)
{
    // The host counts the refreshes it was asked for, and the count adds up over the test: 1 after
    // the first schedule, 2 after the second.
    kstest::Host host;
    Sample s(2);
    ASSERT_FALSE(KeyExists(SettingsPath("A\\Events")));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_EQ(kValueNames, Sorted(kstest::ValueNames(EventPath("E"))));
    for (int i = 0; i < 10; i++) {
        DWORD type = 0;
        std::string bytes;
        ASSERT_TRUE(kstest::ReadValue(EventPath("E"), kStringNames[i], &type, &bytes));
        EXPECT_EQ(DWORD(REG_SZ), type);
        // The stored bytes include the terminating zero: "AbortCmd 2" has 10 characters and is
        // stored as 11 bytes.
        EXPECT_EQ(std::string(s.text[i].c_str(), s.text[i].size() + 1), bytes);
    }
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(kstest::ReadValue(EventPath("E"), "EventType", &type, &bytes));
    EXPECT_EQ(DWORD(REG_SZ), type);
    EXPECT_EQ(std::string("Security", 9), bytes); // 1 + 2 % 3
    // Only the default schedule's key is made by the call. "CurrentSchedule" is left to the host,
    // and its fields are stored only when that key is already there.
    EXPECT_EQ(std::vector<std::string>{"DefaultSchedule"}, kstest::SubkeyNames(EventPath("E")));

    // Scheduling an existing event rewrites it.
    Sample t(7);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &t.e));
    EXPECT_EQ(2, host.refreshes());
    KoSchedEvent r = Zeroed();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
    // No "CurrentSchedule" key exists in this test, so the current schedule is left out of the
    // comparison.
    EXPECT_TRUE(t.Matches(r, false));
    EXPECT_EQ(2, host.refreshes()) << "a read never refreshes";
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeEvent(&r));
    // A free clears the numbers and dates along with the string pointers, but keeps cbSize so that
    // the record can be passed to the next get.
    EXPECT_TRUE(IsZeroBody(r));
    EXPECT_EQ(sizeof(KoSchedEvent), r.cbSize);
}

TEST_F(Events, EveryFieldRoundTrips)
{
    kstest::CreateKey(EventPath("E") + "\\CurrentSchedule"); // the host's key
    // The marks reach the edges of the ranges. Mark 6 gives default type 7 with units 0, mark 41
    // default units 5 with current units 0, and mark 127 sets all seven AllowFlags bits and all
    // three option bits in both schedules.
    for (long mark : {1L, 6L, 41L, 83L, 127L}) {
        Sample s(mark);
        ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
        KoSchedEvent r;
        // Filling the record with junk first shows that the get writes each field rather than
        // relying on a cleared record. The size has to be put back afterwards, or the get would
        // refuse the record.
        kstest::Poison(&r);
        r.cbSize = sizeof r;
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
        EXPECT_TRUE(s.Matches(r, true)) << mark;
        const SYSTEMTIME never{};
        // Nothing here stores a last fire time, so the read must replace the poisoned bytes with
        // zeros.
        EXPECT_EQ(0, memcmp(&never, &r.LastFireTime, sizeof never));
        KoSchedFreeEvent(&r);
    }
    // Bits above the stored ones come back 0; so do words of index 0.
    KoSchedEvent e = Zeroed();
    // Flags and options are masked, not refused, unlike event types, schedule types and units,
    // which fail the range check. 0xFFFFFFFF comes back as 0x7F and 0x7, and 0xF8 has none of the
    // three low bits, so it comes back as 0.
    e.AllowFlags = 0xFFFFFFFF;
    e.DefaultSchedule.Options = 0xFFFFFFFF;
    e.CurrentSchedule.Options = 0xF8;
    e.EventType = KOSCHED_EVENT_SECURITY;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &e));
    KoSchedEvent r = Zeroed();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
    EXPECT_EQ(0x7Fu, r.AllowFlags);
    EXPECT_EQ(0x7u, r.DefaultSchedule.Options);
    EXPECT_EQ(0u, r.CurrentSchedule.Options);
    EXPECT_EQ(3u, r.EventType);
    KoSchedFreeEvent(&r);
}

TEST_F(Events, ASetReplacesTheWholeStoredEvent)
{
    // Starts from an event with all eleven values, so that what the next set leaves out has
    // something to remove.
    Sample s(5);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
    KoSchedEvent e = Zeroed();
    char empty[] = "";
    e.Description = empty; // empty deletes, as NULL does
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &e));
    // The zero event type takes its value away as well, not just the ten strings.
    EXPECT_TRUE(kstest::ValueNames(EventPath("E")).empty());
    KoSchedEvent r;
    kstest::Poison(&r);
    r.cbSize = sizeof r;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
    // The default schedule reads as zeros too, so nothing of the first sample survives in any
    // field.
    EXPECT_TRUE(IsZeroBody(r));
    KoSchedFreeEvent(&r);
}

TEST_F(Events, StoredEventTypeWords)
{
    Sample s(1);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
    // The word is matched without regard to case and with or without its terminating zero, but a
    // leading space is not skipped. A number stored as REG_DWORD is not taken as a type, even when
    // it is a valid one such as 2.
    struct Case {
        DWORD type;
        std::string bytes;
        DWORD eventType;
    } cases[] = {
        {REG_SZ, std::string("private", 8), 2},       {REG_SZ, std::string("PRIVATE", 8), 2},
        {REG_SZ, std::string("Public"), 1}, // no terminator
        {REG_SZ, std::string(" Public", 8), 0},       {REG_SZ, std::string("Other", 6), 0},
        {REG_DWORD, std::string("\x02\0\0\0", 4), 0}, {REG_BINARY, std::string(), 0},
    };
    for (const Case &c : cases) {
        kstest::WriteValue(EventPath("E"), "EventType", c.type, c.bytes);
        KoSchedEvent r = Zeroed();
        // An unknown word is no error: the read succeeds and the type is 0.
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
        EXPECT_EQ(c.eventType, r.EventType) << c.bytes;
        KoSchedFreeEvent(&r);
    }
}

TEST_F(Events, StringsStoredInFormsOfAnotherProgram)
{
    // The key is made directly, without a schedule call, since a bare key below "Events" already
    // counts as an event.
    kstest::CreateKey(EventPath("E"));
    // The stored type is ignored: the bytes are read as text up to the first zero, or up to their
    // end if there is none. "bin\0ary" reads as "bin", and "%x%" comes back unexpanded although
    // its type is REG_EXPAND_SZ.
    struct Case {
        DWORD type;
        std::string bytes;
        const char *read; // NULL: absent
    } cases[] = {
        {REG_SZ, std::string("no zero"), "no zero"},
        {REG_BINARY, std::string("bin\0ary", 7), "bin"},
        {REG_DWORD, std::string("AB\0\0", 4), "AB"},
        {REG_EXPAND_SZ, std::string("%x%", 4), "%x%"},
        {REG_SZ, std::string(), ""}, // present but empty: a block holding only the zero
    };
    for (const Case &c : cases) {
        kstest::WriteValue(EventPath("E"), "DisplayName", c.type, c.bytes);
        KoSchedEvent r = Zeroed();
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
        // Even the value with no bytes must give a string, because a NULL pointer means that the
        // value is absent.
        ASSERT_NE(nullptr, r.DisplayName);
        EXPECT_STREQ(c.read, r.DisplayName);
        KoSchedFreeEvent(&r);
    }
}

TEST_F(Events, ArgumentChecksRefuseWithNothingTouched)
{
    kstest::Host host;
    Sample s(3);
    // The copies share the string pointers of s and differ from it only in size. One byte less,
    // one more and zero are all refused, so the size must match exactly.
    KoSchedEvent shortRecord = s.e, longRecord = s.e, zeroSize = s.e;
    shortRecord.cbSize = sizeof(KoSchedEvent) - 1;
    longRecord.cbSize = sizeof(KoSchedEvent) + 1;
    zeroSize.cbSize = 0;
    const KoSchedEvent *records[] = {nullptr, &shortRecord, &longRecord, &zeroSize};
    const char *badNames[] = {nullptr, ""};

    // Runs after the call whose status it is given. The key and the refresh count are looked at
    // each time, so the label names the first call that had a side effect.
    auto expectNothing = [&](DWORD status, const char *what) {
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), status) << what;
        EXPECT_FALSE(KeyExists(SettingsPath("A\\Events"))) << what;
        EXPECT_EQ(0, host.refreshes()) << what;
    };
    for (const char *bad : badNames) {
        expectNothing(KoSchedScheduleEvent(bad, "E", &s.e), "schedule, application");
        expectNothing(KoSchedScheduleEvent("A", bad, &s.e), "schedule, event");
        expectNothing(KoSchedSetEvent(bad, "E", &s.e), "set, application");
        expectNothing(KoSchedSetEvent("A", bad, &s.e), "set, event");
        expectNothing(KoSchedDeleteEvent(bad, "E"), "delete, application");
        expectNothing(KoSchedDeleteEvent("A", bad), "delete, event");
        expectNothing(KoSchedEnumEvents(bad, Continue, 0), "enum, application");
        KoSchedEvent r;
        kstest::Poison(&r);
        r.cbSize = sizeof r;
        // Copied after the size is set, so the comparison below covers the whole record, cbSize
        // included.
        KoSchedEvent before = r;
        expectNothing(KoSchedGetEvent(bad, "E", &r), "get, application");
        expectNothing(KoSchedGetEvent("A", bad, &r), "get, event");
        EXPECT_EQ(0, memcmp(&before, &r, sizeof r)) << "a refused get leaves the record alone";
    }
    // An unreadable name counts as empty.
    const char *unreadable = static_cast<const char *>(kstest::UnreadablePointer());
    // A bad name pointer gives the ordinary parameter error, whereas a bad record pointer is
    // reported as an access violation, as AnUnreadableRecordIsAFault shows.
    expectNothing(KoSchedScheduleEvent(unreadable, "E", &s.e), "schedule, unreadable name");
    expectNothing(KoSchedEnumEvents("A", nullptr, 0), "enum, no callback");

    for (const KoSchedEvent *record : records) {
        expectNothing(KoSchedScheduleEvent("A", "E", record), "schedule, record");
        expectNothing(KoSchedSetEvent("A", "E", record), "set, record");
    }
    // From here on the event exists, so the refusals below come from the record and not from a
    // missing key.
    kstest::CreateKey(EventPath("E"));
    host.refreshes();
    // The null record is left out because the loop reads cbSize through the pointer; it is checked
    // by itself after the loop.
    for (KoSchedEvent *record : {&shortRecord, &longRecord, &zeroSize}) {
        KoSchedEvent before;
        kstest::Poison(&before);
        before.cbSize = record->cbSize;
        KoSchedEvent r = before;
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedGetEvent("A", "E", &r));
        EXPECT_EQ(0, memcmp(&before, &r, sizeof r));
        // A Free with a wrong size releases nothing (the poisoned pointers would
        // not survive a release) and leaves the record alone.
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedFreeEvent(&r));
        EXPECT_EQ(0, memcmp(&before, &r, sizeof r));
    }
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedGetEvent("A", "E", nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedFreeEvent(nullptr));
    // The sets refused above came before the key was made, and the gets and frees must not have
    // written to it.
    EXPECT_TRUE(kstest::ValueNames(EventPath("E")).empty());
    EXPECT_TRUE(kstest::SubkeyNames(EventPath("E")).empty());
    EXPECT_EQ(0, host.refreshes());
}

TEST_F(Events, RangeChecksComeBeforeAnyWrite)
{
    kstest::Host host;
    Sample old(4);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &old.e));
    // The first schedule call found no such key and could not store the current schedule. The
    // second set is needed to write it, or the comparison with the old sample would fail on it.
    kstest::CreateKey(EventPath("E") + "\\CurrentSchedule");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &old.e));
    // Two successful calls have already refreshed the host, so the refused calls are measured
    // against this count and not against 0.
    const int refreshes = host.refreshes();

    // Each entry puts one field just past its limit or at the largest DWORD. The lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Case {
        const char *what;
        void (*spoil)(KoSchedEvent *);
    } cases[] = {
        {"EventType 4", [](KoSchedEvent *e) { e->EventType = 4; }},
        {"EventType max", [](KoSchedEvent *e) { e->EventType = 0xFFFFFFFF; }},
        {"default type 8", [](KoSchedEvent *e) { e->DefaultSchedule.ScheduleType = 8; }},
        {"default type max", [](KoSchedEvent *e) { e->DefaultSchedule.ScheduleType = 0xFFFFFFFF; }},
        {"default units 6", [](KoSchedEvent *e) { e->DefaultSchedule.ScheduleUnits = 6; }},
        {"current type 8", [](KoSchedEvent *e) { e->CurrentSchedule.ScheduleType = 8; }},
        {"current units 6", [](KoSchedEvent *e) { e->CurrentSchedule.ScheduleUnits = 6; }},
        {"current units max", [](KoSchedEvent *e) { e->CurrentSchedule.ScheduleUnits = 0xFFFFFFFF; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sample for each case leaves a single field out of range, so the refusal can be
        // put down to that field.
        Sample s(9);
        c.spoil(&s.e);
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedSetEvent("A", "E", &s.e));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedScheduleEvent("A", "E", &s.e));
        KoSchedEvent r = Zeroed();
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
        // Both the set and the schedule call have failed by now, and mark 4 must still be stored
        // in full. One value written before the check would show as a field of mark 9.
        EXPECT_TRUE(old.Matches(r, true)) << "the stored event is unchanged";
        KoSchedFreeEvent(&r);
        EXPECT_TRUE(KeyExists(EventPath("E"))) << "an event that existed is never rolled back";

        // A new event: the key the call created is deleted again, "Events" stays.
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedScheduleEvent("A", "New", &s.e));
        EXPECT_FALSE(KeyExists(EventPath("New")));
        EXPECT_EQ(refreshes, host.refreshes());
    }
    // The largest numbers in range are taken.
    Sample s(9);
    // Together with the refused 4, 8 and 6 above, accepting 3, 7 and 5 fixes the upper limits
    // exactly.
    s.e.EventType = 3;
    s.e.DefaultSchedule.ScheduleType = s.e.CurrentSchedule.ScheduleType = 7;
    s.e.DefaultSchedule.ScheduleUnits = s.e.CurrentSchedule.ScheduleUnits = 5;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &s.e));
}

TEST_F(Events, TheFirstEventOfAnApplicationLeavesAnEmptyEventsKeyOnFailure)
{
    Sample s(1);
    // The event type is past its limit of 3, so the call fails after it has made the keys. The
    // rollback removes "E" but not the "Events" key above it, even though this call created both.
    s.e.EventType = 4;
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), KoSchedScheduleEvent("A", "E", &s.e));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events")));
    EXPECT_TRUE(kstest::SubkeyNames(SettingsPath("A\\Events")).empty());
}

TEST_F(Events, AFailedScheduleWriteRollsBackOnlyWhatTheCallCreated)
{
    kstest::Host host;
    Sample s(3);
    // The second key creation of the call is "DefaultSchedule".
    SeamFailRegistry("RegCreateKeyA", ERROR_ACCESS_DENIED, 2, 0);
    // The first creation makes "Events" and the event key in one step, since RegCreateKeyA creates
    // the missing keys of a path. That leaves "DefaultSchedule" as the second.
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), KoSchedScheduleEvent("A", "E", &s.e));
    EXPECT_FALSE(KeyExists(EventPath("E")));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events")));
    EXPECT_EQ(0, host.refreshes());

    // The event key cannot be created: its status, nothing left.
    SeamFailRegistry("RegCreateKeyA", ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), KoSchedScheduleEvent("A", "E", &s.e));
    EXPECT_FALSE(KeyExists(EventPath("E")));

    // An existing event keeps its key and what was written before the failure.
    kstest::CreateKey(EventPath("Old"));
    SeamFailRegistry("RegCreateKeyA", ERROR_ACCESS_DENIED, 1, 0);
    // A set does not create the event key, so here the first creation is already that of
    // "DefaultSchedule".
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), KoSchedSetEvent("A", "Old", &s.e));
    EXPECT_TRUE(KeyExists(EventPath("Old")));
    // All eleven values were written before the schedule key failed, and they stay, because the
    // call did not create this event. A failed set can thus leave a partly updated event.
    EXPECT_EQ(kValueNames, Sorted(kstest::ValueNames(EventPath("Old"))));
    EXPECT_FALSE(KeyExists(EventPath("Old") + "\\DefaultSchedule"));
    EXPECT_EQ(0, host.refreshes());

    // A "CurrentSchedule" that cannot be opened is skipped: the set succeeds. The
    // opens of the call: application, event, then "CurrentSchedule".
    kstest::CreateKey(EventPath("Old") + "\\CurrentSchedule");
    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 3, 0);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "Old", &s.e));
    EXPECT_TRUE(kstest::ValueNames(EventPath("Old") + "\\CurrentSchedule").empty());
    // This is the one successful call of the test, and so the only one that refreshes the host.
    EXPECT_EQ(1, host.refreshes());
}

TEST_F(Events, LongNamesAreRefusedBeforeAnythingIsCreated)
{
    Sample s(1);
    // MAX_PATH is 260 and counts the terminating zero. 252 characters plus the 7 of "Events\" make
    // 259, which fits; one more makes 260 and is refused.
    std::string fits(MAX_PATH - 1 - 7, 'e'); // "Events\" + name: 259 characters
    std::string tooLong(MAX_PATH - 7, 'e');
    EXPECT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", fits.c_str(), &s.e));
    EXPECT_EQ(DWORD(ERROR_FILENAME_EXCED_RANGE), KoSchedScheduleEvent("A", tooLong.c_str(), &s.e));
    // The refused name must leave no key behind, not even a shortened one.
    EXPECT_EQ(std::vector<std::string>{fits}, kstest::SubkeyNames(SettingsPath("A\\Events")));
}

TEST_F(Events, MissingApplicationOrEvent)
{
    kstest::Host host;
    Sample s(1);
    // A schedule call creates an event but not an application.
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), KoSchedScheduleEvent("B", "E", &s.e));
    EXPECT_FALSE(KeyExists(SettingsPath("B")));
    // A set needs an existing event; it must not create "Events" on the way to finding out that
    // there is none.
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), KoSchedSetEvent("A", "E", &s.e));
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Events")));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), KoSchedDeleteEvent("A", "E"));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), KoSchedDeleteEvent("B", "E"));
    for (const char *app : {"A", "B"}) {
        KoSchedEvent r;
        kstest::Poison(&r);
        r.cbSize = sizeof r;
        EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), KoSchedGetEvent(app, "E", &r));
        // A get that finds no event clears the record, so no stale pointers are left in it. This
        // differs from a get refused for its arguments, which leaves the record as it was.
        EXPECT_TRUE(IsZeroBody(r)) << app;
    }
    EXPECT_EQ(0, host.refreshes());
}

TEST_F(Events, DeleteTakesTheScheduleKeysAndRefreshesOnce)
{
    Sample s(1);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "F", &s.e));
    // Gives the event a second subkey beside "DefaultSchedule". The registry's own RegDeleteKeyA
    // refuses a key that has subkeys, so both have to go before the event can.
    kstest::CreateKey(EventPath("E") + "\\CurrentSchedule");
    // The host is made after the preparation, so the refreshes of the two schedule calls are not
    // counted.
    kstest::Host host;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteEvent("A", "E"));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_FALSE(KeyExists(EventPath("E")));
    EXPECT_EQ(std::vector<std::string>{"F"}, kstest::SubkeyNames(SettingsPath("A\\Events")));
    // The second delete finds nothing, and a call that changed nothing must not refresh, so the
    // count stays at 1.
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), KoSchedDeleteEvent("A", "E"));
    EXPECT_EQ(1, host.refreshes());
}

TEST_F(Events, FreeReleasesOnceAndKeepsTheSize)
{
    Sample s(1);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
    KoSchedEvent r = Zeroed();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
    ASSERT_NE(nullptr, r.DisplayName);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeEvent(&r));
    EXPECT_TRUE(IsZeroBody(r));
    // The first free set the pointers to NULL, so a second one finds nothing to release and
    // succeeds.
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeEvent(&r));
    EXPECT_EQ(sizeof(KoSchedEvent), r.cbSize);
    // The record is reused at once.
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
    EXPECT_TRUE(s.Matches(r, false));
    KoSchedFreeEvent(&r);
}

TEST_F(Events, AnUnreadableRecordIsAFault)
{
    kstest::Host host;
    KoSchedEvent *bad = static_cast<KoSchedEvent *>(kstest::UnreadablePointer());
    // The fault is caught inside the call and its exception code returned as the status, so the
    // test itself does not crash.
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, KoSchedScheduleEvent("A", "E", bad));
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, KoSchedSetEvent("A", "E", bad));
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, KoSchedGetEvent("A", "E", bad));
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, KoSchedFreeEvent(bad));
    // The record is read before any key is created, so the schedule call that faulted leaves
    // nothing to roll back.
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Events")));
    EXPECT_EQ(0, host.refreshes());
    // StoreTest's TearDown checks that no key stayed open.
}

TEST_F(Events, EveryFailedAllocationOfARead)
{
    kstest::CreateKey(EventPath("E") + "\\CurrentSchedule");
    Sample s(2);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &s.e));
    // The blocks of a read, in order: three strings, the "EventType" word, seven
    // strings, then the two words of each schedule.
    enum Missing { String, EventType, DefaultType, DefaultUnits, CurrentType, CurrentUnits };
    struct Case {
        Missing missing;
        LPSTR KoSchedEvent::*field;
    } cases[] = {
        {String, &KoSchedEvent::DisplayName},
        {String, &KoSchedEvent::Description},
        {String, &KoSchedEvent::EventIcon},
        {EventType, nullptr},
        {String, &KoSchedEvent::ExecuteCmd},
        {String, &KoSchedEvent::StartCmd},
        {String, &KoSchedEvent::CloseCmd},
        {String, &KoSchedEvent::AbortCmd},
        {String, &KoSchedEvent::UpdateCmd},
        {String, &KoSchedEvent::PropertiesCmd},
        {String, &KoSchedEvent::ProgressCmd},
        {DefaultType, nullptr},
        {DefaultUnits, nullptr},
        {CurrentType, nullptr},
        {CurrentUnits, nullptr},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    // Past the table: an allocation of none, the read whole.
    const Case whole = {String, nullptr};
    long end = kstest::SweepFailures([&](long nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        KoSchedEvent r = Zeroed();
        SeamFailAllocation(nth);
        EXPECT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
        bool used = !SeamFailurePending();
        SeamFailAllocation(0);
        if (used && (size_t)nth > count)
            ADD_FAILURE() << "allocation " << nth << " of the read is not in the table";
        const Case &c = used && (size_t)nth <= count ? cases[nth - 1] : whole;
        for (int i = 0; i < 10; i++) {
            if (kStrings[i] == c.field)
                EXPECT_EQ(nullptr, r.*kStrings[i]) << kStringNames[i];
            else
                EXPECT_STREQ(s.text[i].c_str(), r.*kStrings[i]) << kStringNames[i];
        }
        EXPECT_EQ(c.missing == EventType ? 0u : s.e.EventType, r.EventType);
        EXPECT_EQ(c.missing == DefaultType ? 0u : s.e.DefaultSchedule.ScheduleType, r.DefaultSchedule.ScheduleType);
        EXPECT_EQ(c.missing == DefaultUnits ? 0u : s.e.DefaultSchedule.ScheduleUnits, r.DefaultSchedule.ScheduleUnits);
        EXPECT_EQ(c.missing == CurrentType ? 0u : s.e.CurrentSchedule.ScheduleType, r.CurrentSchedule.ScheduleType);
        EXPECT_EQ(c.missing == CurrentUnits ? 0u : s.e.CurrentSchedule.ScheduleUnits, r.CurrentSchedule.ScheduleUnits);
        KoSchedFreeEvent(&r);
        return used;
    });
    EXPECT_EQ((long)count + 1, end) << "one allocation for each block of the table";
}

// --- Enumeration ----------------------------------------------------------------

struct Visit {
    // The strings are copied because the log is read after the walk, when the record's own strings
    // have been released.
    std::string app, event, displayName;
    bool sameAppPointer;
    size_t cbSize;
};
// Passed through the context argument. It carries both what the test asks of Collect and what
// Collect saw, so a test that runs twice replaces it in between.
struct EnumLog {
    const char *appArgument = nullptr;
    std::vector<Visit> visits;
    // The default 0 stops nothing, because the visit has already been counted when the two are
    // compared and the count is at least 1.
    DWORD stopAt = 0; // 1-based visit that returns stopStatus
    DWORD stopStatus = 0;
    bool freeItself = false;
    bool fault = false;
};

// The visit is logged before anything else happens: a free would clear the display name, and a
// visit that faults must still be counted.
DWORD WINAPI Collect(LPCSTR app, LPCSTR event, KoSchedEvent *record, KOSCHED_CONTEXT context)
{
    EnumLog *log = reinterpret_cast<EnumLog *>(context);
    log->visits.push_back(
        {app, event, record->DisplayName ? record->DisplayName : "", app == log->appArgument, record->cbSize});
    if (log->freeItself)
        KoSchedFreeEvent(record);
    // The volatile write keeps the compiler from dropping a store whose result nobody uses.
    if (log->fault)
        *static_cast<volatile int *>(kstest::UnreadablePointer()) = 1;
    if (log->visits.size() == log->stopAt)
        return log->stopStatus;
    return 0;
}

class Enumeration : public Events {
protected:
    // Stores E1, E2 and E3 with marks 1, 2 and 3, so the number in a name tells which record
    // belongs to it.
    void SetUp() override
    {
        Events::SetUp();
        for (long mark : {1L, 2L, 3L}) {
            Sample s(mark);
            std::string name = "E" + std::to_string(mark);
            ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", name.c_str(), &s.e));
        }
    }

    // Notes the pointer it passes on, so that Collect can tell the caller's own string from a copy
    // with the same text.
    DWORD Run(EnumLog *log, const char *app = kApp)
    {
        log->appArgument = app;
        return KoSchedEnumEvents(app, Collect, reinterpret_cast<KOSCHED_CONTEXT>(log));
    }
    static const char kApp[];
};
const char Enumeration::kApp[] = "A";

TEST_F(Enumeration, VisitsEveryEventInOrderWithItsRecord)
{
    kstest::Host host;
    EnumLog log;
    EXPECT_EQ(ERROR_SUCCESS, Run(&log));
    ASSERT_EQ(3u, log.visits.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ("A", log.visits[i].app);
        EXPECT_TRUE(log.visits[i].sameAppPointer) << "the caller's own name";
        EXPECT_EQ("E" + std::to_string(i + 1), log.visits[i].event);
        EXPECT_EQ("DisplayName " + std::to_string(i + 1), log.visits[i].displayName);
        EXPECT_EQ(sizeof(KoSchedEvent), log.visits[i].cbSize);
    }
    // Like a single read, a walk leaves the host alone.
    EXPECT_EQ(0, host.refreshes());
}

TEST_F(Enumeration, ACallbacksStatusEndsIt)
{
    EnumLog log;
    log.stopAt = 2;
    log.stopStatus = ERROR_ACCESS_DENIED;
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), Run(&log));
    EXPECT_EQ(2u, log.visits.size()) << "the third event is never visited";
    // The strings of both passes are released (the sanitizer run shows no leak).
}

TEST_F(Enumeration, ACallbackMayFreeTheRecordItself)
{
    EnumLog log;
    log.freeItself = true;
    // A freed record has null pointers, so the release by the enumeration afterwards has nothing
    // left to free a second time.
    EXPECT_EQ(ERROR_SUCCESS, Run(&log));
    EXPECT_EQ(3u, log.visits.size());
    // The log must start empty: with the three old visits the next would be number 4, and stopAt =
    // 1 would never match.
    log = EnumLog{};
    log.freeItself = true;
    log.stopAt = 1;
    log.stopStatus = 1234;
    EXPECT_EQ(1234u, Run(&log));
}

TEST_F(Enumeration, AFaultInTheCallbackIsCaughtAndEverythingReleased)
{
    EnumLog log;
    log.fault = true;
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, Run(&log));
    EXPECT_EQ(1u, log.visits.size());
    // The keys the walk had open when the callback faulted must be closed again; the count is
    // taken relative to the start of the test.
    EXPECT_EQ(0, SeamOpenKeyCount() - keysAtStart_);
}

TEST_F(Enumeration, WithoutEventsOrApplication)
{
    EnumLog log;
    // A missing application and an application without an "Events" key are both reported as not
    // found, while an empty "Events" key is a successful walk without visits.
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), Run(&log, "B"));
    kstest::CreateKey(SettingsPath("C"));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), Run(&log, "C"));
    kstest::CreateKey(SettingsPath("D\\Events"));
    EXPECT_EQ(ERROR_SUCCESS, Run(&log, "D"));
    EXPECT_TRUE(log.visits.empty());
}

TEST_F(Enumeration, ASubkeyWithoutValuesIsAnEventOfZeros)
{
    kstest::CreateKey(EventPath("Bare"));
    // Cleared here so that the result can only come from this walk.
    gBareIsZero = false;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedEnumEvents("A", CheckBare, 0));
    EXPECT_TRUE(gBareIsZero);
}

TEST_F(Enumeration, AFailedReadEndsIt)
{
    // The opens of the walk: the application, "Events", then three per event
    // (the event below "Events", its two schedule keys): the 6th is the second
    // read's.
    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 6, 0);
    EnumLog log;
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), Run(&log));
    // The first event was read before the failure and is still handed to the callback; the failure
    // does not swallow it.
    EXPECT_EQ(1u, log.visits.size());
    // A walk that fails on the registry's side ends with its status.
    SeamFailRegistry("RegEnumKeyA", ERROR_ACCESS_DENIED, 3, 0);
    log = EnumLog{};
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), Run(&log));
    // The third name is the one that cannot be listed, so E1 and E2 are visited before the walk
    // ends with the error.
    EXPECT_EQ(2u, log.visits.size());
}

TEST_F(Enumeration, TheRecordCannotBeAllocated)
{
    // The first allocation is the records of a batch, the second its names.
    for (long nth : {1L, 2L}) {
        EnumLog log;
        SeamFailAllocation(nth);
        EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), Run(&log)) << nth;
        // Without the records or the names there is nothing to hand out, so the walk fails before
        // the first callback.
        EXPECT_TRUE(log.visits.empty()) << nth;
    }
    // A string of one event that cannot be allocated is only missing from it.
    EnumLog log;
    // The third allocation is the first string read for E1, its display name. The event is still
    // visited, and Collect logs the NULL as an empty string; E2 is unaffected.
    SeamFailAllocation(3);
    EXPECT_EQ(ERROR_SUCCESS, Run(&log));
    ASSERT_EQ(3u, log.visits.size());
    EXPECT_EQ("", log.visits[0].displayName);
    EXPECT_EQ("DisplayName 2", log.visits[1].displayName);
}

TEST_F(Enumeration, TheContextPassesUnchanged)
{
    gContextSeen = 0;
    // A number close to the top of the range, not a pointer to anything: it comes back equal only
    // if it is handed on as it is, without being followed.
    const KOSCHED_CONTEXT context = KOSCHED_CONTEXT(~KOSCHED_CONTEXT(0) - 5);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedEnumEvents("A", SeeContext, context));
    EXPECT_EQ(context, gContextSeen);
}

// --- Enumerations of many events ------------------------------------------------------

// On the Linux store the enumeration reads events ahead of its callbacks, in
// batches of up to 64. Whatever the batches, every event is visited once, in
// order, in the one record of the enumeration, and a callback sees each event
// as the callbacks before it left it.
class ManyEvents : public Events {
protected:
    // The zeros in front make the order of the names the order of the numbers, up to 999: "E002"
    // sorts before "E010", while "E2" would sort after "E10". CollectMany formats names the same
    // way and the two must agree.
    static std::string Name(long k)
    {
        char name[32];
        snprintf(name, sizeof name, "E%03ld", k);
        return name;
    }
    // Stores the events from up to but not including to, each with its own number as the mark, so
    // that a visited record can be traced to its name.
    void MakeEvents(long from, long to)
    {
        for (long k = from; k < to; k++) {
            Sample s(k);
            ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", Name(k).c_str(), &s.e)) << k;
        }
    }
};

struct ManyLog {
    std::set<const void *> records; // the addresses of the records seen
    std::vector<std::string> names;
    std::vector<long> marks;
    // Counted instead of asserted, since the callback runs inside the library's walk; the test
    // checks the count afterwards.
    int mismatches = 0;
    // Changes: at each event k with k % period == 5 (and k + 2 < events), event
    // k + 1 is set to mark 5000 + k + 1 and event k + 2 is deleted, by the callback
    // itself or by a second process it runs and waits for.
    long period = 0;
    long events = 0;
    bool inChild = false;
    int changeFailures = 0;
};

DWORD WINAPI CollectMany(LPCSTR, LPCSTR event, KoSchedEvent *record, KOSCHED_CONTEXT context)
{
    ManyLog *log = reinterpret_cast<ManyLog *>(context);
    long mark = record->DefaultSchedule.ScheduleValue;
    log->records.insert(record);
    log->names.push_back(event);
    log->marks.push_back(mark);
    if (!Sample(mark).Matches(*record, false))
        log->mismatches++;
    long k = atol(event + 1);
    if (log->period == 0 || k % log->period != 5 || k + 2 >= log->events)
        return 0;
    char next[32], gone[32];
    snprintf(next, sizeof next, "E%03ld", k + 1);
    snprintf(gone, sizeof gone, "E%03ld", k + 2);
    if (log->inChild) {
        if (kstest::RunChild("events_changer", {next, std::to_string(5000 + k + 1), gone}) != 0)
            log->changeFailures++;
        return 0;
    }
    Sample s(5000 + k + 1);
    if (KoSchedSetEvent("A", next, &s.e) != ERROR_SUCCESS || KoSchedDeleteEvent("A", gone) != ERROR_SUCCESS)
        log->changeFailures++;
    return 0;
}

// The arguments are the event to set, its new mark and the event to delete. The exit code tells
// which step failed: 1 the set, 2 the delete.
KSTEST_CHILD(events_changer)
{
    Sample s(atol(args.at(1).c_str()));
    if (KoSchedSetEvent("A", args.at(0).c_str(), &s.e) != ERROR_SUCCESS)
        return 1;
    return KoSchedDeleteEvent("A", args.at(2).c_str()) == ERROR_SUCCESS ? 0 : 2;
}

TEST_F(ManyEvents, EveryEventOnceInOrderAcrossBatchBoundaries)
{
    // The batches hold 1, 2, 4, ..., 64, 64, ... events: the counts end a batch
    // exactly, one short of it, or one past it.
    long made = 0;
    for (long count : {1L, 2L, 3L, 4L, 63L, 64L, 127L, 128L, 191L, 192L}) {
        MakeEvents(made, count);
        made = count;
        ManyLog log;
        ASSERT_EQ(ERROR_SUCCESS, KoSchedEnumEvents("A", CollectMany, reinterpret_cast<KOSCHED_CONTEXT>(&log))) << count;
        ASSERT_EQ(size_t(count), log.names.size()) << count;
        for (long k = 0; k < count; k++) {
            EXPECT_EQ(Name(k), log.names[size_t(k)]) << count;
            EXPECT_EQ(k, log.marks[size_t(k)]) << count;
        }
        EXPECT_EQ(0, log.mismatches) << count;
        EXPECT_EQ(1u, log.records.size()) << count << " events: one record serves every callback";
    }
}

// Counts the calls of the registry functions while it lives.
struct CountedCalls {
    CountedCalls() { SeamCountRegistry(1); }
    ~CountedCalls() { SeamCountRegistry(0); }
    long operator()(const char *op) const { return SeamRegistryCalls(op); }
};

TEST_F(ManyEvents, EachEventIsReadOnceWhenNothingChanges)
{
    const long kEvents = 70; // past the first batches of the read-ahead
    MakeEvents(0, kEvents);
    // The value queries of reading each event once, as KoSchedGetEvent reads it
    // (which values are absent differs from event to event).
    long once;
    {
        CountedCalls calls;
        for (long k = 0; k < kEvents; k++) {
            KoSchedEvent record = Zeroed();
            ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", Name(k).c_str(), &record));
            KoSchedFreeEvent(&record);
        }
        once = calls("RegQueryValueExA");
    }
    ASSERT_GT(once, 0);
    CountedCalls calls;
    ManyLog log;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedEnumEvents("A", CollectMany, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    EXPECT_EQ(size_t(kEvents), log.names.size());
    EXPECT_EQ(once, calls("RegQueryValueExA")) << "the values of each event are read once";
    EXPECT_EQ(kEvents + 1, calls("RegEnumKeyA")) << "each index once, and the end";
    EXPECT_EQ(1u, log.records.size());
}

TEST_F(ManyEvents, ACallbackSeesWhatTheCallbacksBeforeItChanged)
{
    struct Case {
        bool inChild;
        long events, period;
    } cases[] = {{false, 100, 10}, {true, 60, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inChild ? "changed by a second process" : "changed by the callback");
        KoSchedDeleteApp("A");
        kstest::CreateKey(SettingsPath("A"));
        MakeEvents(0, c.events);
        ManyLog log;
        log.period = c.period;
        log.events = c.events;
        log.inChild = c.inChild;
        ASSERT_EQ(ERROR_SUCCESS, KoSchedEnumEvents("A", CollectMany, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
        EXPECT_EQ(0, log.changeFailures);
        EXPECT_EQ(0, log.mismatches);
        EXPECT_EQ(1u, log.records.size()) << "one record serves every callback";
        std::vector<std::string> names;
        std::vector<long> marks;
        for (long k = 0; k < c.events; k++) {
            bool changed = k % c.period == 6 && k + 1 < c.events;
            bool deleted = k % c.period == 7 && k < c.events;
            if (deleted)
                continue;
            names.push_back(Name(k));
            marks.push_back(changed ? 5000 + k : k);
        }
        EXPECT_EQ(names, log.names);
        EXPECT_EQ(marks, log.marks);
    }
}

// --- A reader beside a writer in another process ------------------------------------

// The writer sets the event with one generation after another until the reader
// asks it to stop, then records the last generation it set.
const long kMaxGenerations = 20000;
// The number of changes the reader must exceed before it stops the writer. Its first read counts
// as a change too.
const long kChanges = 10;

KSTEST_CHILD(events_writer)
{
    (void)args;
    long g = 0;
    int failures = 0;
    // The limit ends the writer even if nobody asks it to stop.
    while (g < kMaxGenerations && !KeyExists(SettingsPath("A\\StopWriter"))) {
        g++;
        Sample s(g);
        if (KoSchedSetEvent("A", "E", &s.e) != ERROR_SUCCESS)
            failures++;
    }
    // Written after the last set and also when sets failed, because the reader loops until this
    // key appears.
    kstest::WriteDword(SettingsPath("A\\WriterDone"), "Last", DWORD(g));
    return failures == 0 ? 0 : 1;
}

// Each call is one transaction of the Linux store, so a read sees a set whole or
// not at all. The Windows registry makes no sequence of operations atomic: there
// a read can meet a set half way, and does.
TEST_F(Events, AReaderNeverSeesAHalfWrittenEvent)
{
#ifdef _WIN32
    GTEST_SKIP() << "the Windows registry makes no sequence of value writes atomic";
#endif
    // Made before the first set, so that the current schedule is stored as well and takes part in
    // the comparison.
    kstest::CreateKey(EventPath("E") + "\\CurrentSchedule");
    Sample first(kMaxGenerations + 1); // a mark the writer never uses
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &first.e));

    kstest::Child writer = kstest::StartChild("events_writer");
    ASSERT_NE(0, writer.id);
    // No sample has the mark -1, so the first read is counted as a change.
    long reads = 0, mixed = 0, lastSeen = -1, changes = 0;
    bool done = false;
    bool stopped = false;
    // Reads beside the writer until the event changed under the reader often
    // enough, then asks the writer to stop and reads until it has; one last read
    // after that sees its last generation.
    while (!done && mixed <= 3) {
        if (!stopped && changes > kChanges) {
            kstest::CreateKey(SettingsPath("A\\StopWriter"));
            stopped = true;
        }
        // Looked up before the read, not after it. Once the key is seen the writer has made its
        // last set, so the read that follows in this same round must return that generation; the
        // other way round, a set could slip in between unseen.
        done = KeyExists(SettingsPath("A\\WriterDone"));
        KoSchedEvent r = Zeroed();
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &r));
        long mark = r.DefaultSchedule.ScheduleValue;
        // The expected record is rebuilt from the value read. If other fields come from a
        // different generation, they do not fit this mark.
        Sample expected(mark);
        ::testing::AssertionResult whole = expected.Matches(r, true);
        if (!whole) {
            // A mixed read does not end the test at once; the loop gives up after the fourth.
            mixed++;
            ADD_FAILURE() << "read " << reads << " mixes generations: " << whole.message();
        }
        if (mark != lastSeen) {
            changes++;
            lastSeen = mark;
        }
        KoSchedFreeEvent(&r);
        reads++;
    }
    // Waiting for the writer to exit also ensures that "Last" is stored: the reader could see the
    // "WriterDone" key before its value is written.
    EXPECT_EQ(0, kstest::WaitChild(writer));
    EXPECT_EQ(0, mixed);
    std::string last;
    ASSERT_TRUE(kstest::ReadValue(SettingsPath("A\\WriterDone"), "Last", nullptr, &last));
    DWORD lastSet = 0;
    // The value comes back as raw bytes in a string, so it is copied into a DWORD rather than read
    // through a cast pointer.
    memcpy(&lastSet, last.data(), sizeof lastSet);
    EXPECT_EQ(long(lastSet), lastSeen) << "the last read sees the last set";
    RecordProperty("reads", int(reads));
    RecordProperty("generations_seen", int(changes));
    RecordProperty("generations_set", int(lastSet));
}

} // namespace
