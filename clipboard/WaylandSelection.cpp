/*
 * Puts text on a Wayland compositor's clipboard and reads text from it, for a program that has no
 * window of its own. The constructor binds the compositor's globals and attaches listeners; their
 * C callbacks all write into one shared State through its data pointer. copy and paste first show
 * a 1 x 1 toplevel until it is configured and has the keyboard focus, because setting the
 * selection needs the serial of that focus's enter event. copy offers a data source, checks that
 * the compositor announces it back as the selection, reads the text back, and drops the window.
 * serve then keeps dispatching, so that sourceSend can hand the text to readers until the source
 * is cancelled.
 */
#include "clipboard/WaylandSelection.h"

#include "core/FileDescriptor.h"

#include "xdg-shell-client-protocol.h"
#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace snipwise::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// The text types X11 and Wayland programs ask a clipboard for.
constexpr const char *TextTypes[]
    = { "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING" };

// Loops because one write may take only part of the text, and retries after EINTR; an error or a
// zero-byte write ends it quietly.
void writeAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return; // the reader went: nothing more to do for it
        done += static_cast<std::size_t>(put);
    }
}

// Owns one Wayland proxy and destroys it with Destroy on reset or at its end; copying is deleted
// so that no proxy is destroyed twice. `object` is public so that deviceSelection can take an
// offer out without destroying it.
template <typename T, void (*Destroy)(T *)> struct Proxy
{
    T *object = nullptr;
    Proxy() = default;
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;
    ~Proxy() { reset(); }
    void reset(T *next = nullptr)
    {
        if (object) Destroy(object);
        object = next;
    }
    T *get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

} // namespace

// Every listener gets a pointer to this State as its data, so its address must stay fixed while
// the connection lives; WaylandSelection holds it through a unique_ptr for that reason.
struct WaylandSelection::State
{
    wl_display *display = nullptr;
    Proxy<wl_registry, wl_registry_destroy> registry;
    Proxy<wl_compositor, wl_compositor_destroy> compositor;
    Proxy<wl_shm, wl_shm_destroy> shm;
    Proxy<wl_seat, wl_seat_destroy> seat;
    Proxy<wl_keyboard, wl_keyboard_destroy> keyboard;
    Proxy<wl_data_device_manager, wl_data_device_manager_destroy> manager;
    Proxy<wl_data_device, wl_data_device_destroy> device;
    Proxy<xdg_wm_base, xdg_wm_base_destroy> shell;
    Proxy<wl_surface, wl_surface_destroy> surface;
    Proxy<xdg_surface, xdg_surface_destroy> shellSurface;
    Proxy<xdg_toplevel, xdg_toplevel_destroy> toplevel;
    Proxy<wl_buffer, wl_buffer_destroy> buffer;
    Proxy<wl_data_source, wl_data_source_destroy> source;
    Proxy<wl_data_offer, wl_data_offer_destroy> selection; // the compositor's current one
    Proxy<wl_data_offer, wl_data_offer_destroy> introduced; // announced, not yet the selection

    // Filled by offerOffer for the offer in `introduced`; deviceSelection moves the list to
    // selectionTypes when that offer becomes the selection.
    std::vector<std::string> introducedTypes;
    std::vector<std::string> selectionTypes;

    std::string text;
    bool hasKeyboard = false;
    bool configured = false;
    bool focused = false;
    // The serial of the keyboard enter event on this client's surface; copy passes it to
    // wl_data_device_set_selection.
    std::uint32_t focusSerial = 0;
    unsigned selections = 0; // selection events so far
    // Set by sourceCancelled; it ends serve and makes serving() false.
    bool cancelled = false;

