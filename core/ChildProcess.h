#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>

// What both helper processes' owners (the start-up helper's and the page
// helper's) do with a child: start it with only the descriptors they give
// it, wait for its end, name the signal that ended it, kill it.
namespace snipwise {

// posix_spawn's settings for a helper: `input` and `output` become its
// standard input and output (-1 for input: /dev/null), nothing else of ours
// but standard error reaches it, whoever forgot O_CLOEXEC; no signal is
// blocked, and `defaultSignals` start with their default action (an ignored
// signal stays ignored across exec otherwise).
class SpawnSettings final
{
public:
    SpawnSettings(int input, int output, std::initializer_list<int> defaultSignals);
    ~SpawnSettings();
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;

    bool ok() const { return m_ok; }
    const posix_spawn_file_actions_t *actions() const { return &m_actions; }
    const posix_spawnattr_t *attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    bool m_ok = false;
};

// "SIGSEGV", or the number for a signal without a name.
std::string SignalName(int signal);

// Waits until the child `pid` has ended or `deadline` has passed, and reaps
// it if it has: waitpid's answer (`pid`, 0 while it still runs, -1), with its
// status in `status`. A child closes its descriptors a moment before it
// becomes a zombie, so the end of its output comes first: a process
// descriptor wakes us at the very end; without one (a kernel before 5.3) we
// look every 2 ms.
pid_t ReapChildBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int &status);

// Kills the child `pid` and reaps it.
void KillAndReap(pid_t pid);

} // namespace snipwise
