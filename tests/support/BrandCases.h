/*
 * Builds brand files with the build's key and a fixed list of cases, each with the banner it names
 * and the outcome expected for it. BrandCaseHosts sets up a loopback HTTP server answered by
 * serve(), an untrusted TLS server, a closed port and a FIFO in a temporary directory. cases()
 * then builds URLs that point at these. Call ready() before using cases(): a failed listen leaves
 * the port at 0, and a failed FIFO or banner write clears the FIFO path.
 */
#pragma once

// Brand files good and bad, with the banner hosts they name, shared by the
// test of `snipwise-brand check` and the test of the program's start-up:
// both must come to the same end for every case.

#include "GifBuilder.h"
#include "ImageFixtures.h"
#include "TestHttpServer.h"
#include "TestTlsServer.h"
#include "branding/BrandLine.h"

#include <QByteArrayList>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

// Writes a brand file made with the build's key: one line per text, CR LF
// between them.
inline bool WriteBrandFile(const QString &path, const QByteArrayList &texts)
{
    // Lines are joined with CR LF, so the last line has no line end.
    QByteArrayList lines;
    for (const QByteArray &text : texts)
        lines << QByteArray::fromStdString(snipwise::branding::EncodeBrandLine(text.toStdString(),
            snipwise::branding::BuildBrandKey(), snipwise::branding::BuildBrandIV()));
    QFile file(path);
    // An empty list writes an empty file and still succeeds, which the "empty brand file" case
    // relies on.
    return file.open(QIODevice::WriteOnly) && file.write(lines.join("\r\n")) >= 0;
}

struct BrandCase
{
    const char *name;
    QByteArrayList texts; // the decoded lines of the brand file
    // Empty when the program shows the brand; otherwise the step that fails.
    QByteArray failingStep;
    // On success, what check says of the banner after its name and size.
    QByteArray banner;
};

// The hosts: a loopback HTTP server of good and hostile banners, a TLS server
// nobody trusts, a closed port and a FIFO.
class BrandCaseHosts final
{
public:
    // m_dir is declared first, so it exists before the body puts the FIFO and banner.gif in it.
    BrandCaseHosts()
        : m_http(std::make_unique<TestHttpServer>(&BrandCaseHosts::serve))
        , m_tls(std::make_unique<TestTlsServer>(
              QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-cert.pem"),
              QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-key.pem")))
    {
        // Listening on any free port records a port number; the server closes when it goes out of
        // scope at the end of the constructor, so connections to that port are refused.
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost)) m_closedPort = probe.serverPort();
        m_fifo = m_dir.filePath(QStringLiteral("fifo.gif"));
        if (::mkfifo(QFile::encodeName(m_fifo).constData(), 0600) != 0) m_fifo.clear();
        QFile banner(m_dir.filePath(QStringLiteral("banner.gif")));
        // A failed banner.gif write also clears m_fifo, so ready() reports it too.
        if (!banner.open(QIODevice::WriteOnly) || banner.write(OneFrameGif()) <= 0) m_fifo.clear();
    }

    bool ready() const
    {
        return m_http->isListening() && m_tls->isListening() && m_closedPort != 0
            && !m_fifo.isEmpty();
    }

    QByteArray url(const QByteArray &path) const { return m_http->baseUrl() + path; }