    // Destroys each object before the ones it came from (offers and source, the window's role
    // objects before its surface, device and keyboard before seat and manager, the registry last),
    // and disconnects only once no proxy of the display is left.
    ~State()
    {
        selection.reset();
        introduced.reset();
        source.reset();
        toplevel.reset();
        shellSurface.reset();
        buffer.reset();
        surface.reset();
        device.reset();
        keyboard.reset();
        seat.reset();
        manager.reset();
        shell.reset();
        shm.reset();
        compositor.reset();
        registry.reset();
        if (display) wl_display_disconnect(display);
    }

    // wl_display_get_error gives the errno-style code of a fatal connection or protocol error, or
    // 0; on 0 this returns normally.
    void check() const
    {
        if (const int error = wl_display_get_error(display))
            throw EWaylandSelectionError("The connection to the Wayland compositor failed: "
                + std::string(std::strerror(error)));
    }

    // Dispatches events until `done` or the deadline; false at the deadline.
    bool dispatchUntil(const std::function<bool()> &done, Clock::time_point deadline)
    {
        while (!done()) {
            // wl_display_prepare_read fails while events are already queued; those are dispatched
            // first, and `done` is checked again because one of them may have satisfied it.
            while (wl_display_prepare_read(display) != 0) {
                if (wl_display_dispatch_pending(display) < 0) check();
                if (done()) return true;
            }
            // Requests must reach the compositor before this client sleeps waiting for its answer.
            // EAGAIN only means the socket is full and the rest stays queued; any other failure
            // cancels the prepared read, since a prepared read must end in either a read or a
            // cancel.
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                check();
                throw EWaylandSelectionError("The Wayland compositor closed the connection");
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                wl_display_cancel_read(display);
                return false;
            }
            pollfd watch { wl_display_get_fd(display), POLLIN, 0 };
            // Each poll waits at most 1000 ms, which keeps the timeout within an int: with serve's
            // deadline of time_point::max(), the remaining milliseconds far exceed INT_MAX.
            const int ready
                = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            // A timeout or EINTR cancels the read and loops, so `done` and the deadline are
            // checked again; any other poll failure throws.
            if (ready <= 0) {
                wl_display_cancel_read(display);
                if (ready < 0 && errno != EINTR)
                    throw EWaylandSelectionError("Waiting for the Wayland compositor failed: "
                        + std::string(std::strerror(errno)));
                continue;
            }
            if (wl_display_read_events(display) < 0) check();
            if (wl_display_dispatch_pending(display) < 0) check();
            // Queued events are dispatched before a hang-up or error on the socket is reported.
            if (watch.revents & (POLLHUP | POLLERR)) {
                check();
                throw EWaylandSelectionError("The Wayland compositor closed the connection");
            }
        }
        return true;
    }

    // Blocks without a deadline until the compositor has handled every request sent so far and the
    // events before its reply are dispatched.
    void roundtrip()
    {
        if (wl_display_roundtrip(display) < 0) check();
    }
};

namespace {

using State = WaylandSelection::State;

// Listeners: C callbacks that reach the state through their data pointer.
void registryGlobal(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
    std::uint32_t version)
{
    auto &s = *static_cast<State *>(data);
    const std::string_view which = interface;
    // Binds each needed global once, at the first announcement. Versions are capped at 5 for the
    // seat and 3 for the data device manager so that the events stay within those the listeners
    // below implement.
    if (which == wl_compositor_interface.name && !s.compositor)
        s.compositor.reset(static_cast<wl_compositor *>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 1)));
    else if (which == wl_shm_interface.name && !s.shm)
        s.shm.reset(static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    else if (which == wl_seat_interface.name && !s.seat)
        s.seat.reset(static_cast<wl_seat *>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u))));
    else if (which == wl_data_device_manager_interface.name && !s.manager)
        s.manager.reset(static_cast<wl_data_device_manager *>(wl_registry_bind(
            registry, name, &wl_data_device_manager_interface, std::min(version, 3u))));
    else if (which == xdg_wm_base_interface.name && !s.shell)
        s.shell.reset(static_cast<xdg_wm_base *>(
            wl_registry_bind(registry, name, &xdg_wm_base_interface, 1)));
}
// A removed global is ignored.
void registryGlobalRemove(void *, wl_registry *, std::uint32_t) { }
const wl_registry_listener RegistryListener { registryGlobal, registryGlobalRemove };

