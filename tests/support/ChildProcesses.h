#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTest>

#include <sys/types.h>
#include <unistd.h>

// The children of a process (the test's own by default), read from /proc,
// so that tests can see the browser's parser process start, end and get
// reaped.
struct ChildProcess
{
    pid_t pid = 0;
    QByteArray name; // the kernel's short name (comm)
    char state = '?'; // 'Z' for a zombie nobody has reaped
    long cpuTicks = 0; // user and system time
};

inline QList<ChildProcess> ChildProcesses(const QByteArray &name = {}, pid_t parent = getpid())
{
    QList<ChildProcess> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid) continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = file.readAll();
        // "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 13 || fields[1].toInt() != parent) continue;
        ChildProcess child;
        child.pid = pid;
        child.name = stat.mid(open + 1, close - open - 1);
        child.state = fields[0].isEmpty() ? '?' : fields[0][0];
        child.cpuTicks = fields[11].toLong() + fields[12].toLong();
        if (name.isEmpty() || child.name == name) children.append(child);
    }
    return children;
}

inline QList<ChildProcess> ParserProcesses()
{
    return ChildProcesses("snipwise-fetch");
}

// Waits until the one network helper has spent `ticks` of processor time,
// that is, until it is busy with the page it was sent (RunawayPage() is
// read in far less than that, even by a sanitized build). Its pid, or -1
// after 30 s.
inline pid_t WaitForBusyParser(long ticks = 20)
{
    for (int i = 0; i < 600; ++i) {
        const auto parsers = ParserProcesses();
        if (parsers.size() == 1 && parsers[0].cpuTicks >= ticks) return parsers[0].pid;
        QTest::qWait(50);
    }
    return -1;
}
