/*
 * Runs a TLS listener on its own thread that presents a given certificate and key but never reads
 * or answers. The constructor builds the server on that thread through a blocking invoke, so when
 * it returns m_port is set, or left at 0 on failure.
 */
#include "TestTlsServer.h"

#include <QFile>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

TestTlsServer::TestTlsServer(const QString &certificateFile, const QString &keyFile)
{
    m_thread.setObjectName(QStringLiteral("TestTlsServer"));
    m_thread.start();
    auto *server = new QSslServer;
    server->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, server, &QObject::deleteLater);
    QMetaObject::invokeMethod(
        server,
        [this, server, certificateFile, keyFile] {
            QFile certificate(certificateFile);
            QFile key(keyFile);
            // If either file fails to open, the server never listens and m_port stays 0.
            if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return;
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate(certificate.readAll()));
            configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
            // Clients are not asked for a certificate of their own.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(configuration);
            // Connections stay with the server until it goes; nothing is answered.
            QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [server] {
                // Parenting each socket to the server keeps it open and unanswered until the
                // server is deleted.
                while (QTcpSocket *socket = server->nextPendingConnection())
                    socket->setParent(server);
            });
            if (server->listen(QHostAddress::LocalHost)) m_port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

// Quitting schedules the server's deletion, which takes its parented sockets with it; waiting lets
// that finish first.
TestTlsServer::~TestTlsServer()
{
    m_thread.quit();
    m_thread.wait();
}
