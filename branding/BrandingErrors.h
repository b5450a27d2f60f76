#pragma once

#include "core/Exception.h"

#include <memory>
#include <string>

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

enum class BrandStep;
struct Brand;

// A step failed. The brand found by the steps before it stays available
// (the title for the application, a banner already loaded).
class EBrandError final : public Exception
{
public:
    EBrandError(BrandStep step, const std::string &reason, std::shared_ptr<Brand> partial);

    BrandStep step() const { return m_step; }
    const std::string &reason() const { return m_reason; }
    Brand &partial() const { return *m_partial; }

private:
    BrandStep m_step;
    std::string m_reason;
    std::shared_ptr<Brand> m_partial;
};

} // namespace snipwise::branding
