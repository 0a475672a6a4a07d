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

// What the quota check needs besides the count: the account's own daily limit (none means
// unlimited) and whether it must bind a campus account before chatting.
struct QuotaPolicy
{
    std::optional<qint64> dailyLimit;
    bool requiresBinding = false;
};

// Per-account records of the account area: the settings record with its version and the
// message quota policy set for the account.
class AccountStorage
{
public:
    explicit AccountStorage(Database &db);

    // Version 0 and an empty record for an account that never saved.
    StoredSettings settings(qint64 accountId);
    // Stores the record when expectedVersion is still the current one; the new version, or
    // nothing when another save came first.
    std::optional<qint64> saveSettings(qint64 accountId, qint64 expectedVersion,
                                       const Json &settings);

    // Nothing when the account has no policy of its own.
    std::optional<QuotaPolicy> quotaPolicy(qint64 accountId);
    void setQuotaPolicy(qint64 accountId, const QuotaPolicy &policy);

    // Whether the account's replies come from its own model endpoint, through its devices.
    bool modelRoute(qint64 accountId);
    void setModelRoute(qint64 accountId, bool enabled);

private:
    Database &m_db;
};

} // namespace zhixiu::devserver