void seatCapabilities(void *data, wl_seat *, std::uint32_t capabilities)
{
    // Read by the constructor after its second roundtrip.
    static_cast<State *>(data)->hasKeyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
}
void seatName(void *, wl_seat *, const char *) { }
const wl_seat_listener SeatListener { seatCapabilities, seatName };

// The keymap is not used; the descriptor is closed so that each keymap event does not leave one
// open.
void keyboardKeymap(void *, wl_keyboard *, std::uint32_t, std::int32_t fd, std::uint32_t)
{
    ::close(fd);
}
// Only focus on this client's own surface counts; its serial is kept for setting the selection.
void keyboardEnter(void *data, wl_keyboard *, std::uint32_t serial, wl_surface *surface, wl_array *)
{
    auto &s = *static_cast<State *>(data);
    if (surface != s.surface.get()) return;
    s.focused = true;
    s.focusSerial = serial;
}
void keyboardLeave(void *data, wl_keyboard *, std::uint32_t, wl_surface *surface)
{
    auto &s = *static_cast<State *>(data);
    if (surface == s.surface.get()) s.focused = false;
}
void keyboardKey(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)
{ }
void keyboardModifiers(void *, wl_keyboard *, std::uint32_t, std::uint32_t, std::uint32_t,
    std::uint32_t, std::uint32_t)
{ }
void keyboardRepeat(void *, wl_keyboard *, std::int32_t, std::int32_t) { }
const wl_keyboard_listener KeyboardListener { keyboardKeymap, keyboardEnter, keyboardLeave,
    keyboardKey, keyboardModifiers, keyboardRepeat };

// Only the newest introduced offer collects types; types announced for any other offer are
// dropped.
void offerOffer(void *data, wl_data_offer *offer, const char *type)
{
    auto &s = *static_cast<State *>(data);
    if (offer == s.introduced.get()) s.introducedTypes.emplace_back(type);
}
void offerSourceActions(void *, wl_data_offer *, std::uint32_t) { }
void offerAction(void *, wl_data_offer *, std::uint32_t) { }
const wl_data_offer_listener OfferListener { offerOffer, offerSourceActions, offerAction };

// The listener is attached at once, because the offer's type events follow right after this one;
// the reset destroys an earlier offer that never became the selection.
void deviceDataOffer(void *data, wl_data_device *, wl_data_offer *offer)
{
    auto &s = *static_cast<State *>(data);
    wl_data_offer_add_listener(offer, &OfferListener, &s);
    s.introduced.reset(offer);
    s.introducedTypes.clear();
}
void deviceEnter(void *, wl_data_device *, std::uint32_t, wl_surface *, wl_fixed_t, wl_fixed_t,
    wl_data_offer *offer)
{
    // Dragging is not this client's business.
    if (offer) wl_data_offer_destroy(offer);
}
void deviceLeave(void *, wl_data_device *) { }
void deviceMotion(void *, wl_data_device *, std::uint32_t, wl_fixed_t, wl_fixed_t) { }
void deviceDrop(void *, wl_data_device *) { }
// When the announced selection is the introduced offer, clearing `introduced.object` hands the
// offer over without destroying it. A null offer (an empty clipboard) or an unknown one clears the
// selection. Each event counts, so copy can see that one arrived.
void deviceSelection(void *data, wl_data_device *, wl_data_offer *offer)
{
    auto &s = *static_cast<State *>(data);
    if (offer && offer == s.introduced.get()) {
        s.introduced.object = nullptr;
        s.selection.reset(offer);
        s.selectionTypes = std::move(s.introducedTypes);
    } else {
        s.selection.reset();
        s.selectionTypes.clear();
    }
    s.introducedTypes.clear();
    ++s.selections;
}
const wl_data_device_listener DeviceListener { deviceDataOffer, deviceEnter, deviceLeave,
    deviceMotion, deviceDrop, deviceSelection };

