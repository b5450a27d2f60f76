// snipwise-shorten: shortens a URL from the command line through the same
// request as the window (encoding, bounds, extraction, errors, the check of
// where the short URL leads) and prints the short URL.

#include "browser/NetworkHelper.h"
#include "browser/RedirectProbe.h"
#include "browser/WebBrowser.h"
#include "clipboard/Clipboard.h"
#include "clipboard/QtClipboardPlatform.h"
#include "clipboard/WaylandSelection.h"
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "core/HostWithPort.h"
#include "history/History.h"
#include "notify/DesktopNotification.h"
#include "shorten/ClipboardUrl.h"
#include "shorten/ShortUrlCheck.h"
#include "shorten/ShortenFlow.h"
#include "shorten/ShortenRequest.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using namespace snipwise;

namespace {

constexpr const char *Program = "snipwise-shorten";

// Exit statuses, as the man page lists them.
constexpr int ExitShortened = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitLeadsElsewhere = 3;

// How long a Wayland compositor may take to show the window that gets the
// keyboard focus, take the text and hand it back.
constexpr std::chrono::seconds WaylandCopyLimit { 10 };

struct Options
{
    std::string url;
    bool copy = false;
    bool fromClipboard = false;
    bool notify = false;
    bool keepInHistory = true;
    bool printHistory = false;
    shorten::ServiceSettings service = shorten::ServiceSettings::fromBuild();
    std::chrono::seconds timeout
        = std::chrono::duration_cast<std::chrono::seconds>(shorten::DefaultRequestTimeout);
};

std::string usage()
{
    return "Usage: " + std::string(Program)
        + " [--copy] [--notify] [--service HOST[:PORT]] [--timeout SECONDS]\n"
          "       [--from-clipboard | [--] URL]\n"
          "Shortens URL through the shortening service and prints the short URL.\n"
          "\n"
          "  --from-clipboard   shorten the URL on the clipboard (one http or https URL)\n"
          "  --notify           also show the short URL, or why there is none, as a\n"
          "                     desktop notification\n"
          "  --no-history       leave this short URL out of the history\n"
          "  --history          print the history, newest first: time, short URL and\n"
          "                     long URL, tab-separated, and exit\n"
          "  --copy             also put the short URL on the clipboard, read back to be\n"
          "                     sure; a process stays in the background serving it\n"
          "                     until another program takes the clipboard\n"
          "  --service HOST     the service's host, with an optional :port (default: "
        + shorten::ServiceSettings::fromBuild().host
        + ")\n"
          "  --timeout SECONDS  how long the request may take, 1 to 3600 (default: "
        + std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(shorten::DefaultRequestTimeout)
                .count())
        + ")\n"
          "  --help             show this help and exit\n"
          "\n"
          "Exit status: 0 shortened; 1 the URL could not be shortened or copied (the\n"
          "reason on standard error); 2 bad usage; 3 the short URL leads somewhere else\n"
          "than URL (it is printed, but not copied).\n";
}

class EUsage final : public Exception
{
public:
    using Exception::Exception;
};

// Options and the URL; nullopt for --help.
std::optional<Options> parse(int argc, char **argv)
{
    Options options;
    bool haveUrl = false;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw EUsage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && arg == "--help") {
            return std::nullopt;
        } else if (!optionsEnd && arg == "--copy") {
            options.copy = true;
        } else if (!optionsEnd && arg == "--from-clipboard") {
            options.fromClipboard = true;
        } else if (!optionsEnd && arg == "--notify") {
            options.notify = true;
        } else if (!optionsEnd && arg == "--no-history") {
            options.keepInHistory = false;
        } else if (!optionsEnd && arg == "--history") {
            options.printHistory = true;
        } else if (!optionsEnd && arg == "--service") {
            const std::string host = value();
            if (!IsHostWithPort(host))
                throw EUsage("--service: '" + host + "' is not " + std::string(HostWithPortForm));
            options.service = shorten::ServiceSettings::forHost(host);
        } else if (!optionsEnd && arg == "--timeout") {
            const std::string text = value();
            int seconds = 0;
            const auto [end, error]
                = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error != std::errc() || end != text.data() + text.size() || seconds < 1
                || seconds > 3600)
                throw EUsage(
                    "--timeout: '" + text + "' is not a whole number of seconds from 1 to 3600");
            options.timeout = std::chrono::seconds(seconds);
        } else if (!optionsEnd && arg.size() > 1 && arg.front() == '-') {
            throw EUsage("unknown option " + std::string(arg));
        } else if (haveUrl) {
            throw EUsage("only one URL can be shortened at a time");
        } else {
            options.url = arg;
            haveUrl = true;
        }
    }
    if (options.printHistory) {
        if (haveUrl || options.fromClipboard || options.copy)
            throw EUsage("--history prints the history: give no URL or other action with it");
        return options;
    }
    if (haveUrl && options.fromClipboard)
        throw EUsage("--from-clipboard shortens the URL on the clipboard: give no URL with it");
    if (!haveUrl && !options.fromClipboard) throw EUsage("no URL to shorten");
    return options;
}

