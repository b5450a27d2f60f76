#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

// The start of the program's start-up helper (snipwise-branding). Free of Qt,
// so that the program's executable can start it before the window's
// libraries are loaded; BrandingProcess collects its answer.
namespace snipwise::branding {

// The helper in the folder of the running program, where the build and the
// package both put it.
std::string DefaultBrandingProgram();

// How long the program waits for the helper: past the banner download's own
// bounds (15 s to connect, 60 s in all), so only a stuck helper meets it.
inline constexpr std::chrono::seconds DefaultBrandingLimit { 90 };

// Starts the helper for the brand of `executablePath` at once, its standard
// output on a pipe. It owns the child and the pipe until BrandingProcess
// takes them over; a start that is never collected kills and reaps the child.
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

    // The child and the read end of its output, no longer owned by this.
    std::pair<pid_t, int> release();

private:
    std::string m_program;
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_deadline;
    pid_t m_pid = -1;
    int m_pipe = -1;
    std::string m_startError;
};

} // namespace snipwise::branding
