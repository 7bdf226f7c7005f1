// host_reply_test.cpp - the `kosched` commands that ask the running agent,
// given replies of the wrong form by a peer on the agent's control socket:
// each fails with a message that names the field, never with an exception's
// text. The peer is a real socket in the runtime directory; the commands are
// the real `kosched`.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;

// Listens on the control socket of the runtime directory and answers every
// request with one fixed reply, until destroyed.
class Peer {
public:
    Peer(const std::string &runtimeDir, std::string reply) : reply_(std::move(reply))
    {
        mkdir(runtimeDir.c_str(), 0700);
        std::string path = runtimeDir + "/host-control";
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&addr, sizeof addr) == 0 && listen(fd_, 4) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~Peer()
    {
        quit_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void Serve()
    {
        while (!quit_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            // The request is one line; the reply follows it.
            std::string line;
            char ch;
            for (int i = 0; i < 65536 && read(c, &ch, 1) == 1 && ch != '\n'; ++i)
                line += ch;
            std::string out = reply_ + "\n";
            ssize_t ignored = write(c, out.data(), out.size());
            (void)ignored;
            close(c);
        }
    }
    std::string reply_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

struct Case {
    std::vector<std::string> args;
    const char *reply;
    const char *message; // what stderr says
};

TEST_F(HostTest, ACommandGivenAReplyOfTheWrongFormSaysWhichFieldIsWrong)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "true"});
    const std::vector<std::string> run = {"event", "run", "T", "E"}, status = {"host", "status"};
    const Case cases[] = {
        {run, R"({"ok":"yes"})", R"("ok" is a string, not a boolean)"},
        {run, R"({"ok":1})", R"("ok" is a number, not a boolean)"},
        {run, R"({"ok":false,"error":5})", R"("error" is a number, not a string)"},
        {run, R"({"ok":false,"error":null})", R"("error" is null, not a string)"},
        {run, R"({"ok":true,"message":[1]})", R"("message" is an array, not a string)"},
        {status, R"({"ok":true,"pid":"12"})", R"("pid" is a string, not a number)"},
        {status, R"({"ok":true,"control":"no"})", R"("control" is a string, not a boolean)"},
        {status, R"({"ok":true,"running":{}})", R"("running" is an object, not an array)"},
        {status, R"({"ok":true,"running":[3]})", R"("running"[0] is not an object)"},
        {status, R"({"ok":true,"running":[{"app":"T","seconds":"4"}]})",
         R"("running"[0].seconds is a string, not a number)"},
        {status, R"({"ok":true,"nextDue":5})", R"("nextDue" is a number, not an object or null)"},
        {status, R"({"ok":true,"nextDue":{"at":false}})", R"("nextDue".at is a boolean, not a string)"},
        {{"host", "status", "--json"}, R"({"ok":true,"events":"many"})", R"("events" is a string, not a number)"},
    };
    for (const Case &c : cases) {
        Peer peer(dir_ + "/run", c.reply);
        ASSERT_TRUE(peer.ok());
        Result r = Kosched(c.args);
        EXPECT_EQ(1, r.code) << c.reply << "\n" << r.err;
        EXPECT_EQ("kosched: the host agent's reply is malformed: " + std::string(c.message) + "\n", r.err) << c.reply;
        EXPECT_EQ("", r.out) << c.reply;
        unlink((dir_ + "/run/host-control").c_str());
    }
    // A reply of the right form is still taken as it is.
    Peer peer(dir_ + "/run", R"({"ok":true,"pid":12,"running":[],"nextDue":null})");
    Result r = Kosched(status);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("pid:      12")) << r.out;
}

} // namespace
