#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

// The start of the program's start-up helper (snipwise-branding). Free of Qt,
// so that the program's executable can start it before the window's
// libraries are loaded; BrandingProcess collects its answer.
namespace snipwise::branding {

// The helper in the folder of the program `executablePath`, where the build
// and the package both put it (found on PATH when the path is empty).
std::string BrandingProgramFor(std::string_view executablePath);

// How long the program waits for the helper: past the banner download's own
// bounds (15 s to connect, 60 s in all), so only a stuck helper meets it.
inline constexpr std::chrono::seconds DefaultBrandingLimit { 90 };

// Starts the helper for the brand of `executablePath` at once, its standard
// output on a pipe, and owns the child and the pipe: BrandingProcess keeps
// it while it collects the answer, and whatever is still open at the end is
// killed, reaped and closed.
class BrandingStart final
{
public:
    BrandingStart(const std::string &program, const std::string &executablePath,
        std::chrono::milliseconds limit = DefaultBrandingLimit);
    ~BrandingStart();
    BrandingStart(BrandingStart &&other) noexcept;
    BrandingStart(const BrandingStart &) = delete;
    BrandingStart &operator=(const BrandingStart &) = delete;
    BrandingStart &operator=(BrandingStart &&) = delete;

    const std::string &program() const { return m_program; }
    std::chrono::milliseconds limit() const { return m_limit; }
    std::chrono::steady_clock::time_point deadline() const { return m_deadline; }
    // Why the helper could not be started; empty when it runs.
    const std::string &startError() const { return m_startError; }

    // The child while it is ours (-1 once reaped or killed), and the read end
    // of its standard output while it is open (-1 after).
    pid_t pid() const { return m_pid; }
    int output() const { return m_pipe; }
    // The child was reaped by its owner; there is nothing left to kill.
    void childReaped() { m_pid = -1; }
    void closeOutput();
    // Kills and reaps the child, then closes its output.
    void kill();

private:
    std::string m_program;
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_deadline;
    pid_t m_pid = -1;
    int m_pipe = -1;
    std::string m_startError;
};

} // namespace snipwise::branding
