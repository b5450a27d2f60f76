#include "HostileServer.h"

#include "TestTlsServer.h"

#include <QHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <zlib.h>

namespace {

// How much an endless answer keeps queued: enough to keep the client busy,
// little enough that the server's memory stays flat.
constexpr qint64 QueueBytes = 256 * 1024;

QByteArray okHead(const QByteArray &type, qsizetype length, const QByteArray &extra = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: "
        + QByteArray::number(length) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

QByteArray binaryBody()
{
    QByteArray body(64 * 1024, '\0');
    QRandomGenerator random(20261216);
    for (qsizetype i = 0; i < body.size(); i += 2)
        body[i] = char(random.bounded(256));
    return body;
}

} // namespace

class HostileServer::Worker final : public QObject
{
public:
    explicit Worker(HostileServer &owner)
        : m_owner(owner)
    { }

    quint16 listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost)) return 0;
        connect(m_server, &QTcpServer::newConnection, this, &Worker::accept);
        return m_server->serverPort();
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this, [this, socket] { m_heads.remove(socket); });
        }
    }

    void onReadable(QTcpSocket *socket)
    {
        if (!m_heads.contains(socket) && m_answered.contains(socket)) {
            socket->readAll(); // one request per connection
            return;
        }
        QByteArray &head = m_heads[socket];
        head += socket->readAll();
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray target = requestLine.value(1);
        m_heads.remove(socket);
        m_answered.insert(socket);
        connect(socket, &QObject::destroyed, this, [this, socket] { m_answered.remove(socket); });
        ++m_owner.m_requests;
        answer(socket, target);
    }

    void answer(QTcpSocket *socket, const QByteArray &target)
    {
        const QByteArray page = m_owner.goodPage();
        switch (m_owner.behaviour()) {
        case Behaviour::Good:
            finish(socket, okHead("text/html; charset=utf-8", page.size()) + page);
            return;
        case Behaviour::NeverAnswer:
            return;
        case Behaviour::Trickle: {
            auto *timer = new QTimer(socket);
            auto rest = std::make_shared<QByteArray>(
                okHead("text/html; charset=utf-8", page.size()) + page);
            connect(timer, &QTimer::timeout, socket, [socket, rest] {
                if (rest->isEmpty()) return;
                socket->write(rest->left(1));
                rest->remove(0, 1);
            });
            timer->start(1000);
            return;
        }
        case Behaviour::EndlessBody:
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n");
            keepWriting(socket, [] {
                static const QByteArray chunk = QByteArray::number(64 * 1024, 16) + "\r\n"
                    + QByteArray(64 * 1024, 'x') + "\r\n";
                return chunk;
            });
            return;
        case Behaviour::EndlessHeaders:
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n");
            keepWriting(socket, [] {
                static const QByteArray line = "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
                return line;
            });
            return;
        case Behaviour::RedirectLoop:
            finish(socket,
                "HTTP/1.1 302 Found\r\nLocation: " + target
                    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        case Behaviour::GzipBomb: {
            static const QByteArray bomb = gzipOfZeros(64 << 20);
            finish(socket, okHead("text/html", bomb.size(), "Content-Encoding: gzip\r\n") + bomb);
            return;
        }
        case Behaviour::Binary: {
            static const QByteArray body = binaryBody();
            finish(socket, okHead("application/octet-stream", body.size()) + body);
            return;
        }
        case Behaviour::HangUp:
            socket->disconnectFromHost();
            return;
        case Behaviour::CutShort:
            finish(socket, okHead("text/html", 64 * 1024) + page.left(100));
            return;
        case Behaviour::NotHttp:
            finish(socket, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
            return;
        case Behaviour::RedirectToUntrustedTls: {
            QByteArray tls;
            {
                QMutexLocker lock(&m_owner.m_mutex);
                tls = m_owner.m_tlsUrl;
            }
            finish(socket,
                "HTTP/1.1 302 Found\r\nLocation: " + tls + target
                    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        }
    }

    static void finish(QTcpSocket *socket, const QByteArray &response)
    {
        socket->write(response);
        socket->disconnectFromHost();
    }

    // Tops the socket's queue up whenever it runs low, until the client goes.
    template <typename Next> static void keepWriting(QTcpSocket *socket, Next next)
    {
        auto topUp = [socket, next] {
            while (socket->state() == QAbstractSocket::ConnectedState
                && socket->bytesToWrite() < QueueBytes)
                socket->write(next());
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
    }

    HostileServer &m_owner;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_heads;
    QSet<QTcpSocket *> m_answered;
};

HostileServer::HostileServer()
{
    m_thread.setObjectName(QStringLiteral("HostileServer"));
    m_thread.start();
    m_worker = new Worker(*this);
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    QMetaObject::invokeMethod(
        m_worker, [this] { m_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
}

HostileServer::~HostileServer()
{
    m_thread.quit();
    m_thread.wait();
}

QByteArray HostileServer::baseUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port);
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
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    qsizetype left = size;
    int flush = Z_NO_FLUSH;
    do {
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
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        if (status == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&stream);
    return out;
}

QByteArray HostileServer::startUntrustedTls(QString *error)
{
    m_tlsServer = std::make_unique<TestTlsServer>(
        QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-cert.pem"),
        QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-key.pem"));
    if (!m_tlsServer->isListening()) {
        *error = QStringLiteral("the TLS server could not listen");
        return {};
    }
    const QByteArray url = "https://127.0.0.1:" + QByteArray::number(m_tlsServer->port());
    QMutexLocker lock(&m_mutex);
    m_tlsUrl = url;
    return url;
}
