// The real program, under Xvfb, shortening through a running snipwise-service:
// the short URL it shows leads to exactly the URL that was typed.
#include "ServiceClient.h"
#include "Xdotool.h"
#include "core/PercentEncoding.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString BrandTitle = QStringLiteral("Acme Links");

} // namespace

class TestServiceDesktop : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    ServiceProcess m_service;
    QProcess m_program;

    QString path(const QString &name) const { return m_folder.filePath(name); }

    QStringList opened() const
    {
        QFile log(path(QStringLiteral("opened.txt")));
        if (!log.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QRegularExpressionMatch local
            = QRegularExpression(QStringLiteral("^localhost:(\\d+)$"))
                  .match(QString::fromLatin1(ServiceHostBytes()));
        if (!local.hasMatch()) QSKIP("The service host of this build is not a loopback port");
        QVERIFY(m_folder.isValid());
        // A keyboard with ü on a key of its own: xdotool otherwise maps a
        // spare key for it for a moment, and the program may read the key
        // after it is unmapped again.
        int layout = -1;
        RunTool(QStringLiteral("setxkbmap"), { QStringLiteral("de") }, &layout);
        QCOMPARE(layout, 0);
        QVERIFY2(m_service.start(
                     { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:") + local.captured(1),
                         QStringLiteral("--db"), path(QStringLiteral("links.db")) }),
            m_service.log());

        // A copy in a folder of its own, branded with the service's own banner.
        QDir().mkpath(path(QStringLiteral("copy")));
        QVERIFY(
            QFile::copy(QStringLiteral(SNIPWISE_BINARY), path(QStringLiteral("copy/snipwise"))));
        QVERIFY(QFile::setPermissions(path(QStringLiteral("copy/snipwise")),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The network helper sits beside the program, as installed.
        QVERIFY(QFile::copy(
            QStringLiteral(SNIPWISE_HELPER), path(QStringLiteral("copy/snipwise-fetch"))));
        QVERIFY(QFile::setPermissions(path(QStringLiteral("copy/snipwise-fetch")),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        int code = -1;
        RunTool(QStringLiteral(SNIPWISE_BRAND_TOOL),
            { QStringLiteral("make"), QStringLiteral("--title"), BrandTitle,
                QStringLiteral("--banner"),
                QStringLiteral("http://127.0.0.1:%1/banner.gif").arg(m_service.port()),
                QStringLiteral("--link"), QStringLiteral("https://acme.example/"),
                QStringLiteral("-o"), path(QStringLiteral("copy/snipwise.dat")) },
            &code);
        QCOMPARE(code, 0);
    }

    // A refusal's reason on the service's page reaches the user: a URL of
    // 9,027 characters, through snipwise-shorten.
    void commandLineShowsTheServiceReason()
    {
        const QString longUrl = QStringLiteral("https://example.org/") + QString(9007, u'a');
        QCOMPARE(longUrl.size(), 9027);
        QProcess command;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder.path());
        command.setProcessEnvironment(environment);
        command.start(QStringLiteral(SNIPWISE_SHORTEN_BINARY), { longUrl });
        QVERIFY(command.waitForFinished(60000));
        QCOMPARE(command.exitCode(), 1);
        const QString err = QString::fromUtf8(command.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("HTTP status 400 instead of a short URL. The service "
                                             "says: The URL is longer than 8 KiB (8192 bytes).")),
            qPrintable(err));
    }

    void programShortensThroughTheService()
    {
        // xdg-open notes what the program asks it to open.
        QFile stub(path(QStringLiteral("xdg-open")));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '"
            + path(QStringLiteral("opened.txt")).toUtf8() + "'\n");
        stub.close();
        stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The program's history goes into the test's folder, not the user's.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder.path());
        environment.insert(QStringLiteral("PATH"),
            m_folder.path() + u':' + environment.value(QStringLiteral("PATH")));
        m_program.setProcessEnvironment(environment);
        m_program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_program.start(path(QStringLiteral("copy/snipwise")), {});

        QList<WId> windows;
        QTRY_VERIFY_WITH_TIMEOUT(
            (windows = WindowsNamed(QStringLiteral("^") + BrandTitle + u'$')).size() == 1, 20000);
        const WId mainWindow = windows[0];
        QTest::qWait(300);
        // The banner came from the service.
        QTRY_VERIFY_WITH_TIMEOUT(m_service.log().contains(" GET /banner.gif 200 "), 10000);

        const QString longUrl = QStringLiteral("https://example.org/a b?x=1&y=2+3%41#frag-\u00fc");
        QVERIFY(Xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"),
            QString::number(mainWindow) }));
        QVERIFY(Xdotool(
            { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), longUrl }));
        QVERIFY(Xdotool(ClickArguments(mainWindow, 432, 90)));
        QTRY_VERIFY_WITH_TIMEOUT(m_service.log().contains(" GET / 200 "), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(WindowsNamed(QStringLiteral("^WaitForm$")).isEmpty(), 15000);
        QTest::qWait(300);

        // A click on the short URL hands exactly what the program shows to xdg-open.
        QVERIFY(Xdotool(ClickArguments(mainWindow, 20, 134)));
        QTRY_COMPARE_WITH_TIMEOUT(opened().size(), 1, 10000);
        const QByteArray shortUrl = opened()[0].toUtf8();
        QVERIFY2(shortUrl.startsWith(ShortLinkPrefixBytes() + '/'), shortUrl);

        const HttpReply reply = Request(m_service.port(), "GET",
            shortUrl.mid(ShortLinkPrefixBytes().size()), ServiceHostBytes());
        QCOMPARE(reply.status, 301);
        // The URL as typed, with only what a URI cannot hold escaped.
        QCOMPARE(reply.header("Location"),
            QByteArray::fromStdString(snipwise::EscapeOutsideUri(longUrl.toStdString())));
    }

    void cleanupTestCase()
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished();
        }
        QCOMPARE(m_service.stop(), 0);
    }
};

QTEST_MAIN(TestServiceDesktop)
#include "tst_servicedesktop.moc"
