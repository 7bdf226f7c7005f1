// tray_test.cpp - the host agent's menu on the desktop. The menu builder is
// checked on its own (tree in, menu out); the tray itself as a desktop meets
// it: the real `kosched host` on a private dbus-daemon, a StatusNotifierWatcher
// written with sd-bus (tests/support/session_bus.h), the tree registered
// through the library, the menu read and clicked over D-Bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "KoSched.h"
#include "model.h"
#include "support/run_as.h"
#include "support/session_bus.h"

namespace {

using namespace std::chrono_literals;
using kstest::AppParams;
using Child = kstest::RunningProgram;
using kstest::Clock;
using kstest::CreateMenu;
using kstest::kWait;
using kstest::LNode;
using kstest::ReadNode;
using kstest::Start;
using kstest::WaitForLayout;
using kstest::Watcher;

// --- the menu builder, without D-Bus ------------------------------------------------

TEST(TrayModel, SafeTextShowsControlsAndBadBytesVisibly)
{
    // Control characters below 0x20 become the matching picture at U+2400 plus their code: tab is
    // 9, so U+2409, which is E2 90 89 in UTF-8. DEL has its own picture, U+2421. Bytes that are
    // not valid UTF-8 each become one U+FFFD (EF BF BD), so the overlong slash gives two and the
    // encoded surrogate three. C2 85 is valid UTF-8 for one C1 control, so it gives a single
    // U+FFFD. The NUL case passes its length, 5, since a plain literal would end at the NUL.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"tab\there", "tab\xE2\x90\x89here"}, // U+2409
        {"nl\n", "nl\xE2\x90\x8A"},
        {std::string("nul\0x", 5), "nul\xE2\x90\x80x"},
        {"del\x7F", "del\xE2\x90\xA1"},
        {"bad\xFFz", "bad\xEF\xBF\xBDz"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong '/'
        {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"c1\xC2\x85", "c1\xEF\xBF\xBD"},
    };
    // The index goes into the message because the odd bytes of a failing case are hard to
    // recognise in the output.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].out, ks::tray::SafeText(cases[i].in)) << "case " << i;
    // In a dbusmenu label a single underscore marks the access key of the next letter, so a
    // literal one has to be doubled.
    EXPECT_EQ("a__b", ks::tray::SafeLabel("a_b"));
}

TEST(TrayModel, IconsResolveAgainstTheBasePath)
{
    // The resolver asks this callable whether a file is there, so the cases need no files on disk.
    // Two paths exist for it, and a resolved path has to match one of them to the letter.
    auto exists = [](const std::string &p) { return p == "/opt/demo/icons/app.png" || p == "/abs/x.png"; };
    using ks::tray::Icon;
    // A path that exists becomes a File, with a relative one joined to the base and backslashes
    // turned into slashes: "icons\app.png" under /opt/demo gives /opt/demo/icons/app.png. A path
    // or file name that is not found falls back to the generic theme icon; "missing.ico" shows
    // that a name with an extension counts as a file even without a slash. A bare name such as
    // "document-open" goes through as a theme name, with or without a base.
    struct Case {
        ks::OptString value;
        std::string base;
        Icon::Kind kind;
        std::string out;
    } cases[] = {
        {std::nullopt, "/opt/demo", Icon::NoIcon, ""},
        {"", "/opt/demo", Icon::NoIcon, ""},
        {"/abs/x.png", "", Icon::File, "/abs/x.png"},
        {"/abs/gone.png", "/opt/demo", Icon::ThemeName, ks::tray::kGenericIcon},
        {"icons/app.png", "/opt/demo", Icon::File, "/opt/demo/icons/app.png"},
        {"icons\\app.png", "/opt/demo", Icon::File, "/opt/demo/icons/app.png"},
        {"icons/none.png", "/opt/demo", Icon::ThemeName, ks::tray::kGenericIcon},
        {"missing.ico", "/opt/demo", Icon::ThemeName, ks::tray::kGenericIcon},
        {"document-open", "/opt/demo", Icon::ThemeName, "document-open"},
        {"document-open", "", Icon::ThemeName, "document-open"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Icon icon = ks::tray::ResolveIcon(cases[i].value, cases[i].base, exists);
        EXPECT_EQ(cases[i].kind, icon.kind) << "case " << i;
        EXPECT_EQ(cases[i].out, icon.value) << "case " << i;
    }
    // Trailing separators of both kinds are stripped, also when they are mixed as in "/\", so
    // joining a relative path never doubles the slash.
    EXPECT_EQ("/opt/demo", ks::tray::BaseDirectory(std::string("/opt/demo\\")));
    EXPECT_EQ("/opt/demo", ks::tray::BaseDirectory(std::string("/opt/demo/\\")));
    EXPECT_EQ("", ks::tray::BaseDirectory(std::nullopt));
}

// Sets just the fields that decide visibility and order. With no name given, the key serves as the
// label, which is how the expected lists below can name the applications.
ks::tray::TreeApp App(const std::string &key, DWORD display, DWORD grouping)
{
    ks::tray::TreeApp a;
    a.info.key = key;
    a.info.display = display;
    a.info.grouping = grouping;
    return a;
}

// Flattens one level of the menu so that order and block borders can be compared in a single
// vector. A separator is written as "--", and children of children are not visited.
std::vector<std::string> Labels(const ks::tray::Node &n)
{
    std::vector<std::string> out;
    for (const auto &c : n.children)
        out.push_back(c.type == ks::tray::Node::Separator ? "--" : c.label);
    return out;
}

TEST(TrayModel, DisplayPicksAndOrdersGroupingMakesBlocks)
{
    // The applications go in out of order, so a menu that kept the order of insertion would fail.
    ks::tray::Tree tree;
    tree.apps.push_back(App("hidden", 0, 1));
    tree.apps.push_back(App("zed", 1, 2));
    tree.apps.push_back(App("beta", 2, 1));
    tree.apps.push_back(App("Alpha", 2, 1));
    tree.apps.push_back(App("loose", 9, 0));
    tree.apps.push_back(App("first", 1, 1));
    ks::tray::Menu menu = ks::tray::BuildMenu(tree, [](const std::string &) { return false; });
    // Display 0 leaves "hidden" out. Grouping sorts first and sets the blocks: "loose" has
    // grouping 0 and leads although its display is 9. Within grouping 1 the display value decides,
    // "first" with 1 before the two with 2, and those two then go by name. A separator stands
    // between blocks, not before the first or after the last.
    EXPECT_EQ((std::vector<std::string>{"loose", "--", "first", "Alpha", "beta", "--", "zed"}), Labels(menu.root));
    EXPECT_EQ("No event due", menu.toolTip);

    // A tree whose applications are all hidden still gives one entry, and a disabled one, so the
    // desktop has something to show but nothing to click.
    ks::tray::Tree none;
    none.apps.push_back(App("hidden", 0, 0));
    ks::tray::Menu empty = ks::tray::BuildMenu(none);
    // This has to be an ASSERT, because the next line indexes the child.
    ASSERT_EQ(1u, empty.root.children.size());
    EXPECT_FALSE(empty.root.children[0].enabled);
}

TEST(TrayModel, AnApplicationsSubmenuHoldsItsItemsThenItsEvents)
{
    // Key and name differ here, so the label check below shows that the name is preferred over the
    // key.
    ks::tray::TreeApp a = App("Demo", 1, 0);
    a.info.appName = "Demo app";
    // The trailing backslash is there on purpose: the action of the menu item must carry the
    // stripped form, /opt/demo.
    a.info.basePath = "/opt/demo\\";
    a.info.toolTip = "Backs things up";
    a.menus.push_back({"Demo", "Open_it", std::string("open.sh"), std::string("document-open")});
    a.menus.push_back({"Demo", "NoCmd", std::nullopt, std::nullopt});
    ks::tray::TreeEvent backup;
    backup.info.name = "Backup";
    backup.info.executeCmd = "backup.sh";
    backup.info.propertiesCmd = "props.sh";
    // The third field of SYSTEMTIME is the day of the week and the fourth the day of the month, so
    // this is 1 June 2030 at 12:00. The weekday stays 0, as the expected texts do not use it.
    backup.nextDue = SYSTEMTIME{2030, 6, 0, 1, 12, 0, 0, 0};
    // The second event is the opposite of the first: it is running, has no next time and no
    // properties command. Its submenu therefore starts with "Running" in place of "Next: ...", and
    // has "Abort" but no "Properties".
    ks::tray::TreeEvent report;
    report.info.name = "Report";
    report.info.displayName = "Daily report";
    report.info.executeCmd = "report.sh";
    report.running = true;
    a.events = {backup, report};
    ks::tray::Tree tree;
    tree.apps.push_back(a);

    ks::tray::Menu menu = ks::tray::BuildMenu(tree, [](const std::string &) { return false; });
    ASSERT_EQ(1u, menu.root.children.size());
    const ks::tray::Node &app = menu.root.children[0];
    EXPECT_EQ("Demo app", app.label);
    EXPECT_EQ("Backs things up", app.description);
    // The positions used below follow from this list: 0 and 1 are the menu items, 2 the separator,
    // 3 the event Backup and 4 the event Daily report. A change in the order has to be carried
    // over to those indexes.
    EXPECT_EQ((std::vector<std::string>{"Open__it", "NoCmd", "--", "Backup", "Daily report"}), Labels(app));
    const ks::tray::Node &open = app.children[0];
    EXPECT_EQ(ks::tray::Action::RunMenuItem, open.action.kind);
    EXPECT_EQ("open.sh", open.action.command);
    // The base path travels with the action, so that running the item needs no second look at the
    // tree.
    EXPECT_EQ("/opt/demo", open.action.basePath);
    EXPECT_EQ("document-open", open.icon.value);
    EXPECT_FALSE(app.children[1].enabled); // no command
    EXPECT_EQ((std::vector<std::string>{"Next: 2030-06-01 12:00:00", "Run now", "Properties"}),
              Labels(app.children[3]));
    EXPECT_EQ((std::vector<std::string>{"Running", "Run now", "Abort"}), Labels(app.children[4]));
    EXPECT_FALSE(app.children[4].children[1].enabled); // one run at a time
    EXPECT_EQ(ks::tray::Action::AbortEvent, app.children[4].children[2].action.kind);
    // The tooltip names the application and the event by their labels, gives the next due time and
    // then counts the runs in progress. Only Backup has a due time here, and only Report is
    // running.
    EXPECT_EQ("Next: Demo app, Backup at 2030-06-01 12:00:00; 1 run going on", menu.toolTip);

    // Node keys stay the same across builds and differ between nodes.
    ks::tray::Menu again = ks::tray::BuildMenu(tree, [](const std::string &) { return false; });
    EXPECT_EQ(app.children[3].children[1].key, again.root.children[0].children[3].children[1].key);
    // Both nodes are labelled "Run now" in the same application, so a key made from the label and
    // the application alone would collide.
    EXPECT_NE(app.children[3].children[1].key, app.children[4].children[1].key);
}

// --- the tray on a bus ----------------------------------------------------------------

class Tray : public kstest::SessionBusTest {};

// Covers the path from the registry through the host to D-Bus: applications are created through
// the library, events through the command line, and the result is read back from the exported
// menu. The creation order differs from the expected order at both levels.
TEST_F(Tray, GetLayoutShowsTheRegisteredApplications)
{
    // Eight bytes of PNG signature followed by plain text. The expected icon-data is this very
    // string, so the bytes must arrive as they are in the file, without being decoded or encoded
    // again.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really an image";
    std::ofstream(dir + "/zeta.png", std::ios::binary) << png;
    std::string base = dir;
    KoSchedAppParams zeta = AppParams();
    // Both texts are set and the menu shows "Zeta menu", so MenuText wins over AppName. Alpha has
    // only an AppName and is shown by that.
    zeta.MenuText = const_cast<char *>("Zeta menu");
    zeta.AppName = const_cast<char *>("Zeta name");
    zeta.MainIcon = const_cast<char *>("zeta.png");
    // The parameter fields are plain char pointers, so the path needs a string that can be written
    // to and that lives through the create calls below.
    zeta.BasePath = base.data();
    zeta.ToolTip = const_cast<char *>("Zeta's tip");
    // Zeta is created first but has the higher display value within grouping 1, so it has to come
    // after Alpha.
    zeta.Display = 2;
    zeta.Grouping = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Zeta", &zeta));
    KoSchedAppParams alpha = AppParams();
    alpha.AppName = const_cast<char *>("Alpha app");
    alpha.AppIcon = const_cast<char *>("missing.png");
    alpha.BasePath = base.data();
    alpha.Display = 1;
    alpha.Grouping = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Alpha", &alpha));
    KoSchedAppParams beta = AppParams();
    // One label with all three kinds of text that need care: an underscore to be doubled, a tab to
    // be shown as its picture and a byte that is not UTF-8. sd-bus does not accept invalid UTF-8
    // in a string, so the last one could not be sent as it is.
    beta.MenuText = const_cast<char *>("Be_ta\tbad\xFF");
    beta.Display = 1;
    beta.Grouping = 2;
    ASSERT_EQ(0u, KoSchedCreateApp("Beta", &beta));
    // No Display is set here, and the expected layout has no entry for this application.
    KoSchedAppParams hidden = AppParams();
    ASSERT_EQ(0u, KoSchedCreateApp("Hidden", &hidden));
    CreateMenu("Zeta", "Open", "true", "document-open");
    CreateMenu("Zeta", "About", "true", nullptr);
    // Due in the future: an agent that runs events leaves it alone.
    Kosched({"event", "create", "Zeta", "Backup", "--at", "2031-01-01T02:00", "--every", "1d", "--execute", "true",
             "--properties", "true", "--display-name", "Nightly backup"});

    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    ASSERT_NE("", service);
    // A search from the end that starts at position 0 can only match at the very beginning, so
    // this tests the prefix without scanning the rest of the name.
    EXPECT_EQ(0u, service.rfind("org.kde.StatusNotifierItem-", 0)) << service;

    LNode root;
    GetLayout(service, &root);
    EXPECT_EQ(0, root.id);
    // The literal is split after \x89 because a hex escape takes in every hex digit that follows,
    // and "bad" consists of nothing else.
    EXPECT_EQ((std::vector<std::string>{"Alpha app", "Zeta menu", "--",
                                        "Be__ta\xE2\x90\x89"
                                        "bad\xEF\xBF\xBD"}),
              root.Labels());
    const LNode *a = root.Child("Alpha app");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("application-x-executable", a->props.at("icon-name")); // missing.png is not there
    const LNode *z = root.Child("Zeta menu");
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(png, z->Prop("icon-data"));
    EXPECT_EQ("Zeta's tip", z->Prop("accessible-desc"));
    EXPECT_EQ("submenu", z->Prop("children-display"));
    // Items in the registry's order of names, then the events.
    EXPECT_EQ((std::vector<std::string>{"About", "Open", "--", "Nightly backup"}), z->Labels());
    EXPECT_EQ("document-open", z->Child("Open")->Prop("icon-name"));
    const LNode *backup = z->Child("Nightly backup");
    ASSERT_NE(nullptr, backup);
    // The three indexed checks below rely on this count, so the test has to stop here if it is
    // wrong.
    ASSERT_EQ(3u, backup->children.size());
    EXPECT_EQ("Next: 2031-01-01 02:00:00", backup->children[0].Label());
    // The line with the next time is there to be read; it has no action and is sent as disabled.
    EXPECT_EQ("0", backup->children[0].Prop("enabled"));
    EXPECT_EQ("Run now", backup->children[1].Label());
    EXPECT_EQ("Properties", backup->children[2].Label());

    // The item's own properties.
    char *title = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The string returned is allocated for the caller, hence the free() after the comparison.
    ASSERT_GE(sd_bus_get_property_string(client, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                         "Title", &error, &title),
              0);
    EXPECT_STREQ("KoSched", title);
    free(title);
    EXPECT_EQ("Next: Zeta menu, Nightly backup at 2031-01-01 02:00:00", ToolTipText(service));
    sd_bus_error_free(&error);
}

// The command writes to a relative path and takes its text from an environment variable. The right
// file with the right contents therefore proves both the working directory and the environment of
// the run.
TEST_F(Tray, ClickingAMenuItemRunsItsCommandInTheBasePath)
{
    std::string base = dir + "/app";
    // The directory must be there before the click, since it becomes the working directory of the
    // command.
    mkdir(base.c_str(), 0700);
    KoSchedAppParams app = AppParams();
    app.BasePath = base.data();
    app.Display = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    CreateMenu("Demo", "Touch", "echo \"$KOSCHED_APP\" > clicked", nullptr);
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    LNode root;
    GetLayout(service, &root);
    // Checked by itself first, because the next line follows the pointer.
    ASSERT_NE(nullptr, root.Child("Demo"));
    const LNode *item = root.Child("Demo")->Child("Touch");
    ASSERT_NE(nullptr, item);
    EXPECT_GE(Click(service, item->id), 0);
    // The command ran in the base path, with the application's name.
    std::string file = base + "/clicked", line;
    auto end = Clock::now() + kWait;
    // The click is answered without waiting for the command's result, so the file has to be polled
    // for. The file is opened anew in each round, and the loop waits for the contents rather than
    // the file: the shell creates it for the redirection before echo writes to it.
    while (line != "Demo" && Clock::now() < end) {
        usleep(20000);
        std::ifstream in(file);
        std::getline(in, line);
    }
    EXPECT_EQ("Demo", line) << host.seen;
    // A node id the menu does not have is refused.
    EXPECT_LT(Click(service, 1000000), 0);
}

// The command fails on purpose, with status 3 and some output, so the history has values that a
// default or a successful run would not show.
TEST_F(Tray, AMenuItemsRunIsRecordedInTheRunHistory)
{
    KoSchedAppParams app = AppParams();
    app.Display = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    CreateMenu("Demo", "Fail", "echo failing; exit 3", nullptr);
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    LNode root;
    GetLayout(service, &root);
    // The lookup stops at a missing application instead of following a null pointer, so the
    // assertion below reports the failure.
    const LNode *item = root.Child("Demo") ? root.Child("Demo")->Child("Fail") : nullptr;
    ASSERT_NE(nullptr, item);
    EXPECT_GE(Click(service, item->id), 0);
    ASSERT_TRUE(host.WaitFor("finished menu of Demo\\Fail: exit 3")) << host.seen;
    // The agent logs the end before the turn's history commit.
    std::string history;
    // History read too early can still show the run as "running", so it is read again until that
    // is gone. The outcome of the wait itself is not checked: if it times out, the checks below
    // fail and print the last history read.
    kstest::WaitFor([&] {
        history = Kosched({"event", "history", "Demo", "Fail", "--json"});
        return history.find("\"Result\": \"running\"") == std::string::npos;
    });
    EXPECT_NE(std::string::npos, history.find("\"Action\": \"menu\"")) << history;
    EXPECT_NE(std::string::npos, history.find("\"Trigger\": \"menu\"")) << history;
    EXPECT_NE(std::string::npos, history.find("\"ExitStatus\": 3")) << history;
    EXPECT_NE(std::string::npos, history.find("failing")) << history;
}

// Follows two kinds of change on a running host: a new menu item, which alters the layout, and a
// new event, which alters the tooltip. For each one the signal is awaited first and the new state
// then read back.
TEST_F(Tray, AChangeThroughTheLibraryUpdatesTheLayout)
{
    KoSchedAppParams app = AppParams();
    app.Display = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    LNode before;
    // The revision before the change is the mark that the one in the signal has to exceed.
    uint32_t revision = GetLayout(service, &before);

    std::vector<uint32_t> updates;
    sd_bus_slot *match = nullptr;
    // The match is in place before the change is made, since a signal sent earlier would be lost.
    // The call waits for the bus to confirm the match. The vector is handed over by address and
    // must outlive the slot.
    ASSERT_GE(sd_bus_match_signal(
                  client, &match, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                  [](sd_bus_message *m, void *userdata, sd_bus_error *) {
                      // LayoutUpdated carries an unsigned revision and the id of the node whose
                      // children changed; the revision is kept and the parent read to complete the
                      // signature.
                      uint32_t rev;
                      int32_t parent;
                      if (sd_bus_message_read(m, "ui", &rev, &parent) >= 0)
                          static_cast<std::vector<uint32_t> *>(userdata)->push_back(rev);
                      // Zero lets the message go on to other handlers; a positive value would end
                      // its handling here.
                      return 0;
                  },
                  &updates),
              0);
    CreateMenu("Demo", "Fresh", "true", nullptr); // refreshes the host, which reloads
    auto end = Clock::now() + kWait;
    // sd_bus_process returns 0 when nothing was pending, and just then the loop sleeps, for at
    // most 100000 microseconds. The deadline is thus looked at about ten times a second even on a
    // silent bus.
    while (updates.empty() && Clock::now() < end) {
        if (sd_bus_process(client, nullptr) == 0)
            sd_bus_wait(client, 100000);
    }
    // Dropping the slot ends the callbacks, so the vector stays as it is for the checks that
    // follow.
    sd_bus_slot_unref(match);
    ASSERT_FALSE(updates.empty()) << host.seen;
    EXPECT_GT(updates.back(), revision);
    LNode after;
    // The signal and the layout must agree: a desktop that fetches the menu after the signal has
    // to get the revision it was told of.
    EXPECT_EQ(updates.back(), GetLayout(service, &after));
    ASSERT_NE(nullptr, after.Child("Demo"));
    EXPECT_EQ((std::vector<std::string>{"Fresh"}), after.Child("Demo")->Labels());
    // The same node keeps its id.
    EXPECT_EQ(before.Child("Demo")->id, after.Child("Demo")->id);

    // An event to come changes the tooltip, and the desktop is told.
    EXPECT_EQ("No event due", ToolTipText(service));
    // NewToolTip carries no text, so counting is enough here; the new text is read from the
    // property afterwards.
    int newToolTips = 0;
    ASSERT_GE(sd_bus_match_signal(
                  client, &match, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewToolTip",
                  [](sd_bus_message *, void *userdata, sd_bus_error *) {
                      ++*static_cast<int *>(userdata);
                      return 0;
                  },
                  &newToolTips),
              0);
    Kosched({"event", "create", "Demo", "Later", "--at", "2031-06-01T12:00", "--execute", "true"});
    end = Clock::now() + kWait;
    // Same waiting pattern as above, with the deadline started afresh for the second change.
    while (newToolTips == 0 && Clock::now() < end) {
        if (sd_bus_process(client, nullptr) == 0)
            sd_bus_wait(client, 100000);
    }
    sd_bus_slot_unref(match);
    EXPECT_GT(newToolTips, 0) << host.seen;
    EXPECT_EQ("Next: Demo, Later at 2031-06-01 12:00:00", ToolTipText(service));
}

// The event has a due time in the registry throughout. What changes is whether it is enabled, so
// the "Next" line has to depend on that and not just on the time stored.
TEST_F(Tray, ADisabledEventShowsNoNextTimeUntilItIsEnabled)
{
    KoSchedAppParams app = AppParams();
    app.Display = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    Kosched({"event", "create", "Demo", "Later", "--every", "1d", "--at", "2031-01-01T00:00", "--execute", "true"});
    // Disabled before the host starts, so the first layout is already built from the disabled
    // state.
    Kosched({"event", "disable", "Demo", "Later"});
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    auto read = [&](LNode *root) { return GetLayout(service, root); };
    // The pointer returned points into the layout passed in, so it is good only until that layout
    // is read again.
    auto event = [](const LNode &root) -> const LNode * {
        const LNode *a = root.Child("Demo");
        return a ? a->Child("Later") : nullptr;
    };
    LNode root;
    ASSERT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r) != nullptr; }, &root))
        << host.seen;
    // The whole list is compared: the line with the time is gone, while "Run now" stays for a
    // disabled event.
    EXPECT_EQ((std::vector<std::string>{"Run now"}), event(root)->Labels());
    Kosched({"event", "enable", "Demo", "Later"}); // refreshes the host, which reloads
    // Looking the child up by its full text checks the time as well as the presence of the line.
    EXPECT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r) && event(r)->Child("Next: 2031-01-01 00:00:00"); }, &root))
        << host.seen;
}

