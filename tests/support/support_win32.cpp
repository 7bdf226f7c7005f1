// support_win32.cpp - the Windows side of the test support: the settings tree of
// the real registry wiped around each test, a real host window of class
// "RDTessaryClass" served by a thread of its own, and child processes started
// with CreateProcess from this test program.
#include "support/support.h"

#include <atomic>

namespace kstest {

// The tree every test starts and ends without: the vendor's key above the
// settings root, so that the root and its parents are created by the calls
// under test.
static const char kTestTree[] = "Software\\Kovane";

static void ResetSeams()
{
    SeamSetClock(NULL);
    SeamFailAllocation(0);
    SeamFailRegistry(NULL, 0, 0, 0);
    SeamSetCodePage(0);
}

static void WipeTree()
{
    LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTestTree);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTestTree);
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kTestTree, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        ADD_FAILURE() << "cannot remove HKLM\\" << kTestTree;
    }
}

void StoreTest::SetUp()
{
    char base[MAX_PATH], name[MAX_PATH];
    DWORD length = GetTempPathA(sizeof base, base);
    ASSERT_TRUE(length > 0 && length < sizeof base);
    ASSERT_NE(0u, GetTempFileNameA(base, "kst", 0, name)); // creates the file
    DeleteFileA(name);
    ASSERT_TRUE(CreateDirectoryA(name, NULL)) << name;
    dir_ = name;
    ResetSeams();
    WipeTree();
    keysAtStart_ = SeamOpenKeyCount();
}

static void RemoveDirectoryTree(const std::string &dir)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
}

void StoreTest::TearDown()
{
    EXPECT_EQ(keysAtStart_, SeamOpenKeyCount()) << "key handles left open";
    ResetSeams();
    WipeTree();
    if (!dir_.empty())
        RemoveDirectoryTree(dir_);
}

// --- Host ------------------------------------------------------------------------

struct Host::Impl {
    HANDLE thread = NULL;
    HANDLE ready = NULL; // set once the window exists (or could not be made)
    HWND window = NULL;
    DWORD threadId = 0;
    std::atomic<int> refreshes{0};
    std::atomic<int> messages{0};
    long reply = 1;
    Host *owner = nullptr;
};

static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        CREATESTRUCTA *create = reinterpret_cast<CREATESTRUCTA *>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    Host::Impl *impl = reinterpret_cast<Host::Impl *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // The window system sends its own messages to every window; what a caller
    // sends lies at WM_USER and above, and only that counts.
    if (impl != nullptr && message >= WM_USER) {
        impl->messages++;
        if (message == KOSCHED_REFRESH_MESSAGE) {
            int count = ++impl->refreshes;
            if (impl->owner->onRefresh)
                impl->owner->onRefresh(count);
        }
        return impl->reply;
    }
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

static bool RegisterHostClass()
{
    static const bool registered = [] {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = HostWindowProc;
        windowClass.hInstance = GetModuleHandleA(NULL);
        windowClass.lpszClassName = KOSCHED_HOST_CLASS;
        return RegisterClassA(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

static DWORD WINAPI HostThread(void *arg)
{
    Host::Impl *impl = static_cast<Host::Impl *>(arg);
    // A top-level window (not a message-only one), so that FindWindowA sees it.
    impl->window = CreateWindowExA(0, KOSCHED_HOST_CLASS, "KoSched test host", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                                   GetModuleHandleA(NULL), impl);
    SetEvent(impl->ready);
    if (impl->window == NULL)
        return 1;
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}

Host::Host(long reply) : impl_(new Impl)
{
    impl_->reply = reply;
    impl_->owner = this;
    if (!RegisterHostClass()) {
        ADD_FAILURE() << "cannot register the host window class";
        return;
    }
    impl_->ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    impl_->thread = CreateThread(NULL, 0, HostThread, impl_, 0, &impl_->threadId);
    if (impl_->thread == NULL) {
        ADD_FAILURE() << "cannot start the host thread";
        return;
    }
    WaitForSingleObject(impl_->ready, INFINITE);
    EXPECT_NE(nullptr, impl_->window) << "cannot own the host window";
}

Host::~Host()
{
    if (impl_->thread != NULL) {
        if (impl_->window != NULL)
            PostMessageA(impl_->window, WM_CLOSE, 0, 0);
        WaitForSingleObject(impl_->thread, INFINITE);
        CloseHandle(impl_->thread);
    }
    if (impl_->ready != NULL)
        CloseHandle(impl_->ready);
    delete impl_;
}

int Host::refreshes() const
{
    return impl_->refreshes;
}
int Host::messages() const
{
    return impl_->messages;
}

// --- Child processes ---------------------------------------------------------------

// The exit code a child killed by KillChild ends with. It, and the exception
// code of a child that died of an unhandled fault, read as -1 (killed).
static const UINT kKilledExitCode = 0xDEADC0DEu;

static bool DiedOfFault(DWORD code)
{
    return code == kKilledExitCode || (code & 0xC0000000u) == 0xC0000000u;
}

// Quotes one argument so that the C runtime's command-line parser gives it back
// unchanged.
static std::string QuoteArgument(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

Child StartChild(const std::string &mode, const std::vector<std::string> &args)
{
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, self, sizeof self);
    if (length == 0 || length >= sizeof self)
        return Child{};
    std::string commandLine = QuoteArgument(self) + " --child " + QuoteArgument(mode);
    for (const std::string &arg : args)
        commandLine += " " + QuoteArgument(arg);
    std::vector<char> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(self, buffer.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return Child{};
    CloseHandle(process.hThread);
    return Child{static_cast<long long>(reinterpret_cast<ULONG_PTR>(process.hProcess))};
}

int WaitChild(Child child)
{
    if (child.id == 0)
        return -1;
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(child.id));
    DWORD code = kKilledExitCode;
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code))
        code = kKilledExitCode;
    CloseHandle(process);
    return DiedOfFault(code) ? -1 : static_cast<int>(code);
}

void KillChild(Child child)
{
    if (child.id != 0)
        TerminateProcess(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(child.id)), kKilledExitCode);
}

int RunChild(const std::string &mode, const std::vector<std::string> &args)
{
    return WaitChild(StartChild(mode, args));
}

void *UnreadablePointer()
{
    static void *page = VirtualAlloc(NULL, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    return page;
}

} // namespace kstest
