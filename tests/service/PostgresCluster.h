#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

// The connection URL of the throw-away cluster that pg-cluster.sh started for
// this build (see CMakeLists.txt), or the empty text when none runs.
inline QString PostgresUrl()
{
    QFile file(QStringLiteral(SNIPWISE_TEST_PG_DIR "/url"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll().trimmed());
}

// Runs psql on `url` with the given arguments; its standard output, or
// nothing when it failed.
inline std::optional<QByteArray> RunPsql(const QString &url, const QStringList &arguments)
{
    QProcess psql;
    psql.start(QStringLiteral("psql"),
        QStringList {
            url, QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-qtA") }
            + arguments);
    if (!psql.waitForFinished(60000) || psql.exitStatus() != QProcess::NormalExit
        || psql.exitCode() != 0)
        return std::nullopt;
    return psql.readAllStandardOutput();
}

// The schema versions the database at `url` records, as "1,2,3"; empty when
// psql failed.
inline QByteArray SchemaVersions(const QString &url)
{
    return RunPsql(url,
        { QStringLiteral("-c"),
            QStringLiteral("SELECT string_agg(version::text, ',' ORDER BY version) "
                           "FROM snipwise_schema") })
        .value_or("")
        .trimmed();
}

// A new, empty database on the cluster, named after `stem` and this process;
// its URL, or nothing.
inline QString NewDatabase(const QString &stem)
{
    static int made = 0;
    const QString name
        = QStringLiteral("%1_%2_%3").arg(stem).arg(QCoreApplication::applicationPid()).arg(++made);
    const QString base = PostgresUrl();
    if (!RunPsql(base, { QStringLiteral("-c"), QStringLiteral("CREATE DATABASE ") + name }))
        return {};
    return base.left(base.lastIndexOf(QLatin1Char('/')) + 1) + name;
}

// A new database holding the links of schema version 1 (tests/data/service).
inline QString Version1Database()
{
    const QString url = NewDatabase(QStringLiteral("v1"));
    if (url.isEmpty()
        || !RunPsql(url,
            { QStringLiteral("-f"),
                QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.sql") }))
        return {};
    return url;
}
