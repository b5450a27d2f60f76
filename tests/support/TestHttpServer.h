#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A latch the test opens: a response that holds one is sent only once it is
// open. A test keeps a request in flight for exactly as long as it needs,
// instead of guessing how long a delay is long enough.
class TestGate final : public QObject
{
    Q_OBJECT
public:
    // Sends every response held so far, and every later one at once.
    void open();
    // Whether `count` requests have come to the gate, within `timeoutMs`.
    bool waitForArrivals(int count = 1, int timeoutMs = 10000);

    // The server's side: runs `send` in `context`'s thread once the gate is
    // open (a context that is gone by then sends nothing).
    void hold(QObject *context, std::function<void()> send);

Q_SIGNALS:
    void opened();

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    bool m_open = false;
    int m_arrivals = 0;
};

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
        std::shared_ptr<TestGate> gate; // answer only once it is open
        bool neverAnswer = false; // keep the connection open and silent
        int trickleMs = 0; // send the body one byte each trickleMs
        bool endless = false; // a body without length that never ends
        // A misbehaving answer: these bytes as they are, in place of status,
        // headers and body (then trickled or continued as below), or a hang-up.
        std::optional<QByteArray> raw;
        // After `raw`, more of it whenever the queue runs low, until the client goes.
        std::function<QByteArray()> rawWithoutEnd;
        bool hangUp = false; // close the connection without a byte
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