// Walks one event through its states, idle, running, aborted, and then its properties command.
// Each click takes the node id from the layout read last, and the state is awaited before the next
// click, since "Abort" exists only during a run.
TEST_F(Tray, AnEventsSubmenuRunsAbortsAndShowsItsProperties)
{
    KoSchedAppParams app = AppParams();
    app.Display = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    std::string props = dir + "/props";
    // The sleep outlasts the steps of the test, so the run cannot end by itself before "Abort" is
    // seen and clicked. The due date lies far ahead, so a run seen here comes from the click.
    Kosched({"event", "create", "Demo", "Long", "--every", "1d", "--at", "2031-01-01T00:00", "--execute", "sleep 60",
             "--properties", "touch '" + props + "'"});
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    auto read = [&](LNode *root) { return GetLayout(service, root); };
    auto event = [](const LNode &root) -> const LNode * {
        const LNode *app = root.Child("Demo");
        return app ? app->Child("Long") : nullptr;
    };
    LNode root;
    ASSERT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r) != nullptr; }, &root))
        << host.seen;
    EXPECT_EQ((std::vector<std::string>{"Next: 2031-01-01 00:00:00", "Run now", "Properties"}), event(root)->Labels());

    EXPECT_GE(Click(service, event(root)->Child("Run now")->id), 0);
    ASSERT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r) && event(r)->Child("Abort"); }, &root))
        << host.seen;
    EXPECT_EQ("0", event(root)->Child("Run now")->Prop("enabled")); // one run at a time
    EXPECT_GE(Click(service, event(root)->Child("Abort")->id), 0);
    // "Abort" going away is the sign that the run has ended, as the entry is offered only while
    // the event runs.
    EXPECT_TRUE(WaitForLayout(
        read, [&](const LNode &r) { return event(r) && !event(r)->Child("Abort"); }, &root))
        << host.seen;

    EXPECT_GE(Click(service, event(root)->Child("Properties")->id), 0);
    auto end = Clock::now() + kWait;
    // The properties command leaves nothing in the menu to wait for, so the file it creates serves
    // as the sign that it ran.
    while (!std::filesystem::exists(props) && Clock::now() < end)
        usleep(20000);
    EXPECT_TRUE(std::filesystem::exists(props)) << host.seen;
}

