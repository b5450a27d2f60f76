#pragma once

#include <string>

namespace snipwise::shorten {

// Hands a link to the desktop to open in the default browser. Nothing is
// reported back: whatever happens to the link is the desktop's business.
class Shell
{
public:
    virtual ~Shell() = default;
    virtual void open(const std::string &target) = 0;
};

// Starts xdg-open with the target as its one argument, without a shell in
// between, and without waiting for it. The target is passed exactly as given
// (UTF-8), also when empty or beginning with "-": xdg-open takes no "--", and
// it refuses an argument that starts with "-" as an unknown option (or, for
// --help, --manual and --version, only prints text), so nothing is opened
// then and no option can be smuggled in.
class XdgOpenShell final : public Shell
{
public:
    // program: looked up in PATH at each call unless it is a path.
    explicit XdgOpenShell(std::string program = "xdg-open");

    void open(const std::string &target) override;

private:
    std::string m_program;
};

} // namespace snipwise::shorten
