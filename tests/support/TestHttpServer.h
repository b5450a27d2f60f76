#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QThread>

#include <functional>
#include <memory>

// A small HTTP/1.1 server on 127.0.0.1 for tests. It runs on a thread of its
// own, so code under test may block the test's main thread (a synchronous
// download) or spin a nested event loop while it is served.
class TestHttpServer final
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query, as sent
        QByteArray path;
        QByteArray rawQuery; // without '?'
        QList<QPair<QByteArray, QByteArray>> headers;
        // Percent-decoded value of one query parameter (first occurrence).
        QByteArray queryValue(const QByteArray &name) const;
        QByteArray header(const QByteArray &name) const;
    };

    struct Response
    {
        int status = 200;
        QByteArray reason; // derived from status when empty
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delayMs = 0; // answer only after this long (the server stays responsive)
        bool neverAnswer = false; // keep the connection open and silent
        int trickleMs = 0; // send the body one byte each trickleMs
        bool endless = false; // a body without length that never ends
    };

    using Handler = std::function<Response(const Request &)>;

    // Listens on a free port, or on `port` when given.
    explicit TestHttpServer(Handler handler, quint16 port = 0);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QByteArray baseUrl() const; // "http://127.0.0.1:PORT"

    QList<Request> requests() const;

    static Response html(const QByteArray &body, int status = 200);
    static Response redirect(const QByteArray &location, int status = 302);

private:
    class Worker;
    friend class Worker;
    void record(const Request &request);

    Handler m_handler;
    QThread m_thread;
    Worker *m_worker = nullptr; // lives on m_thread, deleted when it finishes
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    QList<Request> m_requests;
};
