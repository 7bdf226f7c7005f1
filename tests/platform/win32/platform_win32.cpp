// platform_win32.cpp - the Windows platform layer on its own: the frame-based
// fault barrier, the subtree delete behind RegDeleteKeyA, and the test seams
// of the test build, over the real services.
#include "support/support.h"

#include "platform.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

// The registry's own RegDeleteKeyA, past the test build's seams.
LONG RegistryDeleteKey(HKEY parent, const char *path)
{
    typedef LONG(WINAPI * DeleteKey)(HKEY, LPCSTR);
    DeleteKey deleteKey = reinterpret_cast<DeleteKey>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("advapi32.dll"), "RegDeleteKeyA")));
    return deleteKey(parent, path);
}

void *HandlerChain()
{
    void *head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// --- Bodies ----------------------------------------------------------------------

volatile int *volatile gNull = nullptr;

DWORD Succeeds(void *)
{
    return 42;
}
DWORD WritesNull(void *)
{
    *gNull = 1;
    return 1;
}
DWORD ReadsUnreadable(void *)
{
    return *static_cast<volatile DWORD *>(kstest::UnreadablePointer());
}
DWORD WritesUnreadable(void *)
{
    *static_cast<volatile DWORD *>(kstest::UnreadablePointer()) = 5;
    return 1;
}
DWORD Raises(void *code)
{
    RaiseException(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(code)), 0, 0, nullptr);
    return 1;
}
DWORD RaisesNoncontinuable(void *code)
{
    ULONG_PTR info[2] = {1, 2};
    RaiseException(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(code)), EXCEPTION_NONCONTINUABLE, 2, info);
    return 1;
}
DWORD DividesByZero(void *divisor)
{
    volatile int zero = static_cast<int>(reinterpret_cast<ULONG_PTR>(divisor));
    return 10 / zero;
}
DWORD Throws(void *)
{
    throw std::runtime_error("thrown by a callback");
}
DWORD ThrowsInt(void *)
{
    throw 7;
}
DWORD BreaksIn(void *)
{
    __asm__ __volatile__("int3");
    return 1;
}
volatile bool gStopRecursing = false;
DWORD Recurses(void *arg)
{
    volatile char frame[4096];
    if (gStopRecursing)
        return 0;
    frame[0] = static_cast<char>(reinterpret_cast<ULONG_PTR>(arg));
    return Recurses(const_cast<char *>(frame)) + frame[1];
}

// A caller's callback reached through a function pointer, as an enumeration calls it.
typedef DWORD(WINAPI *Callback)(void *context);
struct CallbackCall {
    Callback callback;
    void *context;
};
DWORD CallsCallback(void *arg)
{
    CallbackCall *call = static_cast<CallbackCall *>(arg);
    return call->callback(call->context);
}
DWORD WINAPI FaultingCallback(void *)
{
    return WritesNull(nullptr);
}
DWORD WINAPI ThrowingCallback(void *)
{
    return Throws(nullptr);
}
DWORD WINAPI RaisingCallback(void *code)
{
    return Raises(code);
}

TEST(Guard, EveryStructuredExceptionBecomesItsCode)
{
    struct Case {
        const char *what;
        PlatformBody body;
        void *arg;
        DWORD status;
    } cases[] = {
        {"a body that returns", Succeeds, nullptr, 42},
        {"a write through NULL", WritesNull, nullptr, EXCEPTION_ACCESS_VIOLATION},
        {"a read of an inaccessible page", ReadsUnreadable, nullptr, EXCEPTION_ACCESS_VIOLATION},
        {"a write of an inaccessible page", WritesUnreadable, nullptr, EXCEPTION_ACCESS_VIOLATION},
        {"an integer division by zero", DividesByZero, nullptr, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {"a breakpoint", BreaksIn, nullptr, EXCEPTION_BREAKPOINT},
        {"RaiseException, an application code", Raises, reinterpret_cast<void *>(0xE0001234u), 0xE0001234u},
        {"RaiseException, a low code", Raises, reinterpret_cast<void *>(0x00000057u), 0x57u},
        {"RaiseException, noncontinuable", RaisesNoncontinuable, reinterpret_cast<void *>(0xC0DE0001u), 0xC0DE0001u},
        {"RaiseException, the C++ code", Raises, reinterpret_cast<void *>(0xE06D7363u), 0xE06D7363u},
        {"a C++ exception", Throws, nullptr, 0xE06D7363u},
        {"a C++ exception of another type", ThrowsInt, nullptr, 0xE06D7363u},
    };
    void *chain = HandlerChain();
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, PlatformGuard(c.body, c.arg)) << c.what;
        EXPECT_EQ(chain, HandlerChain()) << c.what << ": the handler chain is as before";
    }
}

