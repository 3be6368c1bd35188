#include "platform/desktop/FileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace platform::desktop {

bool ShowItemProperties(const std::filesystem::path& file, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return fail("no session bus");
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    // Only a file manager that runs answers: starting one by activation could take long and
    // bring up windows of its own besides the one asked for.
    if (!bus.interface()->isServiceRegistered(service).value())
        return fail("no file manager answers on the session bus");
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"), service,
                                                       QStringLiteral("ShowItemProperties"));
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return fail("the file manager refused: " + reply.errorMessage().toStdString());
    return true;
}

} // namespace platform::desktop
