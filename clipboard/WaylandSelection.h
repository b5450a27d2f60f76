#pragma once

#include "core/Exception.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace snipwise::clipboard {

class EWaylandSelectionError final : public snipwise::Exception
{
public:
    using Exception::Exception;
};

// The clipboard of a Wayland compositor, for a program without a window of
// its own (snipwise-shorten --copy). A compositor takes a new clipboard text
// only from a client that has the keyboard focus, with the serial of an event
// of that focus; so this client of its own shows a window of 1 x 1 pixel for
// as long as it takes to get the focus and set the text, reads the text back
// through the compositor, and then serves it without a window.
class WaylandSelection
{
public:
    // Connects to the compositor of WAYLAND_DISPLAY. Throws
    // EWaylandSelectionError when there is none or it lacks a clipboard.
    WaylandSelection();
    ~WaylandSelection();

    WaylandSelection(const WaylandSelection &) = delete;
    WaylandSelection &operator=(const WaylandSelection &) = delete;

    // Puts `text` on the clipboard and reads it back through the compositor;
    // throws EWaylandSelectionError, within `limit`, when the compositor gave
    // no focus or did not take the text.
    void copy(const std::string &text, std::chrono::milliseconds limit);

    // The clipboard's text, at most `maxBytes` + 1 bytes of it (so that a
    // caller sees it was longer); empty when the clipboard is. Throws
    // EWaylandSelectionError as copy() does, or when it holds no text.
    std::string paste(std::chrono::milliseconds limit, std::size_t maxBytes);

    // Serves the text until another client takes the clipboard or the
    // compositor goes; returns then.
    void serve();

    // Whether the text is still this client's to serve.
    bool serving() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace snipwise::clipboard
