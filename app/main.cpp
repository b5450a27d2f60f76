// The program's executable. It loads no Qt: it starts what the start-up waits
// for, the start-up helper (the brand file and the banner download) and the
// font configuration, and then loads the window's code, Qt with it, from the
// module beside it, whose entry point takes over (StartupHandover.h).
#include "app/StartupHandover.h"
#include "app/StartupWarmUp.h"
#include "branding/BrandFile.h"
#include "branding/BrandingStart.h"

#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

std::string executablePath()
{
    try {
        return snipwise::branding::ExecutablePath();
    } catch (const std::exception &) {
        return {}; // the helper then finds no brand file, and says so
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string executable = executablePath();
    snipwise::branding::BrandingStart branding(
        snipwise::branding::BrandingProgramFor(executable), executable);
    snipwise::app::StartupWarmUp warmUp;

    // Never closed: Qt's own clean-up runs at exit, from the module.
    const std::string module = snipwise::app::ProgramModulePath(executable);
    void *handle = ::dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(
            stderr, "snipwise: the program's window code cannot be loaded: %s\n", ::dlerror());
        return 1;
    }
    const auto entry = reinterpret_cast<snipwise::app::ProgramEntry>(
        ::dlsym(handle, snipwise::app::ProgramEntryName));
    if (!entry) {
        std::fprintf(stderr, "snipwise: %s has no entry point %s\n", module.c_str(),
            snipwise::app::ProgramEntryName);
        return 1;
    }
    snipwise::app::StartupHandover handover { branding, warmUp };
    return entry(argc, argv, handover);
}
