#pragma once

#include "platform/preferences.h"

#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace zhixiu::platform {

// Preferences in QSettings (an INI file on Linux, the registry on Windows). Values carry their
// type, so a text "true" and the boolean true stay apart; keys are escaped, so "/" and "://"
// in them are not taken as groups. On Linux the file and its folder are their owner's alone
// (0600, 0700): drafts and queued messages quote conversations.
class SettingsPreferences : public Preferences
{
public:
    // The store of this user, named after the application.
    SettingsPreferences();
    // The store in the INI file at iniPath.
    explicit SettingsPreferences(QString iniPath);

    bool contains(const QString &key) const override;
    std::optional<QString> string(const QString &key) const override;
    std::optional<bool> boolean(const QString &key) const override;
    std::optional<qint64> integer(const QString &key) const override;
    bool setString(const QString &key, const QString &value) override;
    bool setBoolean(const QString &key, bool value) override;
    bool setInteger(const QString &key, qint64 value) override;
    bool remove(const QString &key) override;
    QStringList keys(const QString &prefix = {}) const override;

private:
    std::unique_ptr<QSettings> open() const;
    // The stored text after the type tag, when the key holds that type.
    std::optional<QString> tagged(const QString &key, QChar tag) const;
    // Writes (or with nullopt removes) and syncs; on failure puts the old value back.
    bool store(const QString &key, const std::optional<QString> &value);

    QString m_iniPath;
};

} // namespace zhixiu::platform