// The ItemsPropertiesUpdated signals seen: per node id, its properties set
// ("enabled" -> "0") and the names of those gone back to their default.
struct PropertyUpdates {
    // A property name stands in at most one of the two maps for a given node: an entry made in one
    // is erased from the other, so the latest signal decides.
    std::map<int32_t, std::map<std::string, std::string>> set;
    std::map<int32_t, std::set<std::string>> removed;

    // A static function because sd-bus takes a plain function pointer; the object arrives through
    // userdata. The signal body is a(ia{sv})a(ias): first the changed properties per node, then
    // the names that went back to their default. If a part cannot be read the function returns at
    // once, and what was stored up to then remains.
    static int Read(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        PropertyUpdates *u = static_cast<PropertyUpdates *>(userdata);
        if (sd_bus_message_enter_container(m, 'a', "(ia{sv})") < 0)
            return 0;
        // Entering a container gives a positive value for an element and 0 at the end of the
        // array, so the comparison with 0 ends the loop both at the end and on an error.
        while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
            int32_t id;
            if (sd_bus_message_read(m, "i", &id) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
                return 0;
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char *name, *contents;
                // The type of a variant has to be known before it can be read, so its content
                // signature is looked at first, without moving on in the message.
                if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_peek_type(m, nullptr, &contents) < 0)
                    return 0;
                // Stays "?" for types other than boolean and string, such as icon bytes: the
                // change is recorded, its value is not.
                std::string value = "?";
                // sd-bus stores a boolean in an int, so a C++ bool would be too small for the
                // read.
                int b;
                const char *text;
                if (strcmp(contents, "b") == 0 && sd_bus_message_read(m, "v", "b", &b) >= 0)
                    value = b ? "1" : "0";
                else if (strcmp(contents, "s") == 0 && sd_bus_message_read(m, "v", "s", &text) >= 0)
                    value = text;
                else
                    sd_bus_message_skip(m, "v");
                u->set[id][name] = value;
                u->removed[id].erase(name);
                sd_bus_message_exit_container(m);
            }
            // Containers are left from the inside out: first the property array, then the struct
            // of the node. Without both steps the next element could not be entered.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        }
        // The first array has to be left before the second one can be entered.
        sd_bus_message_exit_container(m);
        if (sd_bus_message_enter_container(m, 'a', "(ias)") < 0)
            return 0;
        while (sd_bus_message_enter_container(m, 'r', "ias") > 0) {
            int32_t id;
            if (sd_bus_message_read(m, "i", &id) < 0 || sd_bus_message_enter_container(m, 'a', "s") < 0)
                return 0;
            const char *name;
            // Reading gives 0 at the end of the array, which ends the loop. The name points into
            // the message and is copied into the set while the message is still there.
            while (sd_bus_message_read(m, "s", &name) > 0) {
                u->removed[id].insert(name);
                // Indexing creates an empty entry for a node that had none, so a node present in
                // this map may have no set properties at all.
                u->set[id].erase(name);
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
};

// Tells the two signals apart: a property that changes on a surviving node arrives as
// ItemsPropertiesUpdated, holding the change alone, while a new node arrives with the layout.
TEST_F(Tray, AChangedPropertyOfANodeThatStaysIsSentAsSuch)
{
    KoSchedAppParams app = AppParams();
    app.Display = 1;
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    Kosched({"event", "create", "Demo", "Long", "--every", "1d", "--at", "2031-01-01T00:00", "--execute", "sleep 60"});
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    LNode root;
    GetLayout(service, &root);
    const LNode *event = root.Child("Demo") ? root.Child("Demo")->Child("Long") : nullptr;
    ASSERT_NE(nullptr, event) << host.seen;
    const LNode *runNow = event->Child("Run now");
    ASSERT_NE(nullptr, runNow);
    int32_t id = runNow->id;
    // A property at its default is left out of the layout, so an enabled entry has no "enabled" at
    // all. That is why the end of the run later shows as a removal and not as a value of 1.
    EXPECT_EQ(0u, runNow->props.count("enabled"));

    PropertyUpdates updates;
    sd_bus_slot *match = nullptr;
    // Subscribed before the click, so the first change cannot slip by. The object is handed over
    // by address and must stay alive until the slot is dropped at the end.
    ASSERT_GE(sd_bus_match_signal(client, &match, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                  "ItemsPropertiesUpdated", PropertyUpdates::Read, &updates),
              0);
    // Serves the bus until the condition holds or the time is up. The condition is tested once
    // more for the result, so a signal handled in the very last round still counts.
    auto pumpUntil = [&](const std::function<bool()> &done) {
        auto end = Clock::now() + kWait;
        while (!done() && Clock::now() < end) {
            if (sd_bus_process(client, nullptr) == 0)
                sd_bus_wait(client, 100000);
        }
        return done();
    };
    // While the event runs, "Run now" keeps its id and is disabled.
    EXPECT_GE(Click(service, id), 0);
    // The id comes from the layout before the run. Were the node replaced instead of updated,
    // nothing would arrive under this id and the wait would time out.
    EXPECT_TRUE(pumpUntil([&] { return updates.set[id].count("enabled") > 0; })) << host.seen;
    EXPECT_EQ("0", updates.set[id]["enabled"]);
    EXPECT_EQ(1u, updates.set[id].size()) << "only what changed";
    LNode running;
    GetLayout(service, &running);
    ASSERT_NE(nullptr, running.Child("Demo"));
    ASSERT_NE(nullptr, running.Child("Demo")->Child("Long"));
    EXPECT_EQ(id, running.Child("Demo")->Child("Long")->Child("Run now")->id);
    const LNode *abort = running.Child("Demo")->Child("Long")->Child("Abort");
    ASSERT_NE(nullptr, abort);
    // Uses count() on the map because indexing it would create the very entry that must not be
    // there.
    EXPECT_EQ(0u, updates.set.count(abort->id)) << "a new node comes with the layout";

    // When the run ends, "enabled" goes back to its default.
    EXPECT_GE(Click(service, abort->id), 0);
    // The move from one map to the other is the event awaited; the next line checks that the old
    // value went with it.
    EXPECT_TRUE(pumpUntil([&] { return updates.removed[id].count("enabled") > 0; })) << host.seen;
    EXPECT_EQ(0u, updates.set[id].count("enabled"));

    // A change through the library: the application's node keeps its id and
    // gets its new description, then loses it again.
    int32_t appId = root.Child("Demo")->id;
    Kosched({"app", "set", "Demo", "--tool-tip", "Now with a tip"});
    EXPECT_TRUE(pumpUntil([&] { return updates.set[appId].count("accessible-desc") > 0; })) << host.seen;
    EXPECT_EQ("Now with a tip", updates.set[appId]["accessible-desc"]);
    Kosched({"app", "set", "Demo", "--tool-tip", ""});
    EXPECT_TRUE(pumpUntil([&] { return updates.removed[appId].count("accessible-desc") > 0; })) << host.seen;
    sd_bus_slot_unref(match);
}

// Calls the methods directly with sd-bus instead of the helpers, to check argument forms and
// replies that the other tests do not touch.
TEST_F(Tray, TheMenuAnswersTheWholeMenuProtocol)
{
    KoSchedAppParams app = AppParams();
    app.Display = 1;
    app.AppName = const_cast<char *>("Demo app");
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app));
    CreateMenu("Demo", "Open", "true", "document-open");
    watcher.Open(address);
    StartHost();
    std::string service = Registered();
    const char *path = "/MenuBar", *iface = "com.canonical.dbusmenu";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t version = 0;
    sd_bus_message *m = nullptr;
    // The reply is already positioned inside the variant of the property, so the value is read
    // with its own type.
    ASSERT_GE(sd_bus_get_property(client, service.c_str(), path, iface, "Version", &error, &m, "u"), 0);
    sd_bus_message_read(m, "u", &version);
    // Unref returns null, so the variable is clean before the next call fills it.
    m = sd_bus_message_unref(m);
    EXPECT_EQ(3u, version);
    char *text = nullptr;
    ASSERT_GE(sd_bus_get_property_string(client, service.c_str(), path, iface, "TextDirection", &error, &text), 0);
    EXPECT_STREQ("ltr", text);
    free(text);

