#include "notify/DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace snipwise::notify {

namespace {

// How long the service may take to answer; a hung one must not hold the
// command.
constexpr int ReplyTimeoutMs = 5000;

} // namespace

bool Notify(const std::string &summary, const std::string &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout (-1: the service's own).
    call << QStringLiteral("Snipwise") << 0u << QStringLiteral("io.snipwise.Snipwise")
         << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
         << QVariantMap { { QStringLiteral("desktop-entry"),
                QStringLiteral("io.snipwise.Snipwise") } }
         << -1;
    // No service, no bus activation of one on a desktop without it.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, ReplyTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace snipwise::notify