TEST(Guard, ExceptionsInsideACallersCallbackAreCaught)
{
    struct Case {
        Callback callback;
        void *context;
        DWORD status;
    } cases[] = {
        {FaultingCallback, nullptr, EXCEPTION_ACCESS_VIOLATION},
        {ThrowingCallback, nullptr, 0xE06D7363u},
        {RaisingCallback, reinterpret_cast<void *>(0xE0000005u), 0xE0000005u},
    };
    for (const Case &c : cases) {
        CallbackCall call = {c.callback, c.context};
        EXPECT_EQ(c.status, PlatformGuard(CallsCallback, &call));
    }
}

DWORD InnerCatchesItsOwn(void *)
{
    DWORD inner = PlatformGuard(WritesNull, nullptr);
    return inner == EXCEPTION_ACCESS_VIOLATION ? 1000 : inner;
}
DWORD FaultsAfterAnInnerBarrier(void *)
{
    if (PlatformGuard(Raises, reinterpret_cast<void *>(0xE0000001u)) != 0xE0000001u)
        return 1;
    if (PlatformGuard(Succeeds, nullptr) != 42)
        return 2;
    return Raises(reinterpret_cast<void *>(0xE0000002u));
}
DWORD Nests(void *depth)
{
    ULONG_PTR n = reinterpret_cast<ULONG_PTR>(depth);
    if (n == 0)
        return WritesNull(nullptr);
    DWORD inner = PlatformGuard(Nests, reinterpret_cast<void *>(n - 1));
    return inner == EXCEPTION_ACCESS_VIOLATION ? 0xABC : inner;
}

TEST(Guard, BarriersNestAndTheInnermostHandles)
{
    void *chain = HandlerChain();
    EXPECT_EQ(1000u, PlatformGuard(InnerCatchesItsOwn, nullptr));
    EXPECT_EQ(0xE0000002u, PlatformGuard(FaultsAfterAnInnerBarrier, nullptr));
    EXPECT_EQ(0xABCu, PlatformGuard(Nests, reinterpret_cast<void *>(40)));
    EXPECT_EQ(chain, HandlerChain());
}

TEST(Guard, ManyFaultsInARowLeaveNothingBehind)
{
    void *chain = HandlerChain();
    for (int i = 0; i < 5000; i++) {
        ASSERT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(WritesNull, nullptr)) << i;
        ASSERT_EQ(0xE06D7363u, PlatformGuard(Throws, nullptr)) << i;
    }
    EXPECT_EQ(chain, HandlerChain());
    EXPECT_EQ(42u, PlatformGuard(Succeeds, nullptr));
}

TEST(Guard, ThreadsHaveBarriersOfTheirOwn)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 500; i++) {
                if (PlatformGuard((i + t) % 2 ? WritesNull : Succeeds, nullptr) !=
                    ((i + t) % 2 ? EXCEPTION_ACCESS_VIOLATION : 42u))
                    wrong++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(Guard, AStackOverflowIsCaughtOnAFreshThread)
{
    // A thread overflows its stack once: the guard page is used up afterwards.
    DWORD status = 0;
    std::thread thread([&status] { status = PlatformGuard(Recurses, nullptr); });
    thread.join();
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW), status);
}

