// main.cpp - the test binaries' entry: runs the tests, or, started as
// "--child MODE ARGS...", one registered child mode.
#include "support/support.h"

#include <cstring>
#include <map>

namespace kstest {

static std::map<std::string, ChildMain> &ChildModes()
{
    static std::map<std::string, ChildMain> modes;
    return modes;
}

ChildRegistration::ChildRegistration(const char *name, ChildMain main)
{
    ChildModes()[name] = main;
}

} // namespace kstest

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        auto found = kstest::ChildModes().find(argv[2]);
        if (found == kstest::ChildModes().end())
            return 125;
        std::vector<std::string> args(argv + 3, argv + argc);
        return found->second(args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
