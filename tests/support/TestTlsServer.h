#pragma once

#include <QString>
#include <QThread>

// A TLS server on 127.0.0.1 that presents the certificate it is given and
// never answers a request: a host whose certificate nobody trusts. Runs on a
// thread of its own, like TestHttpServer.
class TestTlsServer final
{
public:
    TestTlsServer(const QString &certificateFile, const QString &keyFile);
    ~TestTlsServer();
    TestTlsServer(const TestTlsServer &) = delete;
    TestTlsServer &operator=(const TestTlsServer &) = delete;

    bool isListening() const { return m_port != 0; }
    quint16 port() const { return m_port; }

private:
    QThread m_thread;
    quint16 m_port = 0;
};
