#include "shorten/Shell.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace snipwise::shorten {

XdgOpenShell::XdgOpenShell(std::string program)
    : m_program(std::move(program))
{ }

void XdgOpenShell::open(const std::string &target)
{
    // startDetached runs the program directly (no shell, so no quoting issue)
    // and reaps it itself; its result is deliberately not examined.
    QProcess::startDetached(
        QString::fromStdString(m_program), QStringList { QString::fromStdString(target) });
}

} // namespace snipwise::shorten
