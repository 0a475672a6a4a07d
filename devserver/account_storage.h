#pragma once

#include "api_request.h"

#include <optional>

namespace zhixiu::devserver {

class Database;

struct StoredSettings
{
    qint64 version = 0;
    Json settings = Json::object();
};

// What the quota check needs besides the count: the daily limit in effect (none means
// unlimited) and whether the account must bind a campus account before chatting.
struct QuotaPolicy
{
    std::optional<qint64> dailyLimit;
    bool requiresBinding = false;
};

// The usage policy, of the whole service or of one account. In an account's policy an unset
// rule follows the whole service; a daily limit of 0 means unlimited.
struct PolicySettings
{
    bool registrationEnabled = false;
    std::optional<bool> campusBindingRequired;
    std::optional<qint64> dailyMessageLimit;
};

struct StoredPolicy
{
    qint64 version = 0;
    PolicySettings settings;
    // Seconds since the epoch and the administrator's name of the last save, when there was one.
    std::optional<double> updatedAt;
    QString updatedBy;
};

// Per-account records of the account area: the settings record with its version, and the usage
// policy of the whole service and of each account.
class AccountStorage
{
public:
    // The whole-service policy starts from these until an administrator saves one.
    AccountStorage(Database &db, bool registrationEnabled, qint64 dailyMessageLimit);

    // Version 0 and an empty record for an account that never saved.
    StoredSettings settings(qint64 accountId);
    // Stores the record when expectedVersion is still the current one; the new version, or
    // nothing when another save came first.
    std::optional<qint64> saveSettings(qint64 accountId, qint64 expectedVersion,
                                       const Json &settings);

    StoredPolicy servicePolicy();
    // Version 0 with every rule unset for an account that has no policy of its own.
    StoredPolicy accountPolicy(qint64 accountId);
    // Store the policy when expectedVersion is still the current one; the new version, or
    // nothing when another save came first.
    std::optional<qint64> saveServicePolicy(qint64 expectedVersion, const PolicySettings &settings,
                                            const QString &by);
    std::optional<qint64> saveAccountPolicy(qint64 accountId, qint64 expectedVersion,
                                            const PolicySettings &settings, const QString &by);
    // The account's rules after inheritance from the whole service.
    QuotaPolicy quotaPolicy(qint64 accountId);
    // Gives the account both rules of its own, whatever its policy's version.
    void setQuotaPolicy(qint64 accountId, const QuotaPolicy &policy);

    // Whether the account's replies come from its own model endpoint, through its devices.
    bool modelRoute(qint64 accountId);
    void setModelRoute(qint64 accountId, bool enabled);

private:
    std::optional<qint64> savePolicy(qint64 accountId, qint64 expectedVersion,
                                     const PolicySettings &settings, const QString &by);

    Database &m_db;
};

} // namespace zhixiu::devserver
