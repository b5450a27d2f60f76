#pragma once

#include <string>

namespace snipwise::notify {

// A desktop notification through the freedesktop.org Notifications service
// (org.freedesktop.Notifications on the session bus), as GNOME Shell, KDE
// Plasma and the notification daemons of other desktops offer it. A session
// without a bus or without the service shows nothing, and that is no error:
// the notification only repeats what the command also prints. Returns
// whether the service took it.
bool Notify(const std::string &summary, const std::string &body);

} // namespace snipwise::notify
