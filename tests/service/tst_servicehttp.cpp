// The service's HTTP layer on its own, with handlers the cases make: every
// part of a request bounded where it is read, and answer heads that could
// split refused.
#include "ServiceClient.h"
#include "service/http/HttpServer.h"

#include <QTest>

#include <thread>

using namespace snipwise::service;

namespace {

// An HttpServer on a free loopback port, run on a thread of its own; every
// request reaches `handler`.
class RunningServer final
{
public:
    explicit RunningServer(Handler handler, HttpLimits limits = TestLimits())
        : m_server("127.0.0.1", 0, std::move(handler), 2, std::move(limits))
    {
        m_server.onProblem([this](const std::string &line) {
            std::lock_guard lock(m_mutex);
            m_log += line + "\n";
        });
        m_thread = std::thread([this] { m_server.run(); });
    }
    ~RunningServer()
    {
        m_server.stop();
        m_thread.join();
    }

    quint16 port() const { return m_server.port(); }
    std::string log()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

    // A route table in small: "/big" takes bodies of 64 KiB, the rest 4 KiB.
    static HttpLimits TestLimits()
    {
        HttpLimits limits;
        limits.bodyBytes = 64 * 1024;
        limits.bodyBytesOf = [](const ServiceRequest &head) -> size_t {
            return head.path() == "/big" ? 64 * 1024 : 4 * 1024;
        };
        return limits;
    }

private:
    HttpServer m_server;
    std::mutex m_mutex;
    std::string m_log;
    std::thread m_thread;
};

ServiceAnswer Echo(const ServiceRequest &request)
{
    ServiceAnswer answer;
    answer.status = request.unreadable.empty() ? 200 : request.unreadableStatus;
    answer.body = request.unreadable.empty() ? std::to_string(request.body.size()) + " bytes"
                                             : request.unreadable;
    for (const auto &[name, value] : request.headers)
        if (name == "X-Trailer") answer.body += " and a trailer field";
    return answer;
}

} // namespace

class TestServiceHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each part of a request past its bound: the answer comes at once (the
    // client has not finished and waits), and the connection closes. The
    // rows within the bounds are read whole.
    void everyPartIsBounded_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("says");
        const QByteArray chunked
            = "POST /small HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n";
        QTest::newRow("head") << "GET / HTTP/1.1\r\nHost: a.example\r\nX-Filler: "
                + QByteArray(40 * 1024, 'f')
                              << 431 << QByteArray("larger than 32 KiB");
        QTest::newRow("chunk extension") << chunked + "1;" + QByteArray(5000, 'e') << 400
                                         << QByteArray("longer than 4096 bytes");
        QTest::newRow("chunk extension after a chunk") << chunked + "2\r\nab\r\n1;"
                + QByteArray(5000, 'e') << 400 << QByteArray("longer than 4096 bytes");
        QTest::newRow("chunk-size digits")
            << chunked + QByteArray(5000, '0') << 400 << QByteArray("longer than 4096 bytes");
        QTest::newRow("trailer section") << chunked + "0\r\nX-Trailer: " + QByteArray(9000, 't')
                                         << 431 << QByteArray("trailer section is larger");
        QTest::newRow("Content-Length over the route's")
            << QByteArray("POST /small HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5000\r\n\r\n")
            << 413 << QByteArray("too large");
        QTest::newRow("Content-Length over any route's")
            << QByteArray("POST /big HTTP/1.1\r\nHost: a.example\r\nContent-Length: 70000\r\n\r\n")
            << 413 << QByteArray("too large");
        QTest::newRow("chunks over the route's") << chunked + "800\r\n" + QByteArray(2048, 'b')
                + "\r\n801\r\n" << 413 << QByteArray("too large");
        // Within the bounds: answered, the body counted, the trailer dropped.
        QTest::newRow("long extension within the bound") << chunked + "3;" + QByteArray(4000, 'e')
                + "\r\nabc\r\n0\r\n\r\n" << 200 << QByteArray("3 bytes");
        QTest::newRow("trailer within the bound")
            << chunked + "3\r\nabc\r\n0\r\nX-Trailer: " + QByteArray(7000, 't') + "\r\n\r\n"
            << 200 << QByteArray("3 bytes");
        QTest::newRow("body at the route's bound")
            << "POST /big HTTP/1.1\r\nHost: a.example\r\nContent-Length: 65536\r\n\r\n"
                + QByteArray(65536, 'b')
            << 200 << QByteArray("65536 bytes");
    }

    void everyPartIsBounded()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, says);
        RunningServer server(Echo);
        // Well before the server's 10 s deadline: the request is unfinished
        // (or ends a keep-alive exchange), so an answer that waited for the
        // deadline would fail here first.
        LoopbackSocket socket(server.port(), 3000);
        QVERIFY(socket.isConnected());
        socket.send(request); // the server may close before it has all
        QByteArray bytes;
        QVERIFY2(socket.readAnswer(bytes) || ParseReply(bytes).complete, bytes);
        const HttpReply reply = ParseReply(bytes);
        QCOMPARE(reply.status, status);
        if (status != 200) {
            QVERIFY2(socket.readToEnd(bytes), "the connection was kept open");
            QCOMPARE(ParseReply(bytes).header("Connection").toLower(), QByteArray("close"));
        }
        QVERIFY2(ParseReply(bytes).body.contains(says), bytes);
    }

    // A header a handler filled with a CR, LF or NUL would end the head
    // early and let the rest be read as headers or a second answer.
    void answerHeadsNeverSplit_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("LF in a value")
            << QByteArray("Location") << QByteArray("https://a.example/\nSet-Cookie: x=1");
        QTest::newRow("CRLF in a value")
            << QByteArray("Location") << QByteArray("https://a.example/\r\n\r\nHTTP/1.1 200 OK");
        QTest::newRow("NUL in a value")
            << QByteArray("Location") << QByteArray("https://a.example/\0x", 20);
        QTest::newRow("CR in a name") << QByteArray("X-A\rSet-Cookie") << QByteArray("1");
        QTest::newRow("empty name") << QByteArray() << QByteArray("1");
    }

    void answerHeadsNeverSplit()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        RunningServer server([&](const ServiceRequest &) {
            ServiceAnswer answer;
            answer.status = 301;
            answer.headers.emplace_back(name.toStdString(), value.toStdString());
            return answer;
        });
        const HttpReply reply = Request(server.port(), "GET", "/k3Xp9Qa");
        QCOMPARE(reply.status, 500);
        QVERIFY(!reply.hasHeader("Set-Cookie"));
        QVERIFY(!reply.hasHeader("Location"));
        QVERIFY2(
            server.log().find("held a CR, LF or NUL") != std::string::npos, server.log().c_str());
    }
    // 100 Continue goes only to a client that waits before its body; from
    // a handler as the final answer it would leave the client waiting for one.
    void informationalAnswerIsNoFinalOne()
    {
        RunningServer server([](const ServiceRequest &) {
            ServiceAnswer answer;
            answer.status = ContinueStatus;
            return answer;
        });
        const HttpReply reply = Request(server.port(), "GET", "/k3Xp9Qa");
        QCOMPARE(reply.status, 500);
        QVERIFY2(server.log().find("status 100") != std::string::npos, server.log().c_str());
    }
};

QTEST_GUILESS_MAIN(TestServiceHttp)
#include "tst_servicehttp.moc"