void sourceTarget(void *, wl_data_source *, const char *) { }
// Every offered type gets the same bytes; closing the descriptor gives the reader its end of file.
void sourceSend(void *data, wl_data_source *, const char *, std::int32_t fd)
{
    writeAll(fd, static_cast<State *>(data)->text);
    ::close(fd);
}
// Another client took the clipboard, or the compositor dropped this source.
void sourceCancelled(void *data, wl_data_source *)
{
    static_cast<State *>(data)->cancelled = true;
}
void sourceDndDropPerformed(void *, wl_data_source *) { }
void sourceDndFinished(void *, wl_data_source *) { }
void sourceAction(void *, wl_data_source *, std::uint32_t) { }
const wl_data_source_listener SourceListener { sourceTarget, sourceSend, sourceCancelled,
    sourceDndDropPerformed, sourceDndFinished, sourceAction };

// Answering the compositor's ping keeps it from treating this client as unresponsive.
void shellPing(void *, xdg_wm_base *shell, std::uint32_t serial)
{
    xdg_wm_base_pong(shell, serial);
}
const xdg_wm_base_listener ShellListener { shellPing };

// The configure must be acknowledged before a buffer is attached; `configured` lets
// showFocusWindow do that next.
void shellSurfaceConfigure(void *data, xdg_surface *surface, std::uint32_t serial)
{
    xdg_surface_ack_configure(surface, serial);
    static_cast<State *>(data)->configured = true;
}
const xdg_surface_listener ShellSurfaceListener { shellSurfaceConfigure };

void toplevelConfigure(void *, xdg_toplevel *, std::int32_t, std::int32_t, wl_array *) { }
void toplevelClose(void *, xdg_toplevel *) { }
// Bound at version 1: the events of later versions never come.
const xdg_toplevel_listener ToplevelListener { toplevelConfigure, toplevelClose, nullptr, nullptr };

// One transparent pixel, for a window that only takes the focus.
wl_buffer *transparentPixel(wl_shm *shm)
{
    // Four bytes hold one ARGB8888 pixel with a stride of 4. ftruncate fills the new memory with
    // zeros, so the pixel's alpha is 0 and it is transparent.
    FileDescriptor memory(::memfd_create("snipwise-pixel", MFD_CLOEXEC));
    if (memory.get() < 0 || ::ftruncate(memory.get(), 4) != 0)
        throw EWaylandSelectionError(
            "No shared memory for a Wayland window: " + std::string(std::strerror(errno)));
    wl_shm_pool *pool = wl_shm_create_pool(shm, memory.get(), 4);
    wl_buffer *buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
    // Destroying the pool leaves the buffer made from it usable.
    wl_shm_pool_destroy(pool);
    return buffer;
}

} // namespace

// Two roundtrips are needed. The first lets the registry announce its globals so they can be
// bound; the listeners added after it get their events, such as the seat's capabilities, in the
// second. The keyboard is asked for only after the seat reports one.
WaylandSelection::WaylandSelection()
    : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    s.display = wl_display_connect(nullptr);
    if (!s.display) {
        // The message names WAYLAND_DISPLAY only when it is set and not empty.
        const char *name = std::getenv("WAYLAND_DISPLAY");
        throw EWaylandSelectionError("Could not connect to the Wayland compositor"
            + (name && *name ? " of WAYLAND_DISPLAY=" + std::string(name) : std::string()));
    }
    s.registry.reset(wl_display_get_registry(s.display));
    wl_registry_add_listener(s.registry.get(), &RegistryListener, &s);
    s.roundtrip();
    if (!s.compositor || !s.shm || !s.seat || !s.manager || !s.shell)
        throw EWaylandSelectionError("The Wayland compositor offers no clipboard to a program "
                                     "(it lacks a seat, data devices or xdg-shell windows)");
    xdg_wm_base_add_listener(s.shell.get(), &ShellListener, &s);
    wl_seat_add_listener(s.seat.get(), &SeatListener, &s);
    s.roundtrip();
    if (!s.hasKeyboard)
        throw EWaylandSelectionError(
            "The Wayland compositor's seat has no keyboard, whose focus the clipboard needs");
    s.keyboard.reset(wl_seat_get_keyboard(s.seat.get()));
    wl_keyboard_add_listener(s.keyboard.get(), &KeyboardListener, &s);
    s.device.reset(wl_data_device_manager_get_data_device(s.manager.get(), s.seat.get()));
    wl_data_device_add_listener(s.device.get(), &DeviceListener, &s);
}

