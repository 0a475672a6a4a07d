#pragma once

#include "api_request.h"

#include <optional>
#include <vector>

namespace zhixiu::devserver {

class Database;

// One page of a list: the items and where the next page starts, when there is one.
struct Page
{
    Json items = Json::array();
    std::optional<qint64> next;
};

// What the administrator's pages read besides the other areas' tables: account summaries, and
// the records this stand-in has no machinery for (scheduled tasks, background jobs, model
// usage, profile facts, attention items), which tests put in through test control, and the
// campus terms, grades and grants, which the campus API writes (and tests may add to).
class AdminStorage
{
public:
    // The kinds of records, as test control names them.
    static const QStringList recordKinds;

    explicit AdminStorage(Database &db);

    // Summaries of the accounts whose name contains query (blank: all), by id.
    Page accounts(const QString &query, qint64 offset, int count);
    qint64 accountCount(const QString &query);
    Json summary(qint64 accountId);

    qint64 activeSessions(qint64 accountId);
    qint64 fileCount(qint64 accountId);
    // Files {"id","filename","size","created_at"} and documents {"id","title"}, newest first.
    Page files(qint64 accountId, qint64 offset, int count);
    Json documents(qint64 accountId, qint64 offset, int count);

    // Records of a kind, oldest first; for paging by offset.
    Page records(qint64 accountId, const QString &kind, qint64 offset, int count);
    // Records of a kind with a seq below beforeSeq (all when none), newest first; "next" is the
    // seq to ask below for the page after.
    Page recordsBefore(qint64 accountId, const QString &kind, std::optional<qint64> beforeSeq,
                       int count);
    std::vector<Json> allRecords(qint64 accountId, const QString &kind);
    // Stores the records; an item without "id" gets kind + "-" + its seq.
    void insertRecords(qint64 accountId, const QString &kind, const Json &items);
    // Removes the account's records of a kind, or only the one with that id.
    void deleteRecords(qint64 accountId, const QString &kind,
                       const std::optional<QString> &id = std::nullopt);
    // Sets a member of the record of that kind and id; false when there is none.
    bool updateRecord(qint64 accountId, const QString &kind, const QString &id, const char *key,
                      const Json &value);

private:
    Page recordPage(QSqlQuery &query, int count, bool bySeq);

    Database &m_db;
};

} // namespace zhixiu::devserver
