#pragma once

#include <exception>
#include <string>

namespace snipwise {

// Base of every error the program raises or turns a library failure into.
// Handlers never let one unwind through Qt: see app/Application.
class Exception : public std::exception
{
public:
    explicit Exception(std::string message);

    const std::string &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_message.c_str(); }

    // The dynamic class name without namespaces, e.g. "EFOpenError".
    std::string className() const;

private:
    std::string m_message;
};

} // namespace snipwise
