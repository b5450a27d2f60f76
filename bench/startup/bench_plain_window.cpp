// The floor of the start-up and memory figures: a plain one-process Qt
// Widgets program with the main window's controls and texts at their places
// and the GIF banner read from a local file and played with QMovie. It has
// no brand file, cipher, download or helper process, no skin, icon or
// accessible names: what any program that shows this window pays.
//
// Given a helper program, it starts it before the application object, as
// Snipwise starts its network helper, with nothing to read: the helper loads
// its libraries and ends. That figure is what the helper's start alone costs
// a window beside it on this machine.
//
//   bench_plain_window BANNER_GIF [HELPER]
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QWidget>

#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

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
    if (argc != 2 && argc != 3) {
        std::fputs("usage: bench_plain_window BANNER_GIF [HELPER]\n", stderr);
        return 2;
    }
    pid_t helper = -1;
    if (argc == 3) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char *helperArgv[] = { argv[2], nullptr };
        char *noEnvironment[] = { nullptr };
        const int error
            = posix_spawn(&helper, argv[2], &actions, nullptr, helperArgv, noEnvironment);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            std::fputs("bench_plain_window: the helper did not start\n", stderr);
            return 1;
        }
    }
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

    QMovie banner(QString::fromLocal8Bit(argv[1]), "GIF");
    if (!banner.isValid()) {
        std::fputs("bench_plain_window: no banner\n", stderr);
        return 1;
    }
    label(&window, QString(), QRect(12, 267, 468, 60))->setMovie(&banner);
    banner.start();
    window.show();
    const int status = app.exec();
    if (helper > 0) waitpid(helper, nullptr, 0);
    return status;
}