    // Depth 1: the applications without their contents.
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), path, iface, "GetLayout", &error, &m, "iias", 0, 1, 0), 0);
    uint32_t revision;
    LNode root;
    ASSERT_GE(sd_bus_message_read(m, "u", &revision), 0);
    ASSERT_GE(ReadNode(m, &root), 0);
    m = sd_bus_message_unref(m);
    ASSERT_NE(nullptr, root.Child("Demo app"));
    EXPECT_TRUE(root.Child("Demo app")->children.empty());
    int32_t appId = root.Child("Demo app")->id;

    // Properties of chosen nodes, only those asked for.
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), path, iface, "GetGroupProperties", &error, &m, "aias", 1,
                                 appId, 1, "label"),
              0);
    ASSERT_GE(sd_bus_message_enter_container(m, 'a', "(ia{sv})"), 0);
    ASSERT_GT(sd_bus_message_enter_container(m, 'r', "ia{sv}"), 0);
    int32_t id;
    ASSERT_GE(sd_bus_message_read(m, "i", &id), 0);
    EXPECT_EQ(appId, id);
    const char *key, *label;
    // The count of 1 asks for one entry. sd-bus does not leave an array that has unread elements,
    // so a second property in the reply would make this read fail.
    ASSERT_GT(sd_bus_message_read(m, "a{sv}", 1, &key, "s", &label), 0);
    // Both strings point into the message, so they are compared before it is released.
    EXPECT_STREQ("label", key);
    EXPECT_STREQ("Demo app", label);
    m = sd_bus_message_unref(m);

    // One property; a node that is not there; the menu never needs an update before showing.
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), path, iface, "GetProperty", &error, &m, "is", appId,
                                 "children-display"),
              0);
    // Here the text belongs to the message, unlike the one from the string property above, so it
    // must not be freed and is gone after the unref.
    ASSERT_GE(sd_bus_message_read(m, "v", "s", &text), 0);
    EXPECT_STREQ("submenu", text);
    m = sd_bus_message_unref(m);
    // An unknown parent must give an error and not an empty layout, as the caller could not tell
    // the latter from a node without children.
    EXPECT_LT(
        sd_bus_call_method(client, service.c_str(), path, iface, "GetLayout", &error, nullptr, "iias", 999999, -1, 0),
        0);
    // The refused call filled in the error. Freeing it also resets it, which the next call needs,
    // since sd-bus does not accept an error variable that is already set.
    sd_bus_error_free(&error);
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), path, iface, "AboutToShow", &error, &m, "i", appId), 0);
    // Starts at 1, so the 0 expected below can only come from the reply.
    int needUpdate = 1;
    ASSERT_GE(sd_bus_message_read(m, "b", &needUpdate), 0);
    EXPECT_EQ(0, needUpdate);
    m = sd_bus_message_unref(m);
    // EventGroup names the ids it does not know.
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), path, iface, "EventGroup", &error, &m, "a(isvu)", 2, appId,
                                 "opened", "s", "", 0u, 424242, "clicked", "s", "", 0u),
              0);
    const void *ids;
    size_t size;
    ASSERT_GE(sd_bus_message_read_array(m, 'i', &ids, &size), 0);
    // The size is in bytes, so this proves that exactly one id came back before it is read.
    ASSERT_EQ(sizeof(int32_t), size);
    EXPECT_EQ(424242, *static_cast<const int32_t *>(ids));
    m = sd_bus_message_unref(m);
    sd_bus_error_free(&error);
}

