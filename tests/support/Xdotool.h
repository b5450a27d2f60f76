#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QWindow>

// Drives the real program's windows under Xvfb with xdotool, as a user would.

// Runs a helper program to its end (at most 15 s) and returns what it printed.
// It runs in a UTF-8 locale whatever the caller's: xdotool reads the text it
// types in the locale's encoding, and refuses a non-ASCII letter in the C
// locale that minimal systems and CI runners start in.
inline QByteArray RunTool(
    const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

// The visible windows xdotool finds by `criteria` (such as --name PATTERN).
inline QList<WId> SearchWindows(const QStringList &criteria)
{
    QList<WId> ids;
    const QByteArray out = RunTool(QStringLiteral("xdotool"),
        QStringList { QStringLiteral("search"), QStringLiteral("--onlyvisible") } + criteria);
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty()) ids << line.trimmed().toULongLong();
    return ids;
}

// The visible windows whose name matches `pattern`.
inline QList<WId> WindowsNamed(const QString &pattern)
{
    return SearchWindows({ QStringLiteral("--name"), pattern });
}

// The visible windows of the process `pid` (by their _NET_WM_PID).
inline QList<WId> WindowsOf(qint64 pid)
{
    return SearchWindows({ QStringLiteral("--pid"), QString::number(pid) });
}

// Whether xdotool carried out `arguments`.
inline bool Xdotool(const QStringList &arguments)
{
    int code = -1;
    RunTool(QStringLiteral("xdotool"), arguments, &code);
    return code == 0;
}

// The arguments that click the first button at (x, y) of `window`.
inline QStringList ClickArguments(WId window, int x, int y)
{
    return { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
        QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1") };
}
