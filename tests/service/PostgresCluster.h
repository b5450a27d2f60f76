#pragma once

#include <QFile>
#include <QString>

// The connection URL of the throw-away cluster that pg-cluster.sh started for
// this build (see CMakeLists.txt), or the empty text when none runs.
inline QString PostgresUrl()
{
    QFile file(QStringLiteral(SNIPWISE_TEST_PG_DIR "/url"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll().trimmed());
}
