#include "http/HttpClient.h"

// Apart from the transfers, so that a program that only reports on them
// (through its network helper) links no libcurl.
namespace snipwise::http {

const char *FetchStatusName(FetchStatus status) noexcept
{
    switch (status) {
    case FetchStatus::Ok:
        return "Ok";
    case FetchStatus::Unreachable:
        return "Unreachable";
    case FetchStatus::TimedOut:
        return "TimedOut";
    case FetchStatus::TooLarge:
        return "TooLarge";
    case FetchStatus::TooManyRedirects:
        return "TooManyRedirects";
    case FetchStatus::Cancelled:
        return "Cancelled";
    case FetchStatus::Failed:
        return "Failed";
    }
    return "Failed";
}

} // namespace snipwise::http
