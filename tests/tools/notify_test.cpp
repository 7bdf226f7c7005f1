// notify_test.cpp - what the host agent tells the desktop of finished runs:
// desktop notifications, received by a notification server written here
// with sd-bus that the test puts on a private session bus as
// org.freedesktop.Notifications (one that answers, none, one that never
// answers), and the tray's mark of an event whose last run failed, as a
// desktop reads and clears it. The real `kosched host` and `kosched` run the
// events.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include <systemd/sd-bus.h>

#include "model.h"
#include "notify.h"
#include "support/child.h"
#include "support/session_bus.h"

namespace {

using namespace std::chrono_literals;
using kstest::Clock;
using kstest::kWait;
using kstest::LNode;

// One Notify call as the server received it.
struct Notice {
    std::string appName, icon, summary, body;
    int urgency = -1;
};

// A notification server on the test's bus, served by a thread of its own.
// `answer` false: it takes the name and never reads its connection, as a
// server that hangs does.
struct NotificationServer {
    sd_bus *bus = nullptr;
    sd_bus_slot *slot = nullptr;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::mutex mutex;
    std::vector<Notice> notices; // under mutex
    int capabilityCalls = 0;     // under mutex

    static int Notify(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        NotificationServer *s = static_cast<NotificationServer *>(userdata);
        Notice n;
        const char *app, *icon, *summary, *body;
        uint32_t replaces;
        int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
        if (r >= 0)
            r = sd_bus_message_skip(m, "as");
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char *key;
            if ((r = sd_bus_message_read(m, "s", &key)) < 0)
                break;
            uint8_t urgency;
            if (strcmp(key, "urgency") == 0 && sd_bus_message_read(m, "v", "y", &urgency) >= 0)
                n.urgency = urgency;
            else
                sd_bus_message_skip(m, "v");
            r = sd_bus_message_exit_container(m);
        }
        if (r < 0)
            return r;
        n.appName = app;
        n.icon = icon;
        n.summary = summary;
        n.body = body;
        uint32_t id;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->notices.push_back(n);
            id = (uint32_t)s->notices.size();
        }
        return sd_bus_reply_method_return(m, "u", id);
    }
    static int Capabilities(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        NotificationServer *s = static_cast<NotificationServer *>(userdata);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            ++s->capabilityCalls;
        }
        return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
    }
    static int Information(sd_bus_message *m, void *, sd_bus_error *)
    {
        return sd_bus_reply_method_return(m, "ssss", "test server", "kosched tests", "1", "1.2");
    }
    static const sd_bus_vtable kVtable[];

    void Open(const std::string &address, bool answer = true)
    {
        ASSERT_GE(sd_bus_new(&bus), 0);
        ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
        ASSERT_GE(sd_bus_start(bus), 0);
        ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", kVtable, this),
                  0);
        ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.Notifications", 0), 0);
        if (!answer)
            return;
        thread = std::thread([this] {
            while (!quit) {
                int r = sd_bus_process(bus, nullptr);
                if (r < 0)
                    return;
                if (r == 0)
                    sd_bus_wait(bus, 50000);
            }
        });
    }
    std::vector<Notice> Notices()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notices;
    }
    // Waits until n notices came; false at the time-out.
    bool WaitFor(size_t n)
    {
        auto end = Clock::now() + kWait;
        while (Notices().size() < n && Clock::now() < end)
            usleep(20000);
        return Notices().size() >= n;
    }
    void Close()
    {
        quit = true;
        if (thread.joinable())
            thread.join();
        slot = sd_bus_slot_unref(slot);
        bus = sd_bus_flush_close_unref(bus);
    }
    ~NotificationServer() { Close(); }
};

const sd_bus_vtable NotificationServer::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", NotificationServer::Notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", NotificationServer::Capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", NotificationServer::Information, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

class Notify : public kstest::SessionBusTest {
protected:
    NotificationServer server;

    Notify() { noActivation = true; }

    void TearDown() override
    {
        host.Stop(); // before the server goes
        server.Close();
        kstest::SessionBusTest::TearDown();
    }

