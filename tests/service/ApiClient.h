#pragma once
// Requests to snipwise-service's APIs and its `keys` command, for the tests.

#include "ServiceClient.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// One request with a body and headers of the test's choosing.
inline HttpReply Send(quint16 port, const QByteArray &method, const QByteArray &target,
    const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QByteArray &body = {})
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + ServiceHostBytes()
        + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    if (!body.isEmpty() || method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return Exchange(port, request + "\r\n" + body);
}

inline QJsonObject JsonOf(const HttpReply &reply)
{
    return QJsonDocument::fromJson(reply.body).object();
}

// Waits, up to `limitMs`, for the redirect of `path` on `port` to answer
// `status` (and lead to `location`, when given). It asks with HEAD, which
// counts no visit.
inline bool RedirectBecomes(quint16 port, const QByteArray &path, int status,
    const QByteArray &location = {}, int limitMs = 2000)
{
    const QDeadlineTimer deadline(limitMs);
    while (true) {
        const HttpReply reply = Request(port, "HEAD", path);
        if (reply.status == status && (location.isEmpty() || reply.header("Location") == location))
            return true;
        if (deadline.hasExpired()) return false;
        QTest::qWait(20);
    }
}

// Shlink's count of the links a list matches, from a list's reply.
inline int TotalItems(const HttpReply &reply)
{
    return JsonOf(reply)
        .value(QStringLiteral("shortUrls"))
        .toObject()
        .value(QStringLiteral("pagination"))
        .toObject()
        .value(QStringLiteral("totalItems"))
        .toInt();
}

inline CommandRun RunKeys(const QStringList &arguments)
{
    return RunServiceCommand(QStringLiteral("keys"), arguments);
}

// A new key's text and its YOURLS token, or empty when `keys add` failed.
struct NewKey
{
    QByteArray key;
    QByteArray yourlsToken;
};
inline NewKey AddKeyAndToken(const QString &database, const QString &name)
{
    const CommandRun run
        = RunKeys({ QStringLiteral("add"), name, QStringLiteral("--db"), database });
    if (run.exitCode != 0) return {};
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    return { lines.value(0), lines.value(1) };
}
inline QByteArray AddKey(const QString &database, const QString &name)
{
    return AddKeyAndToken(database, name).key;
}
