#include "platform/settings_preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace zhixiu::platform {

namespace {

constexpr QChar stringTag = u's';
constexpr QChar booleanTag = u'b';
constexpr QChar integerTag = u'i';

bool isPlain(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Every byte outside [a-z0-9.-] becomes "_XX": no "/" or "\" that QSettings would read as a
// group, and nothing a case-insensitive backend (the registry) could fold together.
QString encodeKey(const QString &key)
{
    QString encoded;
    const QByteArray bytes = key.toUtf8();
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (isPlain(byte))
            encoded += QLatin1Char(c);
        else
            encoded += u'_' + QString::number(byte, 16).toUpper().rightJustified(2, u'0');
    }
    return encoded;
}

// nullopt for names this class did not write.
std::optional<QString> decodeKey(const QString &encoded)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char16_t c = encoded.at(i).unicode();
        if (isPlain(c)) {
            bytes += char(c);
        } else if (c == u'_' && i + 2 < encoded.size()) {
            bool ok = false;
            const uint byte = encoded.mid(i + 1, 2).toUInt(&ok, 16);
            if (!ok)
                return std::nullopt;
            bytes += char(byte);
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    QString key = QString::fromUtf8(bytes);
    if (encodeKey(key) != encoded)
        return std::nullopt;
    return key;
}

QString withTag(QChar tag, const QString &text)
{
    return tag + u':' + text;
}

#ifdef Q_OS_LINUX
// Whatever the umask. The file is made before QSettings saves, so its save keeps these bits.
bool keepPrivate(const QString &path)
{
    constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, ownerOnly | QFileDevice::ExeOwner))
        return false;
    QFile file(path);
    return file.open(QIODevice::Append) && file.setPermissions(ownerOnly);
}
#endif

} // namespace

SettingsPreferences::SettingsPreferences() = default;

SettingsPreferences::SettingsPreferences(QString iniPath)
    : m_iniPath(std::move(iniPath))
{ }

std::unique_ptr<QSettings> SettingsPreferences::open() const
{
    // A fresh object each time: QSettings keeps an error status for good once one occurred.
    if (!m_iniPath.isEmpty())
        return std::make_unique<QSettings>(m_iniPath, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QCoreApplication::organizationName(),
                                       QCoreApplication::applicationName());
}

bool SettingsPreferences::contains(const QString &key) const
{
    return !key.isEmpty() && open()->contains(encodeKey(key));
}

std::optional<QString> SettingsPreferences::tagged(const QString &key, QChar tag) const
{
    if (key.isEmpty())
        return std::nullopt;
    const QVariant stored = open()->value(encodeKey(key));
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = stored.toString();
    if (text.size() < 2 || text.at(0) != tag || text.at(1) != u':')
        return std::nullopt;
    return text.mid(2);
}

std::optional<QString> SettingsPreferences::string(const QString &key) const
{
    return tagged(key, stringTag);
}

std::optional<bool> SettingsPreferences::boolean(const QString &key) const
{
    const auto text = tagged(key, booleanTag);
    if (text == u"true")
        return true;
    if (text == u"false")
        return false;
    return std::nullopt;
}

std::optional<qint64> SettingsPreferences::integer(const QString &key) const
{
    const auto text = tagged(key, integerTag);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

bool SettingsPreferences::setString(const QString &key, const QString &value)
{
    return store(key, withTag(stringTag, value));
}

bool SettingsPreferences::setBoolean(const QString &key, bool value)
{
    return store(key,
                 withTag(booleanTag, value ? QStringLiteral("true") : QStringLiteral("false")));
}

bool SettingsPreferences::setInteger(const QString &key, qint64 value)
{
    return store(key, withTag(integerTag, QString::number(value)));
}

bool SettingsPreferences::remove(const QString &key)
{
    return store(key, std::nullopt);
}

bool SettingsPreferences::store(const QString &key, const std::optional<QString> &value)
{
    if (key.isEmpty())
        return false;
    const QString name = encodeKey(key);
    const auto settings = open();
#ifdef Q_OS_LINUX
    if (!keepPrivate(settings->fileName()))
        return false;
#endif
    const QVariant previous = settings->value(name);
    if (value)
        settings->setValue(name, *value);
    else
        settings->remove(name);
    settings->sync();
    if (settings->status() == QSettings::NoError)
        return true;
    // Later reads must not see a value that never reached the disk.
    if (previous.isValid())
        settings->setValue(name, previous);
    else
        settings->remove(name);
    return false;
}

QStringList SettingsPreferences::keys(const QString &prefix) const
{
    QStringList result;
    const QStringList names = open()->allKeys();
    for (const QString &name : names) {
        if (const auto key = decodeKey(name); key && key->startsWith(prefix))
            result << *key;
    }
    return result;
}

} // namespace zhixiu::platform
