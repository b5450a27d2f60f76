// Shlink's own web client (tests/webclient) driving the running service from
// another origin in headless Chromium: its screens, their calls and CORS.
#include "ApiClient.h"
#include "ServiceClient.h"

#include <QTemporaryDir>
#include <QtTest>

class TestWebClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void screensWork()
    {
        // Fails instead of skipping when the web component package is absent, so a missing install
        // cannot pass silently.
        if (!QFile::exists(QStringLiteral(
                SNIPWISE_WEBCLIENT "/node_modules/@shlinkio/shlink-web-component/package.json")))
            QFAIL("The web client is not installed: run scripts/install-deps.sh --test");
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString database = folder.filePath(QStringLiteral("links.db"));
        ServiceProcess service;
        // On a failed start, the service log is printed as the failure message.
        QVERIFY2(service.start({ QStringLiteral("--db"), database, QStringLiteral("--create-limit"),
                     QStringLiteral("0") }),
            service.log().constData());
        // The test needs a non-empty key to give the web client.
        const QByteArray key = AddKey(database, QStringLiteral("webclient"));
        QVERIFY(!key.isEmpty());
        QProcess node;
        node.setProcessChannelMode(QProcess::MergedChannels);
        // The script gets the service URL on the loopback port, the key, the service host bytes
        // and a folder for the app inside the temporary folder.
        node.start(QStringLiteral("node"),
            { QStringLiteral(SNIPWISE_WEBCLIENT "/webclient.mjs"),
                QStringLiteral("http://127.0.0.1:%1").arg(service.port()), QString::fromLatin1(key),
                QString::fromLatin1(ServiceHostBytes()), folder.filePath(QStringLiteral("app")) });
        // Chromium runs can be slow, so up to four minutes are allowed.
        QVERIFY(node.waitForFinished(240000));
        const QByteArray output = node.readAll();
        // Channels are merged, so this log includes the script's error output.
        qInfo().noquote() << output;
        QVERIFY2(
            node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0, output.constData());
        // The service must also exit with code 0.
        QCOMPARE(service.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestWebClient)
#include "tst_webclient.moc"
