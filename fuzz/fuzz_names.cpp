// fuzz_names.cpp - arbitrary application and event names (backslashes, very
// long, high bytes, no terminator inside the input) through create, get,
// enumerate and delete. No call may crash, leak or leave a key open; an event
// that was scheduled reads back as written, and one that was deleted is gone.
//
// Input: [flags][application name] 0x00 [event name]; flags bits 0-3 repeat the
// application name (1 + n times), bits 4-7 the event name, so that short inputs
// reach long names.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"

namespace {

std::string Repeat(const std::string &s, unsigned times)
{
    std::string out;
    for (unsigned i = 0; i < times; i++)
        out += s;
    return out;
}

DWORD WINAPI OnEvent(LPCSTR app, LPCSTR name, KoSchedEvent *ev, KOSCHED_CONTEXT context)
{
    fuzzing::Touch(app);
    fuzzing::Touch(name);
    fuzzing::Touch(ev->DisplayName);
    ++*reinterpret_cast<long *>(context);
    return 0;
}

DWORD WINAPI OnApp(LPCSTR name, KoSchedAppParams *app, KOSCHED_CONTEXT context)
{
    fuzzing::Touch(name);
    fuzzing::Touch(app->AppName);
    ++*reinterpret_cast<long *>(context);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::UseFreshStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t flags = data[0];
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t restSize = size - 1;
    const void *zero = memchr(rest, 0, restSize);
    size_t appLength = zero ? static_cast<size_t>(static_cast<const char *>(zero) - rest) : restSize;
    std::string app = Repeat(std::string(rest, appLength), 1 + (flags & 15));
    std::string event;
    if (zero) {
        // The event name ends at the next zero, as a C string would.
        std::string tail(rest + appLength + 1, restSize - appLength - 1);
        event = Repeat(tail.c_str(), 1 + (flags >> 4));
    }
    long keysAtStart = SeamOpenKeyCount();

    static char text[] = "fuzzed";
    KoSchedAppParams params{};
    params.cbSize = sizeof params;
    params.AppName = text;
    DWORD created = KoSchedCreateApp(app.c_str(), &params);
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedCreateApp");
    if (app.empty() && created != ERROR_INVALID_PARAMETER)
        fuzzing::Fail("KoSchedCreateApp of an empty name", static_cast<long>(created));

    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    ev.DisplayName = text;
    DWORD scheduled = KoSchedScheduleEvent(app.c_str(), event.c_str(), &ev);
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedScheduleEvent");
    if ((app.empty() || event.empty()) && scheduled != ERROR_INVALID_PARAMETER)
        fuzzing::Fail("KoSchedScheduleEvent of an empty name", static_cast<long>(scheduled));

    KoSchedEvent got{};
    got.cbSize = sizeof got;
    DWORD status = KoSchedGetEvent(app.c_str(), event.c_str(), &got);
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedGetEvent");
    if (scheduled == ERROR_SUCCESS &&
        (status != ERROR_SUCCESS || !got.DisplayName || strcmp(got.DisplayName, text) != 0))
        fuzzing::Fail("a scheduled event does not read back", static_cast<long>(status));
    KoSchedFreeEvent(&got);

    long count = 0;
    KoSchedEnumEvents(app.c_str(), OnEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedEnumEvents");
    count = 0;
    KoSchedEnumApps(OnApp, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedEnumApps");

    KoSchedAppParams appGot{};
    appGot.cbSize = sizeof appGot;
    KoSchedGetAppParams(app.c_str(), &appGot);
    KoSchedFreeAppParams(&appGot);

    DWORD deleted = KoSchedDeleteEvent(app.c_str(), event.c_str());
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedDeleteEvent");
    if (scheduled == ERROR_SUCCESS && deleted != ERROR_SUCCESS)
        fuzzing::Fail("a scheduled event cannot be deleted", static_cast<long>(deleted));
    if (deleted == ERROR_SUCCESS) {
        got = KoSchedEvent{};
        got.cbSize = sizeof got;
        if (KoSchedGetEvent(app.c_str(), event.c_str(), &got) == ERROR_SUCCESS)
            fuzzing::Fail("a deleted event still reads");
        KoSchedFreeEvent(&got);
    }
    KoSchedDeleteApp(app.c_str());
    fuzzing::ExpectNoOpenKeys(keysAtStart, "key handles open after KoSchedDeleteApp");
    fuzzing::ClearSettings();
    return 0;
}
