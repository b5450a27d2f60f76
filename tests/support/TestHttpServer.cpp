/*
 * Serves canned HTTP/1.1 answers to tests from a worker object that lives on the server's own
 * thread. The worker accepts localhost connections and buffers each socket's bytes until the blank
 * line that ends the request head. It then parses the head into a Request, records it under the
 * owner's mutex and asks the owner's handler for a Response. The Response's fields decide how the
 * answer leaves: not at all, as a hang-up, as raw bytes, or as a formatted reply sent at once,
 * after a delay, trickled, endless, or once a TestGate opens. The constructor blocks until the
 * worker has tried to listen, so the port is known when it returns.
 */
#include "TestHttpServer.h"

#include <QHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// Gives the standard reason phrases for the status codes the tests use, and the generic word
// "Status" for any other code; it is used only when the Response sets no reason of its own.
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

class TestHttpServer::Worker final : public QObject
{
public:
    explicit Worker(TestHttpServer &owner)
        : m_owner(owner)
    { }

    // Runs on the worker thread, because the constructor invokes it there. It returns 0 when
    // listening fails, and isListening reads 0 as not listening; with port 0 the system picks a
    // free port and serverPort reports it.
    quint16 listen(quint16 port)
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, port)) return 0;
        connect(m_server, &QTcpServer::newConnection, this, &Worker::accept);
        return m_server->serverPort();
    }

private:
    void accept()
    {
        // Takes every pending connection in one go, since one newConnection signal can stand for
        // several. Each socket deletes itself once its peer disconnects.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void onReadable(QTcpSocket *socket)
    {
        // Bytes pile up per socket until "\r\n\r\n" arrives; only the head is parsed, and any
        // request body is ignored. Once a head is complete the buffer entry is dropped, so later
        // bytes on the same socket start a fresh buffer.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = buffer.left(end);
        m_buffers.remove(socket);

        Request request;
        // Lines are split on '\n' and trimmed, which also drops the '\r' of each CRLF. For "GET
        // /a?b=1 HTTP/1.1" the method is "GET", the target "/a?b=1", the path "/a" and rawQuery
        // "b=1"; value() returns an empty array for any part that is missing.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        const qsizetype question = request.target.indexOf('?');
        request.path = question < 0 ? request.target : request.target.left(question);
        request.rawQuery = question < 0 ? QByteArray() : request.target.mid(question + 1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips a header line that has no colon or starts with one. Names are lowercased so
            // that Request::header can match them without regard to case, and repeated names are
            // kept in order.
            if (colon > 0)
                request.headers.append(
                    { line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed() });
        }
        // Recorded before the handler runs, so a test sees the request even when its answer is
        // held or never sent. The handler runs on the server thread, not the test's.
        m_owner.record(request);
        const Response response = m_owner.m_handler(request);
        if (response.neverAnswer) return;
        if (response.hangUp) {
            socket->disconnectFromHost();
            return;
        }
        if (response.raw) {
            sendRaw(socket, response);
            return;
        }
        // Captures the socket and the response by value, so the same lambda can run now, from a
        // timer, or later from a gate's queued signal.
        auto send = [socket, response] {
            QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                + (response.reason.isEmpty() ? reasonFor(response.status) : response.reason)
                + "\r\n";
            bool hasType = false;
            for (const auto &[name, value] : response.headers) {
                hasType = hasType || name.compare("content-type", Qt::CaseInsensitive) == 0;
                out += name + ": " + value + "\r\n";
            }
            if (!hasType) out += "Content-Type: text/html; charset=utf-8\r\n";
            // An endless body carries no Content-Length, so the client can only read until the
            // connection ends; every answer states Connection: close.
            if (!response.endless)
                out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            out += "Connection: close\r\n\r\n";
            if (response.endless) {
                socket->write(out);
                // Keep a little queued, so memory stays small however fast it is read.
                const auto feed = [socket] {
                    // Driven by bytesWritten: while less than 256 KiB is queued it adds a 64 KiB
                    // block. This side never closes the connection.
                    if (socket->bytesToWrite() < 256 * 1024)
                        socket->write(QByteArray(64 * 1024, 'x'));
                };
                connect(socket, &QTcpSocket::bytesWritten, socket, feed);
                feed();
                return;
            }
            if (response.trickleMs > 0) {
                socket->write(out);
                auto *timer = new QTimer(socket);
                // The counter is shared because the lambda is copied into the connection. Each
                // tick sends one body byte, and the tick after the last byte stops the timer and
                // closes. A 3-byte body at trickleMs 10 therefore closes after about four ticks,
                // roughly 40 ms.
                auto sent = std::make_shared<qsizetype>(0);
                connect(
                    timer, &QTimer::timeout, socket, [socket, timer, sent, body = response.body] {
                        if (*sent >= body.size()) {
                            timer->stop();
                            socket->disconnectFromHost();
                            return;
                        }
                        socket->write(body.mid((*sent)++, 1));
                    });
                timer->start(response.trickleMs);
                return;
            }
            out += response.body;
            socket->write(out);
            socket->disconnectFromHost();
        };
        // A gate takes precedence over a delay, so delayMs is ignored when a gate is set. Both the
        // gate and singleShot use the socket as context, so a send whose socket is deleted first
        // does not run.
        if (response.gate)
            response.gate->hold(socket, send);
        else if (response.delayMs > 0)
            QTimer::singleShot(response.delayMs, socket, send);
        else
            send();
    }

    // Raw bytes bypass all formatting. With trickleMs set they go out one per tick and the
    // connection stays open; otherwise they go out at once, and the connection closes unless
    // rawWithoutEnd supplies more.
    static void sendRaw(QTcpSocket *socket, const Response &response)
    {
        if (response.trickleMs > 0) {
            auto *timer = new QTimer(socket);
            auto rest = std::make_shared<QByteArray>(*response.raw);
            connect(timer, &QTimer::timeout, socket, [socket, rest] {
                if (rest->isEmpty()) return;
                socket->write(rest->left(1));
                rest->remove(0, 1);
            });
            timer->start(response.trickleMs);
            return;
        }
        socket->write(*response.raw);
        if (!response.rawWithoutEnd) {
            socket->disconnectFromHost();
            return;
        }
        // Keep a little queued, so memory stays small however fast it is read.
        const auto topUp = [socket, next = response.rawWithoutEnd] {
            // Checks the state on each pass, so the topping-up stops once the client has
            // disconnected.
            while (socket->state() == QAbstractSocket::ConnectedState
                && socket->bytesToWrite() < 256 * 1024)
                socket->write(next());
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
    }

    TestHttpServer &m_owner;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// The flag is set under the lock and the signal is emitted after it. Because hold connects under
// the same lock, each held send either saw m_open or was connected before opened fires.
void TestGate::open()
{
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    Q_EMIT opened();
}

// Counts arrivals, not releases: it returns true as soon as count requests have reached hold,
// whether or not the gate is open, and false when the timeout passes first.
bool TestGate::waitForArrivals(int count, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [&] { return m_arrivals >= count; });
}

// Called on the server thread. Each call counts one arrival and wakes waitForArrivals. If the gate
// is already open, send runs at once outside the lock; otherwise it is queued to run in context's
// thread when opened is emitted.
void TestGate::hold(QObject *context, std::function<void()> send)
{
    std::unique_lock lock(m_mutex);
    ++m_arrivals;
    m_arrived.notify_all();
    if (m_open) {
        lock.unlock();
        send();
        return;
    }
    // Connected under the lock: an open() after it emits to this connection.
    connect(this, &TestGate::opened, context, std::move(send), Qt::QueuedConnection);
}

// The thread starts before the worker moves onto it. The blocking invoke waits until listen has
// run there, so m_port is set before the constructor returns.
TestHttpServer::TestHttpServer(Handler handler, quint16 port)
    : m_handler(std::move(handler))
{
    m_thread.setObjectName(QStringLiteral("TestHttpServer"));
    m_thread.start();
    m_worker = new Worker(*this);
    m_worker->moveToThread(&m_thread);
    // Deleting the worker when the thread finishes destroys it on that thread, together with the
    // QTcpServer it parents.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    QMetaObject::invokeMethod(
        m_worker, [this, port] { m_port = m_worker->listen(port); }, Qt::BlockingQueuedConnection);
}