    // An application with an event "Ok" that exits 0 and one "Fail" that
    // exits 3, both due in years: they run when the test runs them.
    void CreateEvents()
    {
        KoSchedAppParams app = kstest::AppParams();
        app.Display = 1;
        ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
        for (const auto &[name, cmd] : {std::pair<const char *, const char *>{"Ok", "true"}, {"Fail", "exit 3"}})
            Kosched({"event", "create", "Demo", name, "--at", "2031-01-01T00:00", "--every", "1d", "--execute", cmd});
    }
    // Runs the event through the agent and waits for the end of its run.
    void RunToEnd(const std::string &event, const std::string &result)
    {
        std::string line = "finished execute of Demo\\" + event + ": " + result;
        size_t ended = 0;
        for (size_t at = host.seen.find(line); at != std::string::npos; at = host.seen.find(line, at + 1))
            ++ended;
        Kosched({"event", "run", "Demo", event});
        ASSERT_TRUE(host.WaitForCount(line, ended + 1)) << host.seen;
    }
};

TEST_F(Notify, TheModeChoosesWhichFinishedRunsAreShown)
{
    struct Case {
        const char *mode; // "" for the default
        std::vector<std::string> summaries;
    } cases[] = {
        {"", {"Demo\\Fail failed"}},
        {"failures", {"Demo\\Fail failed"}},
        {"all", {"Demo\\Ok finished", "Demo\\Fail failed"}},
        {"none", {}},
    };
    server.Open(address);
    CreateEvents();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("--notify ") + c.mode);
        size_t before = server.Notices().size();
        StartHost(*c.mode ? std::vector<std::string>{"--notify", c.mode} : std::vector<std::string>{});
        EXPECT_NE(std::string::npos, host.seen.find(std::string("desktop notifications of finished runs: ") +
                                                    (*c.mode ? c.mode : "failures")))
            << host.seen;
        // The success first: on the one connection, a notice of it would
        // come before the failure's.
        RunToEnd("Ok", "exit 0");
        RunToEnd("Fail", "exit 3");
        if (!c.summaries.empty()) {
            ASSERT_TRUE(server.WaitFor(before + c.summaries.size())) << host.seen;
        }
        host.Stop(); // the agent's last notices are sent or given up by now
        std::vector<Notice> all = server.Notices();
        std::vector<std::string> got;
        for (size_t i = before; i < all.size(); ++i)
            got.push_back(all[i].summary);
        EXPECT_EQ(c.summaries, got);
    }
    // What a failure's notice holds: the application, the event, the result.
    std::vector<Notice> all = server.Notices();
    ASSERT_FALSE(all.empty());
    const Notice &failed = all.front();
    EXPECT_EQ("KoSched", failed.appName);
    EXPECT_EQ("dialog-error", failed.icon);
    EXPECT_EQ(1, failed.urgency);
    EXPECT_EQ("exit 3\napplication Demo, event Fail, trigger manual", failed.body);
    const Notice &ok = all[2]; // --notify all: Ok's
    EXPECT_EQ("dialog-information", ok.icon);
    EXPECT_EQ(0, ok.urgency);
}

TEST_F(Notify, BadUsageOfTheOptionIsRefused)
{
    kstest::RunningProgram c = kstest::Start({"/bin/sh", "-c", KOSCHED_BIN " host --notify sometimes 2>&1"});
    c.WaitFor("\x01", 10s); // to the end of its output
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.out);
    c.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.seen;
    EXPECT_EQ("kosched: --notify sometimes: unknown choice; one of failures, all, none (see kosched host --help)\n",
              c.seen);
}

