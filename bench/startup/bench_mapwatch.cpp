// Starts a program and stamps the moment its first top-level window is
// mapped, as an X client watching the root window sees it. Used alike for the
// program and for the empty-window baseline, so both pay the same overheads.
//
//   bench_mapwatch [--title TEXT] [--idle-ms N] -- program [args...]
//
// Prints one line: "startup_ms=<exec to MapNotify> vmhwm_kib=<peak RSS after
// the idle time> libs=<shared objects mapped> title=<window name>", then ends
// the program. Exit status 0 only when the window was seen.

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Uses the monotonic clock, so the start and map stamps are unaffected by changes to the wall
// clock.
double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Reads WM_NAME, up to 1024 32-bit units. With no reply it gives an empty string, which matches no
// given --title. The reply is malloc'd by xcb and freed here.
std::string windowName(xcb_connection_t *connection, xcb_window_t window)
{
    auto cookie = xcb_get_property(
        connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (!reply) return {};
    std::string name(static_cast<const char *>(xcb_get_property_value(reply)),
        std::size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return name;
}

// Returns the number after "field:" in /proc/<pid>/status (in kB for VmHWM). The returned value is
// -1 when the field or the process is missing. Checking for ':' right after the name stops a
// longer field that shares the prefix from matching.
long statusKib(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

// Takes each maps line from its first '/' as a path and counts the distinct paths containing
// ".so". The set counts a library mapped in several segments once.
std::size_t sharedObjects(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> objects;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) objects.insert(path);
    }
    return objects.size();
}

} // namespace

int main(int argc, char **argv)
{
    std::string title;
    int idleMs = 1000;
    int first = 1;
    // Options are read until "--" or the first unknown word. An unknown word is taken as the
    // program itself, so "bench_mapwatch ./prog" also works.
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--title" && first + 1 < argc)
            title = argv[++first];
        else if (arg == "--idle-ms" && first + 1 < argc)
            idleMs = std::atoi(argv[++first]);
        else if (arg == "--") {
            ++first;
            break;
        } else
            break;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: bench_mapwatch [--title T] [--idle-ms N] -- program [args]\n");
        return 2;
    }

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "bench_mapwatch: cannot connect to the X server\n");
        return 2;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // SUBSTRUCTURE_NOTIFY on the root delivers a MapNotify for every child of the root. The
    // checked request makes a refusal show up before any child is started.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t selected
        = xcb_change_window_attributes_checked(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t *error = xcb_request_check(connection, selected)) {
        std::fprintf(stderr, "bench_mapwatch: cannot watch the root window\n");
        std::free(error);
        return 2;
    }

    // Stamped before fork, so startup_ms includes fork and exec.
    const double start = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        // argv is null-terminated at argc, so the tail from first can be passed directly. execv
        // does no PATH search, so the program must be given as a path; on failure the child exits
        // with 127.
        execv(argv[first], argv + first);
        std::perror("bench_mapwatch: exec");
        _exit(127);
    }

    // Top-level windows of the program are children of the root (no window
    // manager runs). The first one mapped with the expected name is the one.
    const int fd = xcb_get_file_descriptor(connection);
    double mappedAt = -1;
    std::string mappedName;
    const double deadline = start + 30000;
    while (mappedAt < 0 && nowMs() < deadline) {
        // Polling does not block. When no event is waiting, the loop checks for an X error and for
        // the child's exit, then waits at most 50 ms on the X socket, so the 30 s deadline is
        // still checked.
        xcb_generic_event_t *event = xcb_poll_for_event(connection);
        if (!event) {
            if (xcb_connection_has_error(connection)) break;
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                std::fprintf(stderr, "bench_mapwatch: the program ended before its window\n");
                return 1;
            }
            pollfd pfd { fd, POLLIN, 0 };
            poll(&pfd, 1, 50);
            continue;
        }
        // Masking with 0x7f clears the bit X sets on events sent with SendEvent, so those still
        // compare equal to XCB_MAP_NOTIFY.
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            // Stamped before the WM_NAME round trip, so the lookup's latency is not counted in
            // startup_ms.
            const double at = nowMs();
            const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
            const std::string name = windowName(connection, map->window);
            // Override-redirect windows such as menus or tooltips are skipped. With no --title,
            // the first other window mapped is taken.
            if (!map->override_redirect && (title.empty() || name == title)) {
                mappedAt = at;
                mappedName = name;
            }
        }
        std::free(event);
    }
    xcb_disconnect(connection);
    if (mappedAt < 0) {
        std::fprintf(stderr, "bench_mapwatch: no window \"%s\" was mapped\n", title.c_str());
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 1;
    }

    // Memory is read only after the idle time, so peak RSS includes what the program uses once it
    // has settled after mapping its window.
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    const long hwm = statusKib(child, "VmHWM");
    const std::size_t libs = sharedObjects(child);
    // SIGTERM is followed by a blocking waitpid, which reaps the child before the result line is
    // printed.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("startup_ms=%.2f vmhwm_kib=%ld libs=%zu title=%s\n", mappedAt - start, hwm, libs,
        mappedName.c_str());
    return 0;
}
