// A figure to watch beside the floor: a Qt Widgets program that shows an
// empty window of the main window's size and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("snipwise"));
    window.setFixedSize(492, 339);
    window.show();
    return app.exec();
}
