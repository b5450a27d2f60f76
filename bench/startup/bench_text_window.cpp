// A third floor of the start-up figure, shown beside the first: the empty
// window of bench_empty_window with one stock label, the caption of the main
// window's button. It is what the first line of text costs on its own: the
// font configuration, the font database, a font match and the shaping, none
// of which the empty window ever pays before it is mapped.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("snipwise"));
    window.setFixedSize(492, 339);
    QLabel label(QStringLiteral("Shorten URL"), &window);
    label.move(8, 8);
    window.show();
    return app.exec();
}