// The short URL, as the window's request gets it; throws its errors.
std::string shortenUrl(
    const Options &options, const std::shared_ptr<browser::NetworkHelper> &helper)
{
    const shorten::ShortenFlow flow(options.service, options.timeout);
    browser::HelperWebBrowser browser(http::FetchOptions {}, helper);
    std::optional<browser::NavigationResult> navigation;
    QEventLoop loop;
    QObject::connect(&browser, &browser::WebBrowser::documentComplete, &loop,
        [&](const browser::NavigationResult &result) {
            navigation = result;
            loop.quit();
        });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(options.timeout);
    browser.navigate(flow.requestUrl(options.url));
    loop.exec();
    if (!navigation) browser.stop();
    return flow.shortUrl(navigation ? &*navigation : nullptr, browser);
}

shorten::CheckResult checkShortUrl(const std::string &shortUrl, const Options &options,
    const std::shared_ptr<browser::NetworkHelper> &helper)
{
    browser::ProbeOptions bounds;
    bounds.totalTimeout = options.timeout;
    // Through the same helper as the page: one process for both.
    shorten::ShortUrlCheck check(std::make_unique<browser::HelperRedirectProbe>(bounds, helper));
    shorten::CheckResult verdict;
    QEventLoop loop;
    QObject::connect(
        &check, &shorten::ShortUrlCheck::finished, &loop, [&](const shorten::CheckResult &result) {
            verdict = result;
            loop.quit();
        });
    check.start(shortUrl, options.url);
    loop.exec();
    return verdict;
}

// The end of the pipe on which the clipboard process tells the waiting
// command its exit status, once it serves the clipboard on its own.
class Detacher
{
public:
    explicit Detacher(int fd)
        : m_fd(fd)
    { }

    // Lets the command end with `status` while this process goes on without
    // a terminal: its standard streams go to /dev/null, so that a caller
    // reading the output sees its end.
    void detach(unsigned char status)
    {
        std::cout.flush();
        std::cerr.flush();
        if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        WriteAll(m_fd.get(), std::string_view(reinterpret_cast<const char *>(&status), 1));
        ::close(m_fd.release());
    }

private:
    FileDescriptor m_fd;
};

bool usableClipboardPlatform()
{
    const QString name = QGuiApplication::platformName();
    return name == QStringLiteral("xcb") || name.startsWith(QStringLiteral("wayland"));
}

// Puts the short URL on the clipboard, prints it, and serves it until
// another program takes the clipboard (or the display goes).
int copyPrintAndServe(
    const std::string &shortUrl, Detacher &detacher, const std::function<void()> &copied)
{
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        // Qt sets a Wayland clipboard with the serial of the last input, and
        // a command has had none: the compositor would ignore it.
        // A reader that goes before it has read the text must not end the
        // process that serves it.
        std::signal(SIGPIPE, SIG_IGN);
        clipboard::WaylandSelection selection;
        selection.copy(shortUrl, WaylandCopyLimit);
        copied();
        std::cout << shortUrl << std::endl;
        detacher.detach(ExitShortened);
        selection.serve();
        return ExitShortened;
    }
    clipboard::QtClipboardPlatform platform;
    clipboard::CopyTextToClipboard(platform, shortUrl);
    QClipboard *board = QGuiApplication::clipboard();
    if (!board->ownsClipboard()) throw Exception("The short URL could not be put on the clipboard");
    QObject::connect(board, &QClipboard::changed, board, [board](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && !board->ownsClipboard()) QCoreApplication::quit();
    });
    copied();
    std::cout << shortUrl << std::endl;
    detacher.detach(ExitShortened);
    QCoreApplication::exec();
    return ExitShortened;
}

// Standard error carries the tool's own words only: Qt's notes about the
// desktop session (no XDG_RUNTIME_DIR, say) would read as errors.
void quietQtNotes(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::cerr << Program << ": " << message.toStdString() << std::endl;
}

// The clipboard's text, read as any program reads it.
std::string clipboardText()
{
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        clipboard::WaylandSelection selection;
        return selection.paste(WaylandCopyLimit, shorten::MaxClipboardUrlBytes);
    }
    return QGuiApplication::clipboard()->text().toStdString();
}

// What the command says also as a desktop notification, with --notify.
void notifyDesktop(const Options &options, const std::string &summary, const std::string &body)
{
    if (options.notify) notify::Notify(summary, body);
}

