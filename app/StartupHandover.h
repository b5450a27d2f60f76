#pragma once

#include "branding/BrandFile.h"
#include "branding/BrandingStart.h"

#include <string>

// The program is two parts: its executable (main.cpp), which loads no Qt,
// and the window's code with Qt in a module in a folder beside it
// (program/snipwise-program.so, ProgramMain.cpp). The executable starts what the
// start-up waits for, the start-up helper and the font configuration, and
// only then loads the module, so that those run on the second core while
// the dynamic loader maps and relocates Qt on this one.
namespace snipwise::app {

class StartupWarmUp;

// What the executable started, handed to the module's entry point.
struct StartupHandover
{
    branding::BrandingStart &branding;
    StartupWarmUp &warmUp;
};

// The module's entry point, with C linkage, and its type.
inline constexpr const char *ProgramEntryName = "snipwise_program_main";
using ProgramEntry = int (*)(int argc, char **argv, StartupHandover &handover);

// The module, in the folder "program" beside the executable, where the build
// and the package both put it: a folder of its own, so that the package
// system does not take it for a system library, which the library cache
// would have to know (ldconfig at every install).
inline std::string ProgramModulePath(const std::string &executablePath)
{
    return branding::ProgramFolder(executablePath) + "program/snipwise-program.so";
}

} // namespace snipwise::app
