#pragma once

#include "core/Exception.h"

namespace snipwise::service {

// The link store could not be opened, read or written.
class EStorageError final : public Exception
{
public:
    using Exception::Exception;
};

// The database did not answer within its time limit (a lock held elsewhere,
// a stalled server): the request may succeed when tried again.
class EStorageBusy final : public Exception
{
public:
    using Exception::Exception;
};

// A write would break a uniqueness the database keeps (a long URL that
// another link has); nothing of it was stored.
class EStorageConflict final : public Exception
{
public:
    using Exception::Exception;
};

// The command line asks for something the service cannot do.
class EOptionError final : public Exception
{
public:
    using Exception::Exception;
};

// The service could not listen on the address it was given.
class EListenError final : public Exception
{
public:
    using Exception::Exception;
};

// The blocklist file cannot be read or holds a line that is no host name.
class EBlocklistError final : public Exception
{
public:
    using Exception::Exception;
};

} // namespace snipwise::service
