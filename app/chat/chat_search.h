#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace zhixiu {

class ChatStore;

// What a search looks at in a message record, folded for matching: the user's text as written,
// a reply's text without its Markdown syntax, the quoted message's preview, a file's name and
// caption.
QString searchableText(const nlohmann::ordered_json &record);

// A search over the conversation's loaded history (which holds the device's cache), newest
// match first, following the store as messages come in. It can page older history from the
// service until it finds a match. The folded texts live in memory only and go when the query
// is cleared; the query itself goes nowhere.
class ChatSearch : public QObject
{
    Q_OBJECT

public:
    explicit ChatSearch(ChatStore *store, QObject *parent = nullptr);
    ~ChatSearch() override;

    // A new search; the newest match becomes the current one. Cancels a running search of
    // older history.
    void setQuery(const QString &query);
    QString query() const { return m_query; }
    // The query as matched; empty without one.
    QString needle() const { return m_needle; }
    // Ids of the matching messages, newest first.
    const QStringList &matches() const { return m_matches; }
    // The current match's place in matches(); -1 for none.
    int current() const { return m_current; }
    std::optional<QString> currentId() const;
    // Moves to the next older or newer match; false at the end.
    bool older();
    bool newer();
    // "第 K 条，共 N 条" or "没有找到"; empty without a query.
    QString status() const;

    // Pages older history from the service until a match older than every known one turns up
    // (it becomes the current one) or the history ends. A second call while one runs does
    // nothing; `cancel` and a new query stop it.
    QCoro::Task<void> searchOlder();
    bool busy() const { return m_busy; }
    void cancel();
    // Whether older history is left to search.
    bool moreHistory() const;

Q_SIGNALS:
    void changed();
    // The current match moved to another message (by a query, a step or a search of older
    // history).
    void currentMoved(const QString &id);

private:
    // Matches the whole history again (a new query, a history started over).
    void refresh();
    // Matches one message that came in or changed.
    void place(const QString &id);
    // Takes `matches`, keeping the current match where it still matches; with `pickFirst`
    // the newest match becomes the current one when there is none.
    void adopt(QStringList matches, const std::optional<QString> &was, bool pickFirst);
    // The record's searchable text, folded; kept until the record changes.
    const QString &folded(const QString &id, const nlohmann::ordered_json &record);
    void moveTo(int index);

    QPointer<ChatStore> m_store;
    QString m_query;
    QString m_needle;
    QStringList m_matches;
    int m_current = -1;
    QHash<QString, QString> m_folded;
    bool m_busy = false;
    int m_generation = 0;
};

} // namespace zhixiu
