#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

// snipwise-shorten of this build, run to its end.
struct CliRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The environment of a run: the test's own, with a data folder of the test's
// (the history goes there, not into the user's).
inline QProcessEnvironment shortenCliEnvironment()
{
    static QTemporaryDir data;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    return environment;
}

inline CliRun runShortenCli(
    const QStringList &arguments, const QProcessEnvironment &environment = shortenCliEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(SNIPWISE_SHORTEN_PROGRAM), arguments);
    CliRun run;
    if (!process.waitForStarted(30000)) return run;
    process.closeWriteChannel();
    if (!process.waitForFinished(180000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    if (process.exitStatus() == QProcess::NormalExit) run.exitCode = process.exitCode();
    return run;
}
