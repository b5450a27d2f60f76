#pragma once

// Reads a QR code back from a picture with zbarimg (zbar-tools), the way a
// reader that knows nothing of this program does.

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <optional>

inline bool ZbarAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
}

// The bytes of the one QR code in the picture, exactly as stored (no character
// set guessed), or nothing with the reason in *error.
inline std::optional<QByteArray> DecodeQr(const QImage &image, QString *error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    if (!dir.isValid() || !image.save(path, "PNG")) {
        *error = QStringLiteral("could not write the picture");
        return std::nullopt;
    }
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"),
        { QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("-Sdisable"),
            QStringLiteral("-Sqrcode.enable"), QStringLiteral("-Sbinary"), path });
    if (!zbar.waitForFinished(60000) || zbar.exitStatus() != QProcess::NormalExit) {
        zbar.kill();
        zbar.waitForFinished();
        *error = QStringLiteral("zbarimg did not finish");
        return std::nullopt;
    }
    if (zbar.exitCode() != 0) {
        *error = QStringLiteral("zbarimg exit code %1: %2")
                     .arg(zbar.exitCode())
                     .arg(QString::fromLocal8Bit(zbar.readAllStandardError()));
        return std::nullopt;
    }
    return zbar.readAllStandardOutput();
}
