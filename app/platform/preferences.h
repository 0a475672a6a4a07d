#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zhixiu::platform {

// The device-wide store of non-secret values. Every write reports whether it really reached
// the disk.
class Preferences
{
public:
    virtual ~Preferences() = default;
    virtual bool contains(const QString &key) const = 0;
    // nullopt when the key is missing or holds another type.
    virtual std::optional<QString> string(const QString &key) const = 0;
    virtual std::optional<bool> boolean(const QString &key) const = 0;
    virtual std::optional<qint64> integer(const QString &key) const = 0;
    virtual bool setString(const QString &key, const QString &value) = 0;
    virtual bool setBoolean(const QString &key, bool value) = 0;
    virtual bool setInteger(const QString &key, qint64 value) = 0;
    virtual bool remove(const QString &key) = 0;
    // Every stored key that starts with prefix.
    virtual QStringList keys(const QString &prefix = {}) const = 0;
};

} // namespace zhixiu::platform
