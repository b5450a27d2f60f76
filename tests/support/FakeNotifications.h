#pragma once

// A private session bus (dbus-daemon --session) and, on it if asked, a fake
// freedesktop.org notification service that records each notification. The
// service answers on a thread of its own, so that a test may block while the
// program under test waits for its answer.

#include <QDBusConnection>
#include <QDBusError>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>

class FakeNotificationService final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        QString appName;
        QString icon;
        QString summary;
        QString body;
    };

    QList<Shown> shown() const
    {
        QMutexLocker lock(&m_mutex);
        return m_shown;
    }

public Q_SLOTS:
    uint Notify(const QString &appName, uint, const QString &icon, const QString &summary,
        const QString &body, const QStringList &, const QVariantMap &, int)
    {
        QMutexLocker lock(&m_mutex);
        m_shown.append({ appName, icon, summary, body });
        return uint(m_shown.size());
    }

private:
    mutable QMutex m_mutex;
    QList<Shown> m_shown;
};

class PrivateSessionBus final
{
public:
    // Starts the bus, and the service on it when `withService`; false when
    // either did not start.
    bool start(bool withService)
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1") });
        while (!m_address.contains('\n') && m_daemon.waitForReadyRead(10000))
            m_address += m_daemon.readAllStandardOutput();
        m_address = m_address.trimmed();
        if (m_address.isEmpty()) return false;
        if (!withService) return true;
        m_thread.start();
        service = std::make_unique<FakeNotificationService>();
        service->moveToThread(&m_thread);
        QDBusConnection bus = QDBusConnection::connectToBus(
            QString::fromUtf8(m_address), QStringLiteral("fake-notifications"));
        return bus.isConnected()
            && bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), service.get(),
                QDBusConnection::ExportAllSlots)
            && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    // `base` for a program on this bus.
    QProcessEnvironment environment(
        QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const
    {
        QProcessEnvironment environment = std::move(base);
        environment.insert(
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
        return environment;
    }

    ~PrivateSessionBus()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
        m_thread.quit();
        m_thread.wait();
        service.reset();
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
    }

    std::unique_ptr<FakeNotificationService> service;

private:
    QProcess m_daemon;
    QByteArray m_address;
    QThread m_thread;
};