// A run that an agent killed during it left, and that ended unseen, is a
// failure that the next agent finds and shows.
TEST_F(Notify, ARunLostWithAKilledAgentIsShownByTheNextOne)
{
    server.Open(address);
    KoSchedAppParams app = kstest::AppParams();
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    Kosched({"event", "create", "Demo", "Long", "--at", "2031-01-01T00:00", "--every", "1d", "--execute", "sleep 60"});
    // The run, left by its agent, comes to the test, which ends it.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    StartHost();
    Kosched({"event", "run", "Demo", "Long"});
    pid_t run = (pid_t)atoi(host.WaitForLine("started execute of Demo\\Long (trigger manual): pid ").c_str());
    ASSERT_GT(run, 1) << host.seen;
    kill(host.pid, SIGKILL);
    waitpid(host.pid, nullptr, 0);
    host.pid = -1;
    host.Stop();
    kill(run, SIGKILL); // its group may not be made yet
    kill(-run, SIGKILL);
    EXPECT_EQ(run, waitpid(run, nullptr, 0));
    while (waitpid(-run, nullptr, 0) > 0) {
        // the rest of its group (a shell's child), all reaped
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    StartHost();
    EXPECT_NE(std::string::npos, host.seen.find("1 run of an agent before this one ended unseen")) << host.seen;
    ASSERT_TRUE(server.WaitFor(1)) << host.seen;
    Notice n = server.Notices()[0];
    EXPECT_EQ("Demo\\Long failed", n.summary);
    EXPECT_EQ("lost: the agent ended during the run\napplication Demo, event Long, trigger manual", n.body);
}

// Without a session bus, without a notification server, or with one that
// never answers (each call given up at its time-out), the agent says so once
// and goes on firing; it stops at once.
TEST_F(Notify, WithoutAServerThatAnswersTheAgentGoesOn)
{
    struct Case {
        const char *what;
        bool bus, server;
        const char *timeoutMs; // of each call ("": the agent's own, 10 s)
        const char *said;      // the one line of the log ("": none yet)
    } cases[] = {
        {"no session bus", false, false, "300", "notifications: no session bus"},
        {"no server", true, false, "300", "notifications: no notification server"},
        {"a server that never answers", true, true, "300", "notifications: the notification server does not answer"},
        {"a server that never answers, its calls under way at the stop", true, true, "", ""},
    };
    KoSchedAppParams app = kstest::AppParams();
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    Kosched({"event", "create", "Demo", "Often", "--every", "1s", "--execute", "exit 1"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bus)
            SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus-here");
        else
            SetEnv("DBUS_SESSION_BUS_ADDRESS", address);
        SetEnv("KOSCHED_HOST_TEST_NOTIFY_TIMEOUT_MS", c.timeoutMs);
        NotificationServer stuck;
        if (c.server)
            stuck.Open(address, false);
        StartHost();
        ASSERT_TRUE(host.WaitForCount("finished execute of Demo\\Often: exit 1", 3)) << host.seen;
        size_t first = host.seen.find(*c.said ? c.said : "notifications: ");
        EXPECT_EQ(*c.said != 0, first != std::string::npos) << host.seen;
        if (first != std::string::npos) {
            EXPECT_EQ(std::string::npos, host.seen.find("notifications: ", first + 1)) << "said once\n" << host.seen;
        }
        // The agent answers and stops without waiting for the server.
        Kosched({"host", "status"});
        auto stopAt = Clock::now();
        host.Stop();
        EXPECT_LT(Clock::now() - stopAt, 5s) << "stopping waits for no call to the server";
        stuck.Close();
    }
}

// --- the tray's mark of a failed run ----------------------------------------------------

// The item's Status property.
std::string Status(sd_bus *client, const std::string &service)
{
    char *text = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string status;
    if (sd_bus_get_property_string(client, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Status", &error, &text) >= 0)
        status = text;
    free(text);
    sd_bus_error_free(&error);
    return status;
}

TEST_F(Notify, TheTrayMarksAFailedRunUntilItIsLookedAt)
{
    CreateEvents();
    watcher.Open(address);
    StartHost({"--notify", "none"});
    std::string service = Registered();
    ASSERT_NE("", service);
    std::vector<std::string> statuses; // NewStatus signals
    sd_bus_slot *match = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  client, &match, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewStatus",
                  [](sd_bus_message *m, void *userdata, sd_bus_error *) {
                      const char *s;
                      if (sd_bus_message_read(m, "s", &s) >= 0)
                          static_cast<std::vector<std::string> *>(userdata)->push_back(s);
                      return 0;
                  },
                  &statuses),
              0);
    auto read = [&](LNode *root) { return GetLayout(service, root); };
    auto event = [](const LNode &root, const char *name) -> const LNode * {
        const LNode *app = root.Child("Demo");
        return app ? app->Child(name) : nullptr;
    };
    auto marked = [&](const LNode &r) {
        const LNode *e = event(r, "Fail");
        return e && !e->children.empty() && e->children[0].Label() == "Last run failed: exit 3";
    };
    auto signalled = [&](const std::string &status) {
        auto end = Clock::now() + kWait;
        while (Clock::now() < end && (statuses.empty() || statuses.back() != status))
            if (sd_bus_process(client, nullptr) == 0)
                sd_bus_wait(client, 100000);
        return !statuses.empty() && statuses.back() == status;
    };
    LNode root;
    GetLayout(service, &root);
    EXPECT_EQ("Active", Status(client, service));
    EXPECT_FALSE(marked(root));

    // A failure: the mark, the icons, the status.
    RunToEnd("Fail", "exit 3");
    ASSERT_TRUE(WaitForLayout(read, marked, &root)) << host.seen;
    const LNode *fail = event(root, "Fail");
    EXPECT_EQ("dialog-error", fail->Prop("icon-name"));
    EXPECT_EQ("0", fail->children[0].Prop("enabled"));
    EXPECT_EQ("dialog-error", root.Child("Demo")->Prop("icon-name"));
    EXPECT_EQ("", event(root, "Ok")->Prop("icon-name"));
    EXPECT_TRUE(signalled("NeedsAttention"));
    EXPECT_EQ("NeedsAttention", Status(client, service));
    sd_bus_message *pixmap = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ASSERT_GE(sd_bus_get_property(client, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                  "AttentionIconPixmap", &error, &pixmap, "a(iiay)"),
              0);
    EXPECT_GT(sd_bus_message_enter_container(pixmap, 'a', "(iiay)"), 0);
    EXPECT_GT(sd_bus_message_enter_container(pixmap, 'r', "iiay"), 0) << "an attention icon is drawn";
    sd_bus_message_unref(pixmap);
    sd_bus_error_free(&error);

    // The menu opens: the status goes back; the mark stays.
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", nullptr,
                                 nullptr, "i", 0),
              0);
    EXPECT_TRUE(signalled("Active"));
    EXPECT_EQ("Active", Status(client, service));
    GetLayout(service, &root);
    EXPECT_TRUE(marked(root));

    // The event's submenu opens: the mark goes.
    int32_t id = event(root, "Fail")->id;
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr,
                                 nullptr, "isvu", id, "opened", "s", "", 0u),
              0);
    EXPECT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r, "Fail") && !marked(r); }, &root))
        << host.seen;
    EXPECT_EQ("", event(root, "Fail")->Prop("icon-name"));
    EXPECT_EQ("", root.Child("Demo")->Prop("icon-name"));
    EXPECT_EQ(id, event(root, "Fail")->id) << "the event's node keeps its id";

    // Failed again, then a success of the same event: the mark goes with the
    // success, and so does the status no one looked at.
    RunToEnd("Fail", "exit 3");
    ASSERT_TRUE(WaitForLayout(read, marked, &root)) << host.seen;
    EXPECT_TRUE(signalled("NeedsAttention"));
    Kosched({"event", "set", "Demo", "Fail", "--execute", "true"});
    ASSERT_TRUE(host.WaitFor("refresh 1:")) << host.seen;
    RunToEnd("Fail", "exit 0");
    EXPECT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r, "Fail") && !marked(r); }, &root))
        << host.seen;
    EXPECT_TRUE(signalled("Active"));
    sd_bus_slot_unref(match);
}