// Quitting lets the finished signal schedule the worker's deletion. Waiting ensures the worker
// thread no longer calls m_handler or record while this object's members are destroyed.
TestHttpServer::~TestHttpServer()
{
    m_thread.quit();
    m_thread.wait();
}

// Uses the numeric loopback address the server listens on; a server that failed to listen gives a
// URL ending in ":0".
QByteArray TestHttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port);
}

// Returns a copy taken under the mutex, because the worker appends to the list from its own
// thread.
QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void TestHttpServer::record(const Request &request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
}

TestHttpServer::Response TestHttpServer::html(const QByteArray &body, int status)
{
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

// Sends no body, and the formatter adds the default HTML content type because no Content-Type
// header is set.
TestHttpServer::Response TestHttpServer::redirect(const QByteArray &location, int status)
{
    Response response;
    response.status = status;
    response.headers.append({ "Location", location });
    return response;
}

// For rawQuery "a=1&b=x+y%21" and name "b", the pair "b=x+y%21" matches, '+' becomes a space and
// the result is "x y!". A key without '=' gives an empty value, the same as a key that is absent.
QByteArray TestHttpServer::Request::queryValue(const QByteArray &name) const
{
    for (const QByteArray &pair : rawQuery.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        if (QByteArray::fromPercentEncoding(key) == name) {
            QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
            // A form-encoded '+' is a space; a strict percent-encoder never sends one.
            value.replace('+', ' ');
            return QByteArray::fromPercentEncoding(value);
        }
    }
    return {};
}

// Lowercases the asked name to match the stored names, and returns the first match.
QByteArray TestHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key == name.toLower()) return value;
    return {};
}
