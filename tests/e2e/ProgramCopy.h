#pragma once

#include "Xdotool.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The steps of the end-to-end tests' copy of the program in a folder of its
// own (SNIPWISE_BINARY, SNIPWISE_HELPER and SNIPWISE_BRAND_TOOL come from the
// test's target).

// Copies the program into `folder` with its network helper beside it, as the
// package installs them.
inline bool InstallProgram(const QTemporaryDir &folder)
{
    const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QString program = folder.filePath(QStringLiteral("snipwise"));
    const QString helper = folder.filePath(QStringLiteral("snipwise-fetch"));
    return folder.isValid() && QFile::copy(QStringLiteral(SNIPWISE_BINARY), program)
        && QFile::setPermissions(program, permissions)
        && QFile::copy(QStringLiteral(SNIPWISE_HELPER), helper)
        && QFile::setPermissions(helper, permissions);
}

// Writes the brand file beside the program in `folder`: `title`, the banner
// at `bannerUrl` and a fixed link.
inline bool BrandProgram(
    const QTemporaryDir &folder, const QString &title, const QByteArray &bannerUrl)
{
    int code = -1;
    RunTool(QStringLiteral(SNIPWISE_BRAND_TOOL),
        { QStringLiteral("make"), QStringLiteral("--title"), title, QStringLiteral("--banner"),
            QString::fromUtf8(bannerUrl), QStringLiteral("--link"),
            QStringLiteral("https://acme.example/"), QStringLiteral("-o"),
            folder.filePath(QStringLiteral("snipwise.dat")) },
        &code);
    return code == 0;
}

// Waits for the program to end by itself; its exit code, or -1.
inline int WaitForExit(QProcess &process, int timeoutMs)
{
    if (!process.waitForFinished(timeoutMs)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Ends the program if it still runs, for the copy's destructor.
inline void KillIfRunning(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}
