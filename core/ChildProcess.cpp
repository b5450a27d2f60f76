/*
 * Starts, waits for and ends child processes. SpawnSettings builds posix_spawn file actions and
 * attributes and reports through ok() whether every step worked. ReapChildBy waits through
 * awaitChildEnd until the deadline and then reaps without blocking; KillAndReap kills with SIGKILL
 * and blocks until the child is reaped.
 */
#include "core/ChildProcess.h"

#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace snipwise {

SpawnSettings::SpawnSettings(int input, int output, std::initializer_list<int> defaultSignals)
{
    posix_spawn_file_actions_init(&m_actions);
    posix_spawnattr_init(&m_attributes);
    // The actions run in order: the dup2s to 0 and 1 come first, and then closefrom closes every
    // descriptor above standard error, the original `input` and `output` among them. The && chain
    // stops at the first failure and leaves m_ok false.
    m_ok = (input >= 0 ? posix_spawn_file_actions_adddup2(&m_actions, input, STDIN_FILENO)
                       : posix_spawn_file_actions_addopen(
                           &m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
            == 0
        && posix_spawn_file_actions_adddup2(&m_actions, output, STDOUT_FILENO) == 0
        && posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1) == 0;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : defaultSignals)
        sigaddset(&defaults, signal);
    // An empty mask, so the child starts with no signal blocked.
    m_ok = m_ok && posix_spawnattr_setsigmask(&m_attributes, &none) == 0
        && posix_spawnattr_setsigdefault(&m_attributes, &defaults) == 0
        && posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)
            == 0;
}

SpawnSettings::~SpawnSettings()
{
    posix_spawnattr_destroy(&m_attributes);
    posix_spawn_file_actions_destroy(&m_actions);
}

std::string SignalName(int signal)
{
    if (const char *abbreviation = sigabbrev_np(signal)) return std::string("SIG") + abbreviation;
    return std::to_string(signal);
}

namespace {

// A pidfd becomes readable when the process ends. ceil rounds up, so 0.4 ms left still waits 1 ms
// instead of returning early, and each poll is capped at 1000 ms.
void awaitChildEnd(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    // By its system call: glibc 2.36's <sys/pidfd.h> does not declare
    // pidfd_open for C++.
    if (const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        process.get() >= 0) {
        while (true) {
            const auto left
                = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return;
            pollfd entry { process.get(), POLLIN, 0 };
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) return;
        }
    }
    // WNOWAIT with WNOHANG checks without reaping, leaving that to ReapChildBy; si_pid stays 0
    // while the child runs.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
        && info.si_pid == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

pid_t ReapChildBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int &status)
{
    awaitChildEnd(pid, deadline);
    pid_t reaped = 0;
    // WNOHANG gives 0 for a child still running; the call is repeated only after EINTR.
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
    return reaped;
}

void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, again after EINTR.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

} // namespace snipwise