// Three phases, each awaited through the host's log before the next begins: no watcher, a watcher
// that leaves, and a watcher that returns.
TEST_F(Tray, TheItemFollowsTheWatcherAsItComesAndGoes)
{
    StartHost(); // no watcher yet
    ASSERT_TRUE(host.WaitFor("no StatusNotifierWatcher")) << host.seen;
    watcher.Open(address);
    std::string first = Registered();
    ASSERT_NE("", first);
    // The wait on the next line keeps the two watchers apart: the host must have noticed that the
    // first is gone before the second one takes its place.
    watcher.Close(); // the desktop's tray ends
    ASSERT_TRUE(host.WaitFor("the StatusNotifierWatcher left")) << host.seen;
    watcher.Open(address); // and starts again
    // The item registers under the same service name as before, so the host has kept its place on
    // the bus through the loss of the watcher.
    EXPECT_EQ(first, Registered());
    ASSERT_TRUE(host.WaitFor("registered again")) << host.seen;
    LNode root;
    // The menu must still answer after the second registration, not merely be announced.
    GetLayout(first, &root);
    EXPECT_EQ(0, root.id);
}

// Two ways to end up without a tray: the option asks for it, or the session bus cannot be reached.
// In both the host has to keep running and not exit with an error.
TEST_F(Tray, WithoutASessionBusOrWithNoTrayTheHostRunsHeadless)
{
    StartHost({"--no-tray"});
    EXPECT_TRUE(host.WaitFor("no tray (--no-tray): running headless")) << host.seen;
    host.Stop();

    // The path names a socket that does not exist, so connecting to the bus fails.
    SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus-here");
    SetEnv("XDG_RUNTIME_DIR", dir + "/run");
    StartHost();
    EXPECT_TRUE(host.WaitFor("running headless")) << host.seen;
    KoSchedAppParams app = AppParams();
    ASSERT_EQ(0u, KoSchedCreateApp("Demo", &app)); // the host still answers refreshes
    EXPECT_TRUE(host.WaitFor("refresh 1: 1 application")) << host.seen;
    EXPECT_EQ(std::string::npos, host.seen.find("tray: ")) << host.seen;
    // The search starts one past the first hit, so a match means that the notice was printed a
    // second time.
    size_t first = host.seen.find("no tray");
    EXPECT_EQ(std::string::npos, host.seen.find("no tray", first + 1)) << "said once\n" << host.seen;
}