WaylandSelection::~WaylandSelection() = default;

namespace {

// xdg-shell wants a first commit without a buffer, then a configure to acknowledge, before content
// is attached; only the mapped window can then get the focus. Resetting the proxies destroys the
// window objects of any earlier call.
void showFocusWindow(State &s, Clock::time_point deadline)
{
    s.surface.reset(wl_compositor_create_surface(s.compositor.get()));
    s.shellSurface.reset(xdg_wm_base_get_xdg_surface(s.shell.get(), s.surface.get()));
    xdg_surface_add_listener(s.shellSurface.get(), &ShellSurfaceListener, &s);
    s.toplevel.reset(xdg_surface_get_toplevel(s.shellSurface.get()));
    xdg_toplevel_add_listener(s.toplevel.get(), &ToplevelListener, &s);
    xdg_toplevel_set_title(s.toplevel.get(), "snipwise-shorten");
    xdg_toplevel_set_app_id(s.toplevel.get(), "io.snipwise.Snipwise");
    wl_surface_commit(s.surface.get());
    if (!s.dispatchUntil([&s] { return s.configured; }, deadline))
        throw EWaylandSelectionError("The Wayland compositor did not show the window that "
                                     "takes the keyboard focus for the clipboard");
    s.buffer.reset(transparentPixel(s.shm.get()));
    wl_surface_attach(s.surface.get(), s.buffer.get(), 0, 0);
    wl_surface_commit(s.surface.get());
    if (!s.dispatchUntil([&s] { return s.focused; }, deadline))
        throw EWaylandSelectionError(
            "The Wayland compositor gave snipwise-shorten no keyboard focus, and lets only the "
            "program that has it use the clipboard");
    // The compositor tells the client with the focus what the clipboard holds.
    s.roundtrip();
}

// Destroys the role objects before their surface. The flags are reset so that the next
// showFocusWindow waits again, and the flush sends the destruction at once, because no dispatch
// may follow soon.
void dropFocusWindow(State &s)
{
    s.toplevel.reset();
    s.shellSurface.reset();
    s.surface.reset();
    s.buffer.reset();
    s.focused = false;
    s.configured = false;
    wl_display_flush(s.display);
}

// The bytes the clipboard's current offer gives as `type`, at most
// `maxBytes` + 1 of them; this client's own source serves them when the text
// is its own.
std::string readSelection(
    State &s, const char *type, std::size_t maxBytes, Clock::time_point deadline)
{
    // The compositor gets the write end through wl_data_offer_receive; the local copy is closed at
    // the end of the inner block, or the read end would never see end of file.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw EWaylandSelectionError(
            "Could not read the clipboard: " + std::string(std::strerror(errno)));
    FileDescriptor readEnd(ends[0]);
    {
        FileDescriptor writeEnd(ends[1]);
        wl_data_offer_receive(s.selection.get(), type, writeEnd.get());
        wl_display_flush(s.display);
    }
    std::string bytes;
    bool ended = false;
    // Drains only what is ready (poll with a zero timeout) and stops once more than maxBytes are
    // held: with maxBytes 10, reading ends at 11 bytes or more, since a 4096-byte chunk can go
    // past that.
    const auto readSome = [&] {
        pollfd watch { readEnd.get(), POLLIN, 0 };
        while (!ended && bytes.size() <= maxBytes && ::poll(&watch, 1, 0) > 0) {
            char chunk[4096];
            const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                ended = true;
            else
                bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return ended || bytes.size() > maxBytes;
    };
    // Draining alternates with dispatching for at most 50 ms at a time, because when the text is
    // this client's own, sourceSend writes it only while events are dispatched.
    while (!readSome()) {
        if (Clock::now() >= deadline)
            throw EWaylandSelectionError("Reading the clipboard timed out");
        s.dispatchUntil(readSome, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
    return bytes;
}

} // namespace

void WaylandSelection::copy(const std::string &text, std::chrono::milliseconds limit)
{
    State &s = *m_state;
    const auto deadline = Clock::now() + limit;
    // Kept in State so that sourceSend can serve the text now and later, from serve.
    s.text = text;
    showFocusWindow(s, deadline);

    s.source.reset(wl_data_device_manager_create_data_source(s.manager.get()));
    wl_data_source_add_listener(s.source.get(), &SourceListener, &s);
    // The same text is offered under every type in TextTypes.
    for (const char *type : TextTypes)
        wl_data_source_offer(s.source.get(), type);
    // set_selection counts only with the serial of the current focus. The roundtrip brings back
    // the selection event, and the count tells whether one came at all.
    const unsigned before = s.selections;
    wl_data_device_set_selection(s.device.get(), s.source.get(), s.focusSerial);
    s.roundtrip();
    // The compositor announces a clipboard it took to the client with the
    // focus, this one; the text is read back through it.
    if (s.selections == before || !s.selection || s.cancelled)
        throw EWaylandSelectionError("The Wayland compositor did not take the text onto the "
                                     "clipboard");
    // Reading at most text.size() bytes is enough to compare: for "abc" the read stops at end of
    // file or at 4 bytes, and any longer clipboard text differs.
    if (readSelection(s, TextTypes[0], text.size(), deadline) != text)
        throw EWaylandSelectionError("The clipboard holds another text than the one put on it");
    // The text stays on the clipboard without the window.
    dropFocusWindow(s);
}

// The window is dropped on every path that does not throw from showFocusWindow or readSelection;
// with no selection, an empty string is returned.
std::string WaylandSelection::paste(std::chrono::milliseconds limit, std::size_t maxBytes)
{
    State &s = *m_state;
    const auto deadline = Clock::now() + limit;
    showFocusWindow(s, deadline);
    std::string text;
    if (s.selection) {
        // Picks the first entry of TextTypes that the offer lists, whatever order the offer used:
        // with {"STRING", "text/plain"} offered, "text/plain" is read.
        const auto type = std::find_first_of(std::begin(TextTypes), std::end(TextTypes),
            s.selectionTypes.begin(), s.selectionTypes.end(),
            [](const char *ours, const std::string &offered) { return offered == ours; });
        if (type == std::end(TextTypes)) {
            dropFocusWindow(s);
            throw EWaylandSelectionError("The clipboard holds no text");
        }
        text = readSelection(s, *type, maxBytes, deadline);
    }
    dropFocusWindow(s);
    return text;
}

// Dispatches with no deadline until the source is cancelled; a lost connection ends it too,
// because without the compositor there is no clipboard left to serve.
void WaylandSelection::serve()
{
    State &s = *m_state;
    try {
        s.dispatchUntil([&s] { return s.cancelled; }, Clock::time_point::max());
    } catch (const EWaylandSelectionError &) {
        // The compositor went, and the clipboard with it.
    }
}

bool WaylandSelection::serving() const
{
    // True only after copy created a source that has not been cancelled since.
    return m_state->source && !m_state->cancelled;
}

} // namespace snipwise::clipboard
