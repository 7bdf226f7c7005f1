// other_user.h - a second user of the machine, made for a test with useradd and
// removed with the object (POSIX, needs root). Tests of who may reach whom use
// it to run a real process as someone else.
#ifndef KOSCHED_TESTS_OTHER_USER_H
#define KOSCHED_TESTS_OTHER_USER_H

#include <cstdlib>
#include <ctime>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kstest {

// A user made for the test and removed with the object. name() is empty, and
// why() says why, where users cannot be made here.
class OtherUser {
public:
    OtherUser()
    {
        if (geteuid() != 0) {
            why_ = "useradd and setuid need root";
            return;
        }
        if (system("command -v useradd >/dev/null 2>&1 && command -v userdel >/dev/null 2>&1") != 0) {
            why_ = "useradd or userdel is not installed";
            return;
        }
        std::string name = "kstest" + std::to_string(getpid());
        std::string add = "useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
                          "--user-group " +
                          name + " >/dev/null 2>&1";
        // Other tests may hold the password file's lock for a moment: try again.
        int status = -1;
        for (int attempt = 0; attempt < 30 && status != 0; attempt++) {
            status = system(add.c_str());
            if (status != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 9) // left by a killed run
                system(("userdel " + name + " >/dev/null 2>&1").c_str());
            if (status != 0)
                Nap();
        }
        if (status != 0) {
            why_ = "useradd is not allowed here (status " + std::to_string(status) + ")";
            return;
        }
        struct passwd entry, *found = nullptr;
        char buffer[1024];
        if (getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
            why_ = "the new user cannot be looked up";
            Remove(name);
            return;
        }
        uid_ = found->pw_uid;
        gid_ = found->pw_gid;
        name_ = name;
    }
    ~OtherUser()
    {
        if (!name_.empty())
            Remove(name_);
    }
    const std::string &name() const { return name_; }
    const std::string &why() const { return why_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // In a forked child: becomes the user, for good.
    bool Become() const { return setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0; }

private:
    static void Nap()
    {
        struct timespec t = {0, 100 * 1000000L};
        nanosleep(&t, nullptr);
    }
    static void Remove(const std::string &name)
    {
        for (int attempt = 0; attempt < 30; attempt++) {
            int status = system(("userdel " + name + " >/dev/null 2>&1").c_str());
            if (status == 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 6)) // 6: no such user
                return;
            Nap();
        }
    }
    std::string name_, why_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace kstest

#endif
