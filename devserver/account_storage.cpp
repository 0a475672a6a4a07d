#include "account_storage.h"

#include "database.h"

#include <QDateTime>
#include <QSqlQuery>

namespace zhixiu::devserver {

namespace {

// The whole service's policy is the row of account 0, which no account has.
constexpr qint64 serviceRow = 0;

QVariant nullable(const std::optional<qint64> &value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

AccountStorage::AccountStorage(Database &db, bool registrationEnabled, qint64 dailyMessageLimit)
    : m_db(db)
{
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_settings ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " version INTEGER NOT NULL,"
                       " settings TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS usage_policy ("
                       " account_id INTEGER PRIMARY KEY,"
                       " version INTEGER NOT NULL,"
                       " registration_enabled INTEGER NOT NULL DEFAULT 0,"
                       " campus_binding_required INTEGER,"
                       " daily_message_limit INTEGER,"
                       " updated_at REAL,"
                       " updated_by TEXT)"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS usage_policy_account_gone"
                       " AFTER DELETE ON accounts BEGIN"
                       " DELETE FROM usage_policy WHERE account_id = OLD.id; END"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_model_route ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " enabled INTEGER NOT NULL)"),
    };
    m_db.transaction([&] {
        for (const QString &statement : statements)
            m_db.run(statement);
        m_db.run(QStringLiteral("INSERT OR IGNORE INTO usage_policy (account_id, version,"
                                " registration_enabled, campus_binding_required,"
                                " daily_message_limit) VALUES (?, 0, ?, 0, ?)"),
                 {serviceRow, int(registrationEnabled), dailyMessageLimit});
    });
}

StoredSettings AccountStorage::settings(qint64 accountId)
{
    QSqlQuery query = m_db.run(
        QStringLiteral("SELECT version, settings FROM account_settings WHERE account_id = ?"),
        {accountId});
    if (!query.next())
        return {};
    return StoredSettings {query.value(0).toLongLong(),
                           Json::parse(query.value(1).toString().toStdString())};
}

std::optional<qint64> AccountStorage::saveSettings(qint64 accountId, qint64 expectedVersion,
                                                   const Json &settings)
{
    return m_db.transaction([&]() -> std::optional<qint64> {
        const qint64 current = this->settings(accountId).version;
        if (current != expectedVersion)
            return std::nullopt;
        const qint64 next = current + 1;
        m_db.run(QStringLiteral("INSERT INTO account_settings (account_id, version, settings)"
                                " VALUES (?, ?, ?) ON CONFLICT (account_id) DO UPDATE SET"
                                " version = excluded.version, settings = excluded.settings"),
                 {accountId, next, QString::fromUtf8(serialize(settings))});
        return next;
    });
}

StoredPolicy AccountStorage::accountPolicy(qint64 accountId)
{
    QSqlQuery query
        = m_db.run(QStringLiteral("SELECT version, registration_enabled, campus_binding_required,"
                                  " daily_message_limit, updated_at, updated_by"
                                  " FROM usage_policy WHERE account_id = ?"),
                   {accountId});
    StoredPolicy policy;
    if (!query.next())
        return policy;
    policy.version = query.value(0).toLongLong();
    policy.settings.registrationEnabled = query.value(1).toBool();
    if (!query.value(2).isNull())
        policy.settings.campusBindingRequired = query.value(2).toBool();
    if (!query.value(3).isNull())
        policy.settings.dailyMessageLimit = query.value(3).toLongLong();
    if (!query.value(4).isNull())
        policy.updatedAt = query.value(4).toDouble();
    policy.updatedBy = query.value(5).toString();
    return policy;
}

StoredPolicy AccountStorage::servicePolicy()
{
    return accountPolicy(serviceRow);
}

std::optional<qint64> AccountStorage::savePolicy(qint64 accountId, qint64 expectedVersion,
                                                 const PolicySettings &settings, const QString &by)
{
    return m_db.transaction([&]() -> std::optional<qint64> {
        const qint64 current = accountPolicy(accountId).version;
        if (current != expectedVersion)
            return std::nullopt;
        const qint64 next = current + 1;
        const std::optional<qint64> binding = settings.campusBindingRequired
            ? std::optional<qint64>(*settings.campusBindingRequired)
            : std::nullopt;
        m_db.run(
            QStringLiteral("INSERT INTO usage_policy (account_id, version, registration_enabled,"
                           " campus_binding_required, daily_message_limit, updated_at,"
                           " updated_by) VALUES (?, ?, ?, ?, ?, ?, ?)"
                           " ON CONFLICT (account_id) DO UPDATE SET"
                           " version = excluded.version,"
                           " registration_enabled = excluded.registration_enabled,"
                           " campus_binding_required = excluded.campus_binding_required,"
                           " daily_message_limit = excluded.daily_message_limit,"
                           " updated_at = excluded.updated_at,"
                           " updated_by = excluded.updated_by"),
            {accountId, next, int(settings.registrationEnabled), nullable(binding),
             nullable(settings.dailyMessageLimit),
             double(QDateTime::currentMSecsSinceEpoch()) / 1000, by});
        return next;
    });
}

std::optional<qint64> AccountStorage::saveServicePolicy(qint64 expectedVersion,
                                                        const PolicySettings &settings,
                                                        const QString &by)
{
    return savePolicy(serviceRow, expectedVersion, settings, by);
}

std::optional<qint64> AccountStorage::saveAccountPolicy(qint64 accountId, qint64 expectedVersion,
                                                        const PolicySettings &settings,
                                                        const QString &by)
{
    PolicySettings own = settings;
    own.registrationEnabled = false;
    return savePolicy(accountId, expectedVersion, own, by);
}

QuotaPolicy AccountStorage::quotaPolicy(qint64 accountId)
{
    const PolicySettings service = servicePolicy().settings;
    const PolicySettings own = accountPolicy(accountId).settings;
    const qint64 limit = own.dailyMessageLimit.value_or(service.dailyMessageLimit.value_or(0));
    QuotaPolicy policy;
    policy.requiresBinding
        = own.campusBindingRequired.value_or(service.campusBindingRequired.value_or(false));
    if (limit > 0)
        policy.dailyLimit = limit;
    return policy;
}

void AccountStorage::setQuotaPolicy(qint64 accountId, const QuotaPolicy &policy)
{
    m_db.transaction([&] {
        PolicySettings own;
        own.campusBindingRequired = policy.requiresBinding;
        own.dailyMessageLimit = policy.dailyLimit.value_or(0);
        savePolicy(accountId, accountPolicy(accountId).version, own, QString());
    });
}

bool AccountStorage::modelRoute(qint64 accountId)
{
    QSqlQuery query
        = m_db.run(QStringLiteral("SELECT enabled FROM account_model_route WHERE account_id = ?"),
                   {accountId});
    return query.next() && query.value(0).toBool();
}

void AccountStorage::setModelRoute(qint64 accountId, bool enabled)
{
    m_db.run(QStringLiteral("INSERT INTO account_model_route (account_id, enabled) VALUES (?, ?)"
                            " ON CONFLICT (account_id) DO UPDATE SET enabled = excluded.enabled"),
             {accountId, int(enabled)});
}

} // namespace zhixiu::devserver
