// test_window_store.cpp - a host window serves its creator's store: the host
// publishes it beside its socket ("<class>.Store"), a sender of another store
// finds no window there, one of the same file by another path does, and a
// host that publishes none (one of an earlier version, or of its own making)
// serves every sender.
#include "support/support.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kosched_registry.h"
#include "kosched_window.h"
#include "platform.h"

namespace {

class WindowStoreTest : public kstest::StoreTest {
protected:
    std::string Marker() const { return dir_ + "/run/rdtessaryclass.Store"; }
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

struct StoreCase {
    const char *what;
    const char *registry; // "@" stands for the test's directory
    bool chdirToTest;     // a relative path is taken from the test's directory
    bool found;
};

TEST_F(WindowStoreTest, ASenderFindsOnlyTheHostOfItsOwnStore)
{
    const std::string store = dir_ + "/registry.db";
    kstest::CreateKey("Made"); // the store file exists
    ASSERT_EQ(0, symlink(store.c_str(), (dir_ + "/link.db").c_str()));
    kstest::Host host;
    EXPECT_EQ(store, Read(Marker())) << "the creator's store, as an absolute path";
    const StoreCase cases[] = {
        {"the host's own store", "@/registry.db", false, true},
        {"another store", "@/other.db", false, false},
        {"the same file through a link", "@/link.db", false, true},
        {"the same file by a relative path", "registry.db", true, true},
        {"a relative path of another store", "other.db", true, false},
    };
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    for (const StoreCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string registry = c.registry;
        if (registry[0] == '@')
            registry = dir_ + registry.substr(1);
        setenv("KOSCHED_REGISTRY", registry.c_str(), 1);
        ASSERT_EQ(0, chdir(c.chdirToTest ? dir_.c_str() : cwd));
        EXPECT_EQ(c.found, FindWindowA("RDTessaryClass", NULL) != NULL);
    }
    ASSERT_EQ(0, chdir(cwd));

    // A host that publishes no store serves every sender, as hosts did.
    ASSERT_EQ(0, unlink(Marker().c_str()));
    setenv("KOSCHED_REGISTRY", (dir_ + "/other.db").c_str(), 1);
    EXPECT_NE(nullptr, FindWindowA("RDTessaryClass", NULL));
    setenv("KOSCHED_REGISTRY", store.c_str(), 1);
}

TEST_F(WindowStoreTest, TheMarkerGoesWithItsHost)
{
    struct stat st;
    {
        kstest::Host host;
        ASSERT_EQ(0, stat(Marker().c_str(), &st));
        EXPECT_EQ(1, KoSchedRefreshTessary());
        EXPECT_EQ(1, host.refreshes());
    }
    EXPECT_NE(0, stat(Marker().c_str(), &st)) << "removed with the socket";
    EXPECT_NE(0, stat((dir_ + "/run/rdtessaryclass").c_str(), &st));
}

} // namespace