// --- the option where users meet it ----------------------------------------------------

// Runs kosched to its end; its standard output.
std::string Output(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {KOSCHED_BIN};
    all.insert(all.end(), args.begin(), args.end());
    kstest::RunningProgram c = kstest::Start(all);
    c.WaitFor("\x01", 30s); // to the end of its output
    waitpid(c.pid, nullptr, 0);
    close(c.out);
    c.pid = -1;
    return c.seen;
}

TEST(NotifyOption, CompletionAndTheManualPageKnowIt)
{
    std::string dir = kstest::MakeTempDir("kosched-notify-man");
    ASSERT_NE("", dir);
    setenv("KOSCHED_REGISTRY", (dir + "/registry.db").c_str(), 1);
    EXPECT_EQ("words\nfailures\t\nall\t\nnone\t\n", Output({"__complete", "host", "--notify", ""}));
    EXPECT_EQ("words\n--notify=all\t\n", Output({"__complete", "host", "--notify=a"}));
    Output({"__man", dir});
    std::ifstream in(dir + "/kosched-host.1");
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, page.find("\\-\\-notify")) << page;
    EXPECT_NE(std::string::npos, page.find(".SH \"DESKTOP NOTIFICATIONS\"")) << page;
    EXPECT_NE(std::string::npos, page.find("NeedsAttention")) << page;
    unsetenv("KOSCHED_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// --- the mark in the menu builder, without D-Bus -----------------------------------------

TEST(NotifyModel, AFailedEventIsMarkedInItsSubmenuAndItsApplications)
{
    ks::tray::TreeApp app;
    app.info.key = "Demo";
    app.info.display = 1;
    app.info.mainIcon = "document-open";
    ks::tray::TreeEvent ok, bad;
    ok.info.name = "Ok";
    ok.info.executeCmd = "true";
    bad.info.name = "Bad";
    bad.info.executeCmd = "false";
    bad.info.eventIcon = "media-playback-start";
    bad.failed = "not started: no_such";
    app.events = {ok, bad};
    ks::tray::Tree tree;
    tree.apps.push_back(app);
    ks::tray::Menu menu = ks::tray::BuildMenu(tree, [](const std::string &) { return false; });
    ASSERT_EQ(1u, menu.root.children.size());
    const ks::tray::Node &a = menu.root.children[0];
    EXPECT_TRUE(a.failed);
    EXPECT_EQ("dialog-error", a.icon.value);
    ASSERT_EQ(2u, a.children.size());
    const ks::tray::Node &okNode = a.children[0], &badNode = a.children[1];
    EXPECT_FALSE(okNode.failed);
    EXPECT_EQ(ks::tray::Icon::NoIcon, okNode.icon.kind);
    EXPECT_TRUE(badNode.failed);
    EXPECT_EQ("dialog-error", badNode.icon.value) << "in place of the event's own icon";
    EXPECT_EQ(ks::tray::Action::Looked, badNode.action.kind);
    EXPECT_EQ("Bad", badNode.action.name);
    ASSERT_FALSE(badNode.children.empty());
    EXPECT_EQ("Last run failed: not started: no__such", badNode.children[0].label);
    EXPECT_FALSE(badNode.children[0].enabled);
    EXPECT_EQ("Run now", badNode.children[1].label);

    // Unmarked, the event has its own icon and its application its own.
    tree.apps[0].events[1].failed.clear();
    ks::tray::Menu plain = ks::tray::BuildMenu(tree, [](const std::string &) { return false; });
    EXPECT_FALSE(plain.root.children[0].failed);
    EXPECT_EQ("document-open", plain.root.children[0].icon.value);
    EXPECT_EQ("media-playback-start", plain.root.children[0].children[1].icon.value);
    EXPECT_EQ(badNode.key, plain.root.children[0].children[1].key) << "the same node, marked or not";
}

// --- the notice's texts ------------------------------------------------------------------

TEST(NotifyText, TheBodyIsEscapedForAServerThatReadsMarkup)
{
    ks::host::RunNotice n{"App", "Ev", "manual", "not started: <a & b>\xFF", true};
    EXPECT_EQ("App\\Ev failed", ks::host::NoticeSummary(n));
    EXPECT_EQ("not started: &lt;a &amp; b&gt;\xEF\xBF\xBD\napplication App, event Ev, trigger manual",
              ks::host::NoticeBody(n, true));
    EXPECT_EQ("not started: <a & b>\xEF\xBF\xBD\napplication App, event Ev, trigger manual",
              ks::host::NoticeBody(n, false));
    ks::host::NotifyMode mode;
    EXPECT_TRUE(ks::host::ParseNotifyMode("ALL", &mode));
    EXPECT_EQ(ks::host::NotifyMode::All, mode);
    EXPECT_FALSE(ks::host::ParseNotifyMode("some", &mode));
}

} // namespace