// --- RegDeleteKeyA over a subtree -------------------------------------------------

class DeleteTree : public kstest::StoreTest {};

TEST_F(DeleteTree, TheKeyGoesWithEverythingBelowItAndNothingElse)
{
    kstest::CreateKey(SettingsPath("A\\Events\\E\\DefaultSchedule"));
    kstest::CreateKey(SettingsPath("A\\Events\\E\\CurrentSchedule"));
    kstest::CreateKey(SettingsPath("A\\Events\\F"));
    kstest::CreateKey(SettingsPath("A\\Menus\\A\\Item"));
    kstest::WriteDword(SettingsPath("A\\Events\\E\\CurrentSchedule"), "LFT_Year", 2024);
    kstest::WriteValue(SettingsPath("A"), "AppName", REG_SZ, std::string("A\0", 2));
    kstest::CreateKey(SettingsPath("B\\Events\\E"));

    // The registry itself refuses a key that has subkeys.
    ASSERT_EQ(ERROR_ACCESS_DENIED, RegistryDeleteKey(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str()));

    EXPECT_EQ(ERROR_SUCCESS, PlatformDeleteKeyTree(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str()));
    EXPECT_FALSE(KeyExists(SettingsPath("A")));
    EXPECT_TRUE(KeyExists(SettingsPath("B\\Events\\E")));
    EXPECT_EQ(std::vector<std::string>{"B"}, kstest::SubkeyNames(SettingsPath("")));
}

TEST_F(DeleteTree, RelativePathsBelowAnOpenKey)
{
    kstest::CreateKey(SettingsPath("A\\Events\\E\\DefaultSchedule"));
    kstest::CreateKey(SettingsPath("A\\Events\\G"));
    HKEY app = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str(), &app));
    EXPECT_EQ(ERROR_SUCCESS, PlatformDeleteKeyTree(app, "Events\\E"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatformDeleteKeyTree(app, "Events\\E"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatformDeleteKeyTree(app, "Missing\\Key"));
    RegCloseKey(app);
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Events\\E")));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events\\G")));
}

TEST_F(DeleteTree, WideAndDeepTrees)
{
    std::string deep = "A";
    for (int i = 0; i < 30; i++)
        deep += "\\L" + std::to_string(i);
    kstest::CreateKey(SettingsPath(deep));
    for (int i = 0; i < 300; i++)
        kstest::CreateKey(SettingsPath("A\\Wide\\K" + std::to_string(i)));
    EXPECT_EQ(ERROR_SUCCESS, PlatformDeleteKeyTree(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str()));
    EXPECT_FALSE(KeyExists(SettingsPath("A")));
}

// --- The seams of the test build --------------------------------------------------

class Seams : public kstest::StoreTest {};

TEST_F(Seams, PlannedRegistryFailuresHitTheNthCall)
{
    kstest::CreateKey(SettingsPath("A"));
    const std::string path = SettingsPath("A");
    HKEY key = nullptr;

    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 2, 0);
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
    RegCloseKey(key);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
    RegCloseKey(key);

    SeamFailRegistry("RegSetValueExA", ERROR_DISK_FULL, 1, 1);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
    DWORD one = 1;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ERROR_DISK_FULL, RegSetValueExA(key, "V", 0, REG_DWORD, (const BYTE *)&one, 4));
    SeamFailRegistry(nullptr, 0, 0, 0);
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_DWORD, (const BYTE *)&one, 4));

    SeamFailRegistry("RegDeleteKeyA", ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()));
    RegCloseKey(key);
    EXPECT_TRUE(KeyExists(path)) << "a planned failure does nothing";
}

