#pragma once

// The clipboard writer's texts, kept together in one table so the format and
// the step messages are edited in one place.

namespace snipwise::clipboard::strings {

// Filled with: the failed step's message, the system error code (signed
// decimal) and the system's text for that code.
inline constexpr char ErrorFormat[]
    = "APIClipboard: %s\r\nSystem error code: %d\r\nSystem error message: %s";

inline constexpr char OpenFailed[] = "could not open the clipboard.";
inline constexpr char AllocateFailed[] = "could not allocate memory for clipboard data.";
inline constexpr char LockFailed[] = "could not lock global memory handle.";
inline constexpr char HandOverFailed[] = "could not copy data block to clipboard.";

} // namespace snipwise::clipboard::strings