    // Texts are title, banner address and link in that order; the failing steps show this: no
    // lines fail at "title" and two lines fail at "link".
    QList<BrandCase> cases() const
    {
        const QByteArray link = "https://acme.example/welcome";
        const QByteArray closed = "http://127.0.0.1:" + QByteArray::number(m_closedPort);
        return {
            { "GIF of one frame", { "Acme", url("/img/banner.gif"), link }, {},
                "GIF 100x40, 1 frame" },
            { "animated GIF", { "Acme", url("/img/anim.gif"), link }, {}, "GIF 60x20, 3 frames" },
            { "JPEG", { "Acme", url("/img/banner.jpg"), link }, {}, "JPEG 600x80" },
            { "local GIF",
                { "Acme", "file://" + QFile::encodeName(m_dir.path()) + "/banner.gif", link }, {},
                "GIF 100x40, 1 frame" },
            { "empty brand file", {}, "title", {} },
            { "two lines", { "Acme", url("/img/banner.gif") }, "link", {} },
            { "empty banner address", { "Acme", "", link }, "banner name", {} },
            { "address ending in /", { "Acme", url("/img/"), link }, "banner name", {} },
            { "banner named like the brand file", { "Acme", closed + "/snipwise.dat", link },
                "banner name", {} },
            { "banner named like the program", { "Acme", url("/img/Snipwise"), link },
                "banner name", {} },
            { "not found", { "Acme", url("/img/missing.gif"), link }, "download", {} },
            { "connection refused", { "Acme", closed + "/banner.gif", link }, "download", {} },
            { "PNG on the JPEG route", { "Acme", url("/img/banner.png"), link }, "picture", {} },
            { "GIF claiming 65535x65535", { "Acme", url("/hostile/huge.gif"), link }, "picture",
                {} },
            { "non-picture binary", { "Acme", url("/hostile/binary.gif"), link }, "picture", {} },
            { "host that never answers", { "Acme", url("/hostile/silent.gif"), link }, "download",
                {} },
            { "host trickling a byte a second", { "Acme", url("/hostile/trickle.gif"), link },
                "download", {} },
            { "endless body", { "Acme", url("/hostile/endless.gif"), link }, "download", {} },
            { "redirect loop", { "Acme", url("/hostile/loop.gif"), link }, "download", {} },
            { "gzip bomb", { "Acme", url("/hostile/bomb.gif"), link }, "download", {} },
            { "untrusted TLS certificate",
                { "Acme", "https://127.0.0.1:" + QByteArray::number(m_tls->port()) + "/banner.gif",
                    link },
                "download", {} },
            { "FIFO through file:", { "Acme", "file://" + QFile::encodeName(m_fifo), link },
                "download", {} },
        };
    }

    // Matches the "GIF 100x40, 1 frame" the good cases expect.
    static QByteArray OneFrameGif()
    {
        return BuildGif(100, 40, { qRgb(255, 0, 0), qRgb(0, 0, 255) },
            { SolidGifFrame(100, 40, 1) }, std::nullopt);
    }

private:
    // Every response is labelled application/octet-stream, so a picture's type must come from its
    // bytes; unknown paths such as /img/ and missing.gif get 404.
    static TestHttpServer::Response serve(const TestHttpServer::Request &request)
    {
        const QByteArray path = request.path;
        TestHttpServer::Response response;
        response.headers.append(
            qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
        if (path == "/img/banner.gif") {
            response.body = OneFrameGif();
        } else if (path == "/img/anim.gif") {
            response.body = BuildGif(60, 20, { qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 255, 0) },
                { SolidGifFrame(60, 20, 0, 5), SolidGifFrame(60, 20, 1, 5),
                    SolidGifFrame(60, 20, 2, 5) },
                0);
        } else if (path == "/img/banner.jpg" || path == "/img/Snipwise") {
            // /img/Snipwise gets the same JPEG as banner.jpg.
            response.body = SolidImage(QSize(600, 80), Qt::blue, "JPG");
        } else if (path == "/img/banner.png") {
            response.body = SolidImage(QSize(40, 20), Qt::green, "PNG");
        } else if (path == "/hostile/huge.gif") {
            // The header claims 65535x65535 while its one frame is 1x1.
            response.body
                = BuildGif(65535, 65535, { qRgb(0, 0, 0) }, { SolidGifFrame(1, 1, 0) }, 0);
        } else if (path == "/hostile/binary.gif") {
            // 200 KiB from a fixed seed, so the bytes are the same on every run.
            QByteArray noise(200 * 1024, Qt::Uninitialized);
            QRandomGenerator generator(42);
            for (char &byte : noise)
                byte = char(generator.bounded(256));
            response.body = noise;
        } else if (path == "/hostile/silent.gif") {
            response.neverAnswer = true;
        } else if (path == "/hostile/trickle.gif") {
            // 100 copies of the GIF, delivered slowly.
            response.body = OneFrameGif().repeated(100);
            response.trickleMs = 1000;
        } else if (path == "/hostile/endless.gif") {
            response.endless = true;
        } else if (path == "/hostile/loop.gif") {
            // The path redirects to itself, so following it never ends.
            return TestHttpServer::redirect("/hostile/loop.gif");
        } else if (path == "/hostile/bomb.gif") {
            // 32 MiB of zeros in about 32 KiB: a zlib stream (qCompress without
            // its length prefix), which "deflate" names.
            static const QByteArray bomb = qCompress(QByteArray(32 << 20, '\0'), 9).mid(4);
            response.headers.append(
                qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
            response.body = bomb;
        } else {
            response.status = 404;
        }
        return response;
    }

    // Holds the FIFO and banner.gif, and removes them when the hosts are destroyed.
    QTemporaryDir m_dir;
    std::unique_ptr<TestHttpServer> m_http;
    std::unique_ptr<TestTlsServer> m_tls;
    quint16 m_closedPort = 0;
    QString m_fifo;
};