// A planned failure is still to come until its call is made (with repeat
// too), and none once every plan is cleared.
TEST_F(Seams, APlannedFailureIsPendingUntilItsCallIsMade)
{
    EXPECT_EQ(0, SeamFailurePending()) << "nothing planned";
    kstest::CreateKey(SettingsPath("A"));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str(), &key));
    DWORD one = 1;
    SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, 2, 0);
    EXPECT_NE(0, SeamFailurePending());
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "A", 0, REG_DWORD, (const BYTE *)&one, 4));
    EXPECT_NE(0, SeamFailurePending()) << "the first call is not the planned one";
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "B", 0, REG_DWORD, (const BYTE *)&one, 4));
    EXPECT_EQ(0, SeamFailurePending()) << "the planned call failed";

    SeamFailRegistry("RegSetValueExA", ERROR_DISK_FULL, 1, 1);
    EXPECT_EQ(ERROR_DISK_FULL, RegSetValueExA(key, "C", 0, REG_DWORD, (const BYTE *)&one, 4));
    EXPECT_EQ(0, SeamFailurePending()) << "failing from now on, none still to come";
    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 5, 0);
    SeamFailRegistry(nullptr, 0, 0, 0);
    EXPECT_EQ(0, SeamFailurePending());
    RegCloseKey(key);

    SeamFailAllocation(2);
    HLOCAL first = LocalAlloc(LMEM_ZEROINIT, 16);
    EXPECT_NE(0, SeamFailurePending());
    EXPECT_EQ(nullptr, LocalAlloc(LMEM_ZEROINIT, 16));
    EXPECT_EQ(0, SeamFailurePending());
    LocalFree(first);
    SeamFailAllocation(3);
    SeamFailAllocation(0);
    EXPECT_EQ(0, SeamFailurePending());
}

TEST_F(Seams, OpenKeysAreCounted)
{
    kstest::CreateKey(SettingsPath("A"));
    long before = SeamOpenKeyCount();
    HKEY a = nullptr, b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str(), &a));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(a, "B", &b));
    EXPECT_EQ(before + 2, SeamOpenKeyCount());
    RegCloseKey(b);
    RegCloseKey(a);
    EXPECT_EQ(before, SeamOpenKeyCount());
}

TEST_F(Seams, AllocationFailuresAndTheClock)
{
    SeamFailAllocation(2);
    HLOCAL first = LocalAlloc(LMEM_ZEROINIT, 16);
    HLOCAL second = LocalAlloc(LMEM_ZEROINIT, 16);
    HLOCAL third = LocalAlloc(LMEM_ZEROINIT, 16);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, second);
    EXPECT_NE(nullptr, third);
    LocalFree(first);
    LocalFree(third);

    SYSTEMTIME fixed = {2031, 7, 2, 15, 13, 14, 15, 16};
    SeamSetClock(&fixed);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(0, memcmp(&fixed, &now, sizeof now));
    SeamSetClock(nullptr);
    GetLocalTime(&now);
    EXPECT_NE(2031, now.wYear);
}

TEST_F(Seams, TheCodePageDecidesWhatACharacterIs)
{
    // "\x95\x5C" is one character in code page 932 (its second byte looks like a
    // backslash); in 1252 it is two.
    const char text[] = "ab\x95\x5C";
    const char *end = text + sizeof text - 1;
    SeamSetCodePage(932);
    EXPECT_EQ(932u, GetACP());
    EXPECT_TRUE(IsDBCSLeadByte(0x95));
    EXPECT_EQ(text + 2, CharPrevA(text, end));
    SeamSetCodePage(1252);
    EXPECT_FALSE(IsDBCSLeadByte(0x95));
    EXPECT_EQ(text + 3, CharPrevA(text, end));
    SeamSetCodePage(65001);
    const char utf8[] = "a\xC3\xA9"; // a, e-acute
    EXPECT_EQ(utf8 + 1, CharPrevA(utf8, utf8 + 3));
    EXPECT_EQ(utf8, CharPrevA(utf8, utf8 + 1));
    EXPECT_EQ(utf8, CharPrevA(utf8, utf8));
}

} // namespace
