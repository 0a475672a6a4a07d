#include "account_storage.h"

#include "database.h"

#include <QSqlQuery>

namespace zhixiu::devserver {

AccountStorage::AccountStorage(Database &db)
    : m_db(db)
{
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_settings ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " version INTEGER NOT NULL,"
                       " settings TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_quota ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " daily_limit INTEGER,"
                       " requires_binding INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS account_model_route ("
                       " account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
                       " enabled INTEGER NOT NULL)"),
    };
    m_db.transaction([&] {
        for (const QString &statement : statements)
            m_db.run(statement);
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

std::optional<QuotaPolicy> AccountStorage::quotaPolicy(qint64 accountId)
{
    QSqlQuery query = m_db.run(QStringLiteral("SELECT daily_limit, requires_binding"
                                              " FROM account_quota WHERE account_id = ?"),
                               {accountId});
    if (!query.next())
        return std::nullopt;
    QuotaPolicy policy;
    if (!query.value(0).isNull())
        policy.dailyLimit = query.value(0).toLongLong();
    policy.requiresBinding = query.value(1).toBool();
    return policy;
}

void AccountStorage::setQuotaPolicy(qint64 accountId, const QuotaPolicy &policy)
{
    m_db.run(QStringLiteral("INSERT INTO account_quota (account_id, daily_limit, requires_binding)"
                            " VALUES (?, ?, ?) ON CONFLICT (account_id) DO UPDATE SET"
                            " daily_limit = excluded.daily_limit,"
                            " requires_binding = excluded.requires_binding"),
             {accountId, policy.dailyLimit ? QVariant(*policy.dailyLimit) : QVariant(),
              int(policy.requiresBinding)});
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
