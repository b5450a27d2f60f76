/*
 * Implements the base exception, its demangled class name and the text an error is shown in.
 */
#include "core/Exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace snipwise {

Exception::Exception(std::string message)
    : m_message(std::move(message))
{ }

std::string Exception::className() const
{
    return ClassNameOf(typeid(*this));
}

std::string ErrorBoxText(const std::string &message)
{
    // The cast makes bytes of 0x80 and above count as higher than '.': "Failed" becomes "Failed.",
    // while "Done!" stays as it is, since '!' is below '.'.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + '.';
    return message;
}

std::string ClassNameOf(const std::type_info &type)
{
    const char *mangled = type.name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // Keeps what follows the last "::": "snipwise::clipboard::EWaylandSelectionError" gives
    // "EWaylandSelectionError".
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

} // namespace snipwise
