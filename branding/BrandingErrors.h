#pragma once

#include "core/Exception.h"

namespace snipwise::branding {

// The brand file cannot be opened or read. The message names the full path
// and the system's error text.
class EFOpenError final : public Exception
{
public:
    using Exception::Exception;
};

// A line index outside the list: "List index out of bounds (<index>)".
class EStringListError final : public Exception
{
public:
    using Exception::Exception;
};

// An OpenSSL call failed while the brand cipher was set up or used.
class ECipherError final : public Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::branding
