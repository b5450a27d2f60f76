#pragma once

#include <exception>
#include <string>
#include <typeinfo>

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

// The words an error is shown in (the error box, a tool's standard error):
// the message, with a full stop added when it is not empty and its last
// character has a higher code than '.'.
std::string ErrorBoxText(const std::string &message);

// A class name without namespaces, demangled.
std::string ClassNameOf(const std::type_info &type);

} // namespace snipwise
