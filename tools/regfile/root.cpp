// root.cpp - where the settings tree lies in the registry.
#include "regfile/regfile.h"

#include "kosched_registry.h"

namespace ks {

std::string SettingsRootPath()
{
    std::string root = KOSCHED_SETTINGS_ROOT;
    if (!root.empty() && root.back() == '\\')
        root.pop_back();
    return root;
}

} // namespace ks
