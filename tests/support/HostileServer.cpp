/*
 * A loopback HTTP server whose answer to every request depends on the behaviour current when that
 * request arrives. The request count is raised first. The good page is read under the mutex, and
 * the switch builds either raw response bytes or a Response flagged to stall, trickle, stream
 * without end or hang up. The gzip and binary bodies are built once, at first use, and then
 * reused. startUntrustedTls must run before RedirectToUntrustedTls is used, because the redirect
 * reads the URL that call stores.
 */
#include "HostileServer.h"

#include "TestTlsServer.h"

#include <QRandomGenerator>

#include <zlib.h>

namespace {

QByteArray okHead(const QByteArray &type, qsizetype length, const QByteArray &extra = {})
{
    // Connection: close makes the client treat each answer as the end of its connection. `extra`
    // must bring its own CRLF.
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: "
        + QByteArray::number(length) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

QByteArray binaryBody()
{
    // Only even offsets get random bytes, so every odd byte stays zero. A fixed seed gives the
    // same 64 KiB on every run.
    QByteArray body(64 * 1024, '\0');
    QRandomGenerator random(20261216);
    for (qsizetype i = 0; i < body.size(); i += 2)
        body[i] = char(random.bounded(256));
    return body;
}

} // namespace

// m_server is declared last, so the mutex, page and TLS pointer already exist before the lambda
// can call answer.
HostileServer::HostileServer()
    : m_server([this](const TestHttpServer::Request &request) { return answer(request); })
{ }

// Defined here, where TestTlsServer is complete, so the unique_ptr can destroy it.
HostileServer::~HostileServer() = default;

TestHttpServer::Response HostileServer::answer(const TestHttpServer::Request &request)
{
    ++m_requests;
    const auto raw = [](QByteArray bytes) {
        TestHttpServer::Response response;
        response.raw = std::move(bytes);
        return response;
    };
    // The page is read on every request, even for behaviours that ignore it, so setGoodPage takes
    // effect on the next request.
    const QByteArray page = goodPage();
    switch (behaviour()) {
    case Behaviour::Good:
        return raw(okHead("text/html; charset=utf-8", page.size()) + page);
    case Behaviour::NeverAnswer: {
        TestHttpServer::Response response;
        response.neverAnswer = true;
        return response;
    }
    case Behaviour::Trickle: {
        TestHttpServer::Response response
            = raw(okHead("text/html; charset=utf-8", page.size()) + page);
        response.trickleMs = 1000;
        return response;
    }
    case Behaviour::EndlessBody: {
        TestHttpServer::Response response = raw("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                "Transfer-Encoding: chunked\r\n\r\n");
        response.rawWithoutEnd = [] {
            static const QByteArray chunk
                = QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, 'x') + "\r\n";
            return chunk;
        };
        return response;
    }
    case Behaviour::EndlessHeaders: {
        TestHttpServer::Response response = raw("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n");
        response.rawWithoutEnd = [] {
            static const QByteArray line = "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
            return line;
        };
        return response;
    }
    case Behaviour::RedirectLoop:
        // The Location is the request's own target, a relative URL, so every redirect leads back
        // to this same path.
        return raw("HTTP/1.1 302 Found\r\nLocation: " + request.target
            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    case Behaviour::GzipBomb: {
        // This builds the 64 MiB of zeros once per process, when the first GzipBomb request
        // arrives.
        static const QByteArray bomb = gzipOfZeros(64 << 20);
        return raw(okHead("text/html", bomb.size(), "Content-Encoding: gzip\r\n") + bomb);
    }
    case Behaviour::Binary: {
        static const QByteArray body = binaryBody();
        return raw(okHead("application/octet-stream", body.size()) + body);
    }
    case Behaviour::HangUp: {
        TestHttpServer::Response response;
        response.hangUp = true;
        return response;
    }
    case Behaviour::CutShort:
        // Content-Length promises 64 KiB but only the first 100 bytes follow. If the page is
        // shorter than 100 bytes, all of it is sent.
        return raw(okHead("text/html", 64 * 1024) + page.left(100));
    case Behaviour::NotHttp:
        return raw("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
    case Behaviour::RedirectToUntrustedTls: {
        QByteArray tls;
        {
            QMutexLocker lock(&m_mutex);
            // The URL is copied out under the mutex, so startUntrustedTls can store it
            // concurrently. If it was never started, the Location is only the target, and the
            // client is sent back here.
            tls = m_tlsUrl;
        }
        return raw("HTTP/1.1 302 Found\r\nLocation: " + tls + request.target
            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    }
    // Reached only if the behaviour holds a value outside the enum: an empty raw answer.
    return raw({});
}

void HostileServer::setGoodPage(const QByteArray &page)
{
    QMutexLocker lock(&m_mutex);
    m_goodPage = page;
}

QByteArray HostileServer::goodPage() const
{
    QMutexLocker lock(&m_mutex);
    return m_goodPage;
}

QByteArray HostileServer::gzipOfZeros(qsizetype size)
{
    z_stream stream {};
    // 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY)
        != Z_OK)
        qFatal("zlib cannot start a gzip stream");
    // The same 1 MiB of zeros is fed again on each pass. For 64 MiB, that means 64 passes, and the
    // last one switches to Z_FINISH. A size of 0 finishes at once, giving only the gzip header and
    // trailer.
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    qsizetype left = size;
    int flush = Z_NO_FLUSH;
    do {
        // New input is given only once the last slice has been consumed and finishing has not
        // begun. After Z_FINISH, deflate is called until it has flushed everything.
        if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
            const qsizetype take = std::min<qsizetype>(left, zeros.size());
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
            stream.avail_in = uInt(take);
            left -= take;
            if (left == 0) flush = Z_FINISH;
        }
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        const int status = deflate(&stream, flush);
        // Whatever deflate wrote is appended, which may be nothing.
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        if (status == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&stream);
    return out;
}

QByteArray HostileServer::startUntrustedTls(QString *error)
{
    // A second call replaces and destroys the previous TLS server.
    m_tlsServer = std::make_unique<TestTlsServer>(
        QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-cert.pem"),
        QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-key.pem"));
    if (!m_tlsServer->isListening()) {
        *error = QStringLiteral("the TLS server could not listen");
        return {};
    }
    const QByteArray url = "https://127.0.0.1:" + QByteArray::number(m_tlsServer->port());
    QMutexLocker lock(&m_mutex);
    // Stored under the mutex that answer reads it with.
    m_tlsUrl = url;
    return url;
}
