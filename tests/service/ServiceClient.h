#pragma once
// A tiny blocking HTTP/1.1 client and a fixture that runs snipwise-service,
// for the tests that check the service's answers byte for byte.

#include "core/ServiceHost.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

inline QByteArray ServiceHostBytes()
{
    return QByteArray(snipwise::ServiceHost.data(), qsizetype(snipwise::ServiceHost.size()));
}

inline QByteArray ShortLinkPrefixBytes()
{
    return QByteArray(
        snipwise::ShortLinkPrefix.data(), qsizetype(snipwise::ShortLinkPrefix.size()));
}

struct HttpReply
{
    bool complete = false; // a whole answer was read before the server closed
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        return {};
    }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &entry : headers)
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0) return true;
        return false;
    }
};

// A connected loopback socket, closed when it goes.
class LoopbackSocket final
{
public:
    explicit LoopbackSocket(quint16 port, int timeoutMs = 30000)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LoopbackSocket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;

    bool isConnected() const { return m_fd >= 0; }

    bool send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n
                = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    // One whole answer (its head, and its body by Content-Length), while
    // the connection stays open; false when the timeout or the server's
    // close came first.
    bool readAnswer(QByteArray &out)
    {
        char buffer[65536];
        while (true) {
            const qsizetype end = out.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = out.left(end + 2);
                const qsizetype at = head.indexOf("\r\nContent-Length:");
                const qsizetype length = at < 0
                    ? 0
                    : head.mid(at + 17, head.indexOf('\r', at + 2) - at - 17)
                          .trimmed()
                          .toLongLong();
                if (out.size() >= end + 4 + length) return true;
            }
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            out.append(buffer, n);
        }
    }

    // Everything until the server closes (or the timeout); false on a timeout.
    bool readToEnd(QByteArray &out)
    {
        char buffer[65536];
        while (true) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            out.append(buffer, n);
        }
    }

private:
    int m_fd = -1;
};

inline HttpReply ParseReply(const QByteArray &bytes)
{
    HttpReply reply;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) return reply;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    reply.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) reply.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
    }
    reply.body = bytes.mid(end + 4);
    reply.complete = reply.body.size() == reply.header("Content-Length").toLongLong()
        || !reply.hasHeader("Content-Length");
    return reply;
}

// Sends one raw request and reads the answer up to the server's close.
inline HttpReply Exchange(quint16 port, const QByteArray &request)
{
    LoopbackSocket socket(port);
    if (!socket.isConnected() || !socket.send(request)) return {};
    QByteArray bytes;
    socket.readToEnd(bytes);
    return ParseReply(bytes);
}

inline HttpReply Request(quint16 port, const QByteArray &method, const QByteArray &target,
    const QByteArray &host = ServiceHostBytes())
{
    return Exchange(port,
        method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// snipwise-service on a free loopback port of its own choosing. Its
// standard error goes to a file, so a busy service never waits for the test
// to read its log.
class ServiceProcess final
{
public:
    ~ServiceProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Starts it and waits for "listening on ADDR:PORT"; false when it ended
    // instead (its exit code and log are then at hand).
    bool start(const QStringList &arguments)
    {
        m_port = 0;
        m_logStart = log().size();
        m_process.setStandardErrorFile(
            m_logFolder.filePath(QStringLiteral("stderr.txt")), QIODevice::Append);
        m_process.start(QStringLiteral(SNIPWISE_SERVICE_BINARY),
            QStringList { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0") } + arguments);
        QElapsedTimer clock;
        clock.start();
        static const QByteArray marker = "listening on 127.0.0.1:";
        while (clock.elapsed() < 20000) {
            const QByteArray text = log().mid(m_logStart);
            const qsizetype at = text.indexOf(marker);
            if (at >= 0 && text.indexOf('\n', at) > 0) {
                qsizetype to = at + marker.size();
                while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to])))
                    ++to;
                m_port = quint16(text.mid(at + marker.size(), to - at - marker.size()).toUInt());
                return m_port != 0;
            }
            if (m_process.waitForFinished(50)) break;
        }
        m_process.waitForFinished(5000);
        return false;
    }

    // SIGTERM, as systemd stops it; the exit code, or -1 on a crash. A
    // service that has already ended is not signalled: its process id is 0
    // by then, and kill(0) would end the whole process group, CTest with it.
    int stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(15000)) return -1;
        }
        return exitCode();
    }

    // SIGKILL, as a crash or the OOM killer ends it: nothing is flushed or
    // closed on the way out.
    void killNow()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished();
    }

    int exitCode() const
    {
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // What the last start wrote to standard error.
    QByteArray lastLog() { return log().mid(m_logStart); }

    // Everything it wrote, over all starts.
    QByteArray log()
    {
        QFile file(m_logFolder.filePath(QStringLiteral("stderr.txt")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    quint16 port() const { return m_port; }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    qint64 processId() const { return m_process.processId(); }

private:
    QTemporaryDir m_logFolder;
    QProcess m_process;
    qsizetype m_logStart = 0;
    quint16 m_port = 0;
};

// What one run of an operator command (`snipwise-service links ...`) said.
struct CommandRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray error;
};

// One of the service's operator commands ("links", "keys") run to its end.
inline CommandRun RunServiceCommand(const QString &command, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(SNIPWISE_SERVICE_BINARY), QStringList { command } + arguments);
    CommandRun run;
    if (!process.waitForFinished(30000)) return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.error = process.readAllStandardError();
    return run;
}

inline CommandRun RunLinks(const QStringList &arguments)
{
    return RunServiceCommand(QStringLiteral("links"), arguments);
}

// The code at the end of a short URL or of a page's first short link.
inline QByteArray CodeIn(const QByteArray &text)
{
    const QByteArray prefix = ShortLinkPrefixBytes() + '/';
    const qsizetype at = text.indexOf(prefix);
    return at < 0 ? QByteArray() : text.mid(at + prefix.size(), 7);
}
