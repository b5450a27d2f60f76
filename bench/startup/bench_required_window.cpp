// A second floor of the start-up figure, shown beside the first: the least
// that any program has to do to start up as Snipwise must, without any of
// Snipwise's own code. Before its window shows, a child process
// (bench_required_fetch: libcurl and OpenSSL, which the window's process does
// not load) decrypts a block and downloads the banner; the window then shows
// the banner's first frame and the main window's stock controls with their
// texts, at their places. No skin, icon, accessible names, brand file or
// animation.
//
//   bench_required_window FETCHER BANNER_URL
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char **environ;

namespace {

// Starts FETCHER URL with its output on a pipe; returns the read end.
int startFetch(char *fetcher, char *url, pid_t &pid)
{
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    char *argv[] = { fetcher, url, nullptr };
    const int error = ::posix_spawn(&pid, fetcher, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char chunk[64 * 1024];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, got);
    ::close(fd);
    return bytes;
}

QLabel *label(QWidget *parent, const QString &text, QRect place)
{
    auto *control = new QLabel(text, parent);
    control->setWordWrap(true);
    control->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    control->setGeometry(place);
    return control;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: bench_required_window FETCHER BANNER_URL\n", stderr);
        return 2;
    }
    pid_t pid = -1;
    const int answer = startFetch(argv[1], argv[2], pid);
    if (answer < 0) return 1;

    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("snipwise"));
    window.setFixedSize(492, 339);
    label(&window,
        QStringLiteral("This program alows you to create a short URL that can be effectively used "
                       "instead of a long URL. Enter a long URL in the textbox below and click the "
                       "button to create a short URL. Once you create a short URL, you can not "
                       "only access the URL you have shortened but almost any page in the site by "
                       "appending the path after the short URL."),
        QRect(10, 8, 473, 73));
    label(&window,
        QStringLiteral("TERMS OF USAGE:\nThe sole aim of this script is to make accessing long "
                       "URLs easier. Using it for spamming or illegal purposes is forbidden. If "
                       "any such use is found, the short URL will be disabled and you will be "
                       "reported to all authorities concerned. This service is provided without "
                       "warranty of any kind."),
        QRect(10, 196, 473, 65));
    label(&window, QStringLiteral("Your short URL is:"), QRect(10, 112, 112, 14));
    label(&window, QStringLiteral("No URL currently generated"), QRect(10, 128, 174, 14));
    (new QLineEdit(&window))->setGeometry(10, 80, 369, 22);
    (new QPushButton(QStringLiteral("Shorten URL"), &window))->setGeometry(384, 79, 97, 23);
    (new QPushButton(QStringLiteral("Copy Short URL to Clipboard"), &window))
        ->setGeometry(8, 152, 201, 25);

    const QImage banner = QImage::fromData(readAll(answer), "GIF");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (banner.isNull() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fputs("bench_required_window: no banner\n", stderr);
        return 1;
    }
    label(&window, QString(), QRect(12, 267, 468, 60))->setPixmap(QPixmap::fromImage(banner));
    window.show();
    return app.exec();
}
