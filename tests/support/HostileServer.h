#pragma once

#include "TestHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

class TestTlsServer;

// A loopback HTTP server on 127.0.0.1 (a TestHttpServer) that misbehaves the
// way a broken or malicious service can. Every request gets the
// current behaviour, so a test can let one request fail and check that the
// next one, answered with Good, works.
class HostileServer final
{
public:
    enum class Behaviour {
        Good, // the good page, at once
        NeverAnswer, // reads the request, keeps the connection open, says nothing
        Trickle, // the good answer, one byte a second
        EndlessBody, // 200 with a chunked body that never ends
        EndlessHeaders, // a status line, then header lines without end
        RedirectLoop, // 302 to itself, every time
        GzipBomb, // Content-Encoding: gzip, 64 KiB that unpack to 64 MiB
        Binary, // application/octet-stream: pseudo-random bytes, zero bytes included
        RedirectToUntrustedTls, // 302 to an HTTPS server with a self-signed certificate
        HangUp, // reads the request and closes the connection without a byte
        CutShort, // promises a 64 KiB body, sends 100 bytes of it and closes
        NotHttp // answers in another protocol (an SSH greeting)
    };

    HostileServer();
    ~HostileServer();
    HostileServer(const HostileServer &) = delete;
    HostileServer &operator=(const HostileServer &) = delete;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.port(); }
    QByteArray baseUrl() const { return m_server.baseUrl(); } // "http://127.0.0.1:PORT"

    void setBehaviour(Behaviour behaviour) { m_behaviour = behaviour; }
    Behaviour behaviour() const { return m_behaviour; }
    // The body the Good and Trickle behaviours answer with.
    void setGoodPage(const QByteArray &page);
    QByteArray goodPage() const;
    // How many requests have arrived.
    int requestCount() const { return m_requests; }

    // Starts the TLS server RedirectToUntrustedTls points to (a TestTlsServer
    // with the self-signed certificate of the test data) and returns its URL,
    // or an empty text with `error` set when it cannot be started.
    QByteArray startUntrustedTls(QString *error);

    // The gzip stream of `size` zero bytes.
    static QByteArray gzipOfZeros(qsizetype size);

private:
    TestHttpServer::Response answer(const TestHttpServer::Request &request);

    std::atomic<Behaviour> m_behaviour { Behaviour::Good };
    std::atomic<int> m_requests { 0 };
    mutable QMutex m_mutex;
    QByteArray m_goodPage;
    QByteArray m_tlsUrl;
    std::unique_ptr<TestTlsServer> m_tlsServer;
    TestHttpServer m_server; // last: stopped first, while the rest still stands
};

// How a shortening request through the hostile server fails for each
// behaviour, in the words of its error, with a request time limit of 5 s:
// room for the bounded cases (a gzip bomb inflated to its cap) on a loaded
// machine under the sanitizers.
struct HostileServiceFailure
{
    const char *name;
    HostileServer::Behaviour behaviour;
    QString wording;
};

inline QList<HostileServiceFailure> hostileServiceFailures()
{
    using B = HostileServer::Behaviour;
    return {
        { "never answers", B::NeverAnswer, QStringLiteral("did not answer within 5 seconds") },
        { "a byte a second", B::Trickle, QStringLiteral("did not answer within 5 seconds") },
        { "endless body", B::EndlessBody, QStringLiteral("sent a page larger than 8 MiB") },
        { "endless headers", B::EndlessHeaders, QStringLiteral("Too large response headers") },
        { "redirect loop", B::RedirectLoop, QStringLiteral("redirected too many times") },
        { "gzip bomb", B::GzipBomb, QStringLiteral("sent a page larger than 8 MiB") },
        { "binary answer", B::Binary,
            QStringLiteral("sent application/octet-stream instead of a web page") },
        { "hangs up", B::HangUp, QStringLiteral("Empty reply from server") },
        { "body cut short", B::CutShort, QStringLiteral("bytes remaining") },
        { "not HTTP", B::NotHttp, QStringLiteral("Received HTTP/0.9") },
        { "untrusted TLS certificate", B::RedirectToUntrustedTls, QStringLiteral("certificate") },
    };
}