int run(const Options &given, Detacher *detacher)
{
    qInstallMessageHandler(quietQtNotes);
    int argc = 1;
    char name[] = "snipwise-shorten";
    char *argv[] = { name, nullptr };
    std::unique_ptr<QCoreApplication> app;
    Options options = given;
    try {
        if (options.copy || options.fromClipboard) {
            app = std::make_unique<QGuiApplication>(argc, argv);
            if (!usableClipboardPlatform())
                throw Exception("The clipboard needs an X11 or Wayland display, not Qt's "
                    + QGuiApplication::platformName().toStdString() + " platform");
        } else {
            app = std::make_unique<QCoreApplication>(argc, argv);
        }
        if (options.fromClipboard) {
            const std::string text = clipboardText();
            if (text.size() > shorten::MaxClipboardUrlBytes)
                throw shorten::EClipboardUrlError("The clipboard holds more than "
                    + std::to_string(shorten::MaxClipboardUrlBytes / 1024)
                    + " KiB of text, not one URL");
            options.url = shorten::UrlFromClipboardText(text);
        }
        std::string shortUrl;
        shorten::CheckResult check;
        {
            // The program's network helper, for the page and the check; gone
            // before the clipboard is served.
            const auto helper = std::make_shared<browser::NetworkHelper>();
            shortUrl = shortenUrl(options, helper);
            check = checkShortUrl(shortUrl, options, helper);
        }
        if (options.keepInHistory) {
            history::HistoryFile file(history::HistoryFile::DefaultPath());
            history::Recorder recorder(file);
            if (const auto problem = recorder.record(shortUrl, options.url))
                std::cerr << Program << ": " << ErrorBoxText(*problem) << std::endl;
        }
        if (check.verdict == shorten::CheckResult::Verdict::Different) {
            std::cout << shortUrl << std::endl;
            std::cerr << Program << ": " << shorten::LeadsElsewhereMessage(check) << std::endl;
            notifyDesktop(options, "Short URL not copied", shorten::LeadsElsewhereMessage(check));
            return ExitLeadsElsewhere;
        }
        if (detacher)
            return copyPrintAndServe(shortUrl, *detacher,
                [&options, &shortUrl] { notifyDesktop(options, "Short URL copied", shortUrl); });
        std::cout << shortUrl << std::endl;
        notifyDesktop(options, "Short URL", shortUrl);
        return ExitShortened;
    } catch (const std::exception &error) {
        std::cerr << Program << ": " << ErrorBoxText(error.what()) << std::endl;
        notifyDesktop(options, "URL not shortened", ErrorBoxText(error.what()));
        return ExitFailed;
    }
}

// --history: the entries, newest first, one a line.
int printHistory()
{
    int argc = 1;
    char name[] = "snipwise-shorten";
    char *argv[] = { name, nullptr };
    const QCoreApplication app(argc, argv);
    try {
        const history::HistoryFile file(history::HistoryFile::DefaultPath());
        for (const history::Entry &entry : file.load())
            std::cout << history::FormatLine(entry) << '\n';
        std::cout.flush();
        return ExitShortened;
    } catch (const std::exception &error) {
        std::cerr << Program << ": " << ErrorBoxText(error.what()) << std::endl;
        return ExitFailed;
    }
}

// Whether a display for the clipboard is set; says why not when it is not
// (Qt would end the process on its own words).
bool haveDisplay()
{
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display && *display) || (wayland && *wayland)) return true;
    std::cerr << Program
              << ": The clipboard needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set."
              << std::endl;
    return false;
}

// --copy: the work, and then the serving of the clipboard, happen in a child
// that outlives this process, as X11 clipboard tools do; this process ends
// with the child's status once the short URL is on the clipboard.
int runDetached(const Options &options)
{
    if (!haveDisplay()) return ExitFailed;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::cerr << Program << ": " << std::strerror(errno) << std::endl;
        return ExitFailed;
    }
    FileDescriptor readEnd(fds[0]);
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[1]);
        std::cerr << Program << ": " << std::strerror(errno) << std::endl;
        return ExitFailed;
    }
    if (child == 0) {
        ::close(readEnd.release());
        // Its own session: closing the terminal does not end the clipboard.
        ::setsid();
        Detacher detacher(fds[1]);
        std::exit(run(options, &detacher));
    }
    ::close(fds[1]);
    unsigned char status = 0;
    ssize_t got = 0;
    while ((got = ::read(readEnd.get(), &status, 1)) < 0 && errno == EINTR) { }
    if (got == 1) return status;
    // The child ended before it served the clipboard: its status is ours.
    int wait = 0;
    while (::waitpid(child, &wait, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(wait)) return WEXITSTATUS(wait);
    std::cerr << Program << ": The clipboard could not be used: the process ended by signal "
              << (WIFSIGNALED(wait) ? ::strsignal(WTERMSIG(wait)) : "?")
              << " (is the display reachable?)." << std::endl;
    return ExitFailed;
}

} // namespace

int main(int argc, char **argv)
{
    std::optional<Options> options;
    try {
        options = parse(argc, argv);
    } catch (const EUsage &error) {
        std::cerr << Program << ": " << error.message() << "\nTry '" << Program
                  << " --help' for more.\n";
        return ExitUsage;
    }
    if (!options) {
        std::cout << usage();
        return ExitShortened;
    }
    if (options->printHistory) return printHistory();
    if (options->copy) return runDetached(*options);
    if (options->fromClipboard && !haveDisplay()) return ExitFailed;
    return run(*options, nullptr);
}