// --- the machine store's applications in a second user's tray --------------------------

// A second user's agent, on that user's own store, beside a machine store of
// the test's own (KOSCHED_TEST_MACHINE_STORE) that root writes: a session bus
// that every user may join, root's client and watcher on it.
class MachineTray : public ::testing::Test {
protected:
    kstest::OtherUser user;
    std::string dir, address, store;
    Child daemon;
    Watcher watcher;
    sd_bus *client = nullptr;
    // -1 stands for not started. TearDown tests for a positive value before it signals, because
    // kill() with -1 would go to every process the caller may signal.
    pid_t agent = -1;
    std::vector<std::string> rootEnv, userEnv;

    void SetUp() override
    {
        // The tests need a second account to run as; without one they are skipped with the reason.
        // The directory name stays empty then, and TearDown relies on that.
        if (user.name().empty())
            GTEST_SKIP() << user.why();
        dir = kstest::MakeTempDir("kosched-machine-tray");
        ASSERT_FALSE(dir.empty());
        // The second user has to pass through this directory to reach the bus socket and its own
        // home below it.
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
        store = dir + "/lib/registry.db";
        // By default a session bus turns away other users, and here the agent connects under
        // another uid than the daemon's, so the policy opens the bus to all. The stream is a
        // temporary that is closed at the end of this statement, which puts the file in place
        // before the daemon reads it.
        std::ofstream(dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        // The daemon writes its address to descriptor 3, which is the one read here. --nofork
        // keeps it a direct child, so that Stop() reaches the daemon itself.
        daemon = Start({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address=3"}, 3);
        // The newline ends the address. Waiting for it avoids taking a half-written one.
        ASSERT_TRUE(daemon.WaitFor("\n")) << "dbus-daemon gave no address";
        address = daemon.seen.substr(0, daemon.seen.find('\n'));
        // The connection is built step by step, since the usual way to open the session bus takes
        // its address from this process's environment and not from the private daemon. Being
        // marked as a bus client makes it say Hello and get a name.
        ASSERT_GE(sd_bus_new(&client), 0);
        ASSERT_GE(sd_bus_set_address(client, address.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
        ASSERT_GE(sd_bus_start(client), 0);
        // Parents come before their children. Each directory is handed to the second user with
        // mode 0700, so the agent can write its state and runtime files there.
        for (const char *sub : {"/home", "/home/xdg", "/home/state"}) {
            ASSERT_EQ(0, mkdir((dir + sub).c_str(), 0700));
            ASSERT_EQ(0, chown((dir + sub).c_str(), user.uid(), user.gid()));
        }
        // Both environments name the same machine store and machine runtime directory, which is
        // how the agents and root's commands meet. Home, state and session bus are given to the
        // user's one alone.
        rootEnv = {"PATH=/usr/bin:/bin", "HOME=" + dir, "KOSCHED_TEST_MACHINE_STORE=" + store,
                   "KOSCHED_TEST_MACHINE_RUNTIME_DIR=" + dir + "/run-system"};
        userEnv = {"PATH=/usr/bin:/bin",
                   "HOME=" + dir + "/home",
                   "LC_ALL=C.UTF-8",
                   "XDG_RUNTIME_DIR=" + dir + "/home/xdg",
                   "XDG_STATE_HOME=" + dir + "/home/state",
                   "DBUS_SESSION_BUS_ADDRESS=" + address,
                   "KOSCHED_TEST_MACHINE_STORE=" + store,
                   "KOSCHED_TEST_MACHINE_RUNTIME_DIR=" + dir + "/run-system"};
    }
    // Runs after a skipped or broken SetUp as well, so each step has to cope with something that
    // was never started. The agent goes first, then the two connections, then the bus they use,
    // and the directory last.
    void TearDown() override
    {
        if (agent > 0) {
            kill(agent, SIGTERM);
            // Waiting reaps the child and makes sure it no longer writes below the directory that
            // is about to be removed.
            waitpid(agent, nullptr, 0);
        }
        watcher.Close();
        client = sd_bus_flush_close_unref(client);
        daemon.Stop();
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    // A failed assertion here returns from this helper alone: the test is marked as failed but
    // goes on after the call. The words are taken by value because the program's path is put in
    // front of them.
    void Root(std::vector<std::string> words)
    {
        words.insert(words.begin(), KOSCHED_BIN);
        kstest::RunResult r = kstest::RunAs(words, rootEnv);
        ASSERT_EQ(0, r.code) << r.out << r.err;
    }
    // Reads the log from the start each time, so a call gives what the agent has written so far.
    std::string Log() const
    {
        std::ifstream in(dir + "/agent.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The tests wait through the watcher because it has to serve the bus in the meantime; a plain
    // sleep would leave the agent's registration unseen.
    bool Pump(const std::function<bool()> &done) { return watcher.PumpUntil(done); }
    // Fetches the whole tree: parent 0, depth -1, no restriction on properties. A failed call
    // leaves an empty node and returns 0, so a caller can simply try again while the agent is
    // still starting.
    uint32_t GetLayout(const std::string &service, LNode *root)
    {
        *root = LNode();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int r = sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error,
                                   &reply, "iias", 0, -1, 0);
        sd_bus_error_free(&error);
        uint32_t revision = 0;
        if (r >= 0 && sd_bus_message_read(reply, "u", &revision) >= 0)
            ReadNode(reply, root);
        sd_bus_message_unref(reply);
        return revision;
    }
};

// The machine store's application shows in the user's tray; its item runs as
// the user; its event offers no "Run now" to a user the system agent does not
// let act; a change root makes shows without any refresh reaching the user's
// agent.
TEST_F(MachineTray, AUsersTrayShowsTheMachineStoresApplicationsAndItsItemsRunAsTheUser)
{
    Root({"app", "create", "MachineApp", "--app-name", "Machine App", "--display", "1", "--base-path", dir});
    // The target lies in the user's own home, where the second user may write, and the text is the
    // uid of whoever runs the command.
    Root({"menu", "create", "MachineApp", "Whoami", "--cmd", "id -u > " + dir + "/home/clicked"});
    Root(
        {"event", "create", "MachineApp", "Nightly", "--at", "2031-01-01T02:00", "--every", "1d", "--execute", "true"});
    watcher.Open(address);
    // For a program started in the background with a log file, the code field holds the process
    // id, which TearDown needs to stop it.
    agent = kstest::RunAs({KOSCHED_BIN, "host"}, userEnv, &user, dir + "/agent.log").code;
    ASSERT_TRUE(Pump([&] { return !watcher.items.empty(); })) << Log();
    std::string service = watcher.items.back();
    LNode root;
    const LNode *app = nullptr;
    // The agent may register before its menu is filled, so the layout is fetched again until the
    // application is there. The pointer kept points into root and is valid until root is read
    // again.
    ASSERT_TRUE(Pump([&] {
        GetLayout(service, &root);
        return (app = root.Child("Machine App")) != nullptr;
    })) << Log();
    const LNode *item = app->Child("Whoami");
    ASSERT_NE(nullptr, item);
    const LNode *event = app->Child("Nightly");
    ASSERT_NE(nullptr, event);
    const LNode *run = event->Child("Run now");
    ASSERT_NE(nullptr, run);
    // The entry is present but disabled: the user sees the event and cannot start it.
    EXPECT_EQ("0", run->Prop("enabled")) << "only root may run a machine event";

    // The signature is the node id, the event name, a variant with its data and a timestamp. A
    // good return only says that the click was accepted.
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr,
                                 nullptr, "isvu", item->id, "clicked", "s", "", 0u),
              0);
    std::string clicked;
    ASSERT_TRUE(Pump([&] {
        std::ifstream in(dir + "/home/clicked");
        std::getline(in, clicked);
        // The shell creates the file before id writes to it, so an empty line means not yet.
        return !clicked.empty();
    })) << Log();
    EXPECT_EQ(std::to_string(user.uid()), clicked) << "the item ran as the user";

    // Root registers another application: the user's agent sees it by itself.
    Root({"app", "create", "SecondApp", "--app-name", "Second App", "--display", "1"});
    // Reading into root again ends the life of the pointers taken from it above; none of them is
    // used after this point.
    EXPECT_TRUE(Pump([&] {
        GetLayout(service, &root);
        return root.Child("Second App") != nullptr;
    })) << Log();
    // The log must show no first refresh, which rules out that root's command notified this agent
    // and leaves its own observation of the store as the way it learned.
    EXPECT_EQ(std::string::npos, Log().find("refresh 1")) << "no refresh reached the user's agent\n" << Log();
}

// Root's own agent (kosched --user host) beside the system agent: the system
// agent lets root act, so the machine event's "Run now" is offered, and a click
// runs the event in the system agent.
TEST_F(MachineTray, RootsTrayRunsAMachineEventThroughTheSystemAgent)
{
    Root({"app", "create", "MachineApp", "--app-name", "Machine App", "--display", "1"});
    Root({"event", "create", "MachineApp", "Nightly", "--at", "2031-01-01T02:00", "--every", "1d", "--execute",
          "id -u > " + dir + "/ran"});
    // Kept in a variable of its own, as TearDown knows just the one agent; this one is stopped at
    // the end of the test.
    pid_t system = kstest::RunAs({KOSCHED_BIN, "host", "--no-tray"}, rootEnv, nullptr, dir + "/system.log").code;
    auto systemReady = [&] {
        std::ifstream in(dir + "/system.log");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("waiting for refreshes") != std::string::npos;
    };
    watcher.Open(address);
    // The system agent has to be up first, since the tray offers "Run now" according to what that
    // agent allows.
    EXPECT_TRUE(Pump(systemReady));
    // Starts from root's environment, so both agents share the machine store, and adds a state
    // directory, a runtime directory and the session bus for the one with the tray.
    std::vector<std::string> env = rootEnv;
    env.push_back("XDG_STATE_HOME=" + dir + "/root-state");
    env.push_back("XDG_RUNTIME_DIR=" + dir + "/root-xdg");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    ASSERT_EQ(0, mkdir((dir + "/root-xdg").c_str(), 0700));
    agent = kstest::RunAs({KOSCHED_BIN, "--user", "host"}, env, nullptr, dir + "/agent.log").code;
    ASSERT_TRUE(Pump([&] { return !watcher.items.empty(); })) << Log();
    std::string service = watcher.items.back();
    LNode root;
    const LNode *run = nullptr;
    // Each level may still be missing while the agent starts, so every step of the lookup tests
    // for null before going deeper.
    ASSERT_TRUE(Pump([&] {
        GetLayout(service, &root);
        const LNode *app = root.Child("Machine App");
        const LNode *event = app ? app->Child("Nightly") : nullptr;
        run = event ? event->Child("Run now") : nullptr;
        return run != nullptr;
    })) << Log();
    // Compared against "0" and not with "1", because an enabled entry carries no such property.
    EXPECT_NE("0", run->Prop("enabled")) << "the system agent lets root act";
    ASSERT_GE(sd_bus_call_method(client, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr,
                                 nullptr, "isvu", run->id, "clicked", "s", "", 0u),
              0);
    std::string ran;
    EXPECT_TRUE(Pump([&] {
        std::ifstream in(dir + "/ran");
        std::getline(in, ran);
        return !ran.empty();
    })) << Log();
    // Uid 0 shows that root ran it, but both agents run as root, so this cannot tell which of them
    // did. The two logs below settle that: the event is named in the system agent's and no start
    // of it appears in the other.
    EXPECT_EQ("0", ran);
    std::ifstream systemLog(dir + "/system.log");
    std::string all((std::istreambuf_iterator<char>(systemLog)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, all.find("MachineApp\\Nightly")) << "the system agent ran it:\n" << all;
    EXPECT_EQ(std::string::npos, Log().find("started execute")) << "root's own agent did not:\n" << Log();
    // Stopped and reaped before TearDown removes the directory that holds its log and its store.
    kill(system, SIGTERM);
    waitpid(system, nullptr, 0);
}

} // namespace
