/*
 * Starts the branding helper as a child process with posix_spawn, its standard output on a pipe,
 * and records a readable start error instead of throwing when any step fails. The object then owns
 * the child and the read end of the pipe. The pid and the pipe are set together, and only on
 * success, so an empty startError means both are valid. kill(), which the destructor calls, kills
 * and reaps the child before it closes the pipe. The move constructor leaves -1 in the source, so
 * only one object ever kills or closes them.
 */
#include "branding/BrandingStart.h"

#include "branding/BrandFile.h"
#include "core/ChildProcess.h"
#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace snipwise::branding {

std::string BrandingProgramFor(std::string_view executablePath)
{
    return ProgramFolder(executablePath) + "snipwise-branding";
}

BrandingStart::BrandingStart(
    const std::string &program, const std::string &executablePath, std::chrono::milliseconds limit)
    : m_program(program)
    , m_limit(limit)
    , m_deadline(std::chrono::steady_clock::now() + limit)
{
    int ends[2] = { -1, -1 };
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        m_startError = std::string("no channel to it: ") + std::strerror(errno);
        return;
    }
    // Only readEnd is released on success; on any early return both FileDescriptor holders close
    // their ends. The write end is always closed when the constructor returns, so the parent keeps
    // no writer and reads see end of file once the child exits.
    FileDescriptor readEnd(ends[0]);
    const FileDescriptor writeEnd(ends[1]);

    // Its standard input is /dev/null, its standard output our pipe.
    const SpawnSettings settings(-1, writeEnd.get(), { SIGPIPE });
    if (!settings.ok()) {
        m_startError = "its start could not be prepared";
        return;
    }
    // argv needs non-const char pointers into strings that outlive the posix_spawn call, so copies
    // are held here.
    std::vector<std::string> arguments { program, executablePath };
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // It gets our environment: the download honours the proxies, the banner
    // folder TMPDIR.
    if (const int error = ::posix_spawn(
            &pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(), environ);
        error != 0) {
        // posix_spawn returns its error number instead of setting errno.
        m_startError = std::strerror(error);
        return;
    }
    m_pid = pid;
    m_pipe = readEnd.release();
}

BrandingStart::BrandingStart(BrandingStart &&other) noexcept
    : m_program(std::move(other.m_program))
    , m_limit(other.m_limit)
    , m_deadline(other.m_deadline)
    , m_pid(std::exchange(other.m_pid, -1))
    , m_pipe(std::exchange(other.m_pipe, -1))
    , m_startError(std::move(other.m_startError))
{ }

BrandingStart::~BrandingStart()
{
    kill();
}

void BrandingStart::closeOutput()
{
    // The exchange stores -1 before closing, so a second call closes nothing.
    if (m_pipe >= 0) ::close(std::exchange(m_pipe, -1));
}

void BrandingStart::kill()
{
    // Killed before the pipe closes, as the page helper is.
    if (m_pid > 0) KillAndReap(std::exchange(m_pid, -1));
    closeOutput();
}

} // namespace snipwise::branding
