#pragma once

#include "ui/page.h"

#include <QCoroTask>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace zhixiu {

class Session;

// One account as an administrator sees it, in seven tabs (profile and account, conversation,
// memory, campus data, files, tasks, usage), with its actions, the task switches, downloads,
// the document viewer and the preferences editor. Shows what the last load returned and
// nothing else; every action reloads.
class AdminUserPage : public ui::Page
{
    Q_OBJECT

public:
    static constexpr int kTabCount = 7;

    // summary: the account as the console listed it, at least "id" and "username".
    AdminUserPage(Session &session, nlohmann::ordered_json summary, QWidget *parent = nullptr);

    QCoro::Task<void> load(bool more);
    QCoro::Task<void> action(QString name);
    QCoro::Task<void> editSettings();
    QCoro::Task<void> download(nlohmann::ordered_json file);
    bool loading() const { return m_loading; }
    int tab() const { return m_tab; }
    void chooseTab(int index);

    // "/api/admin/users/" + the summary's "id".
    QString base() const;
    // The detail's "account" when it has one, else the summary.
    nlohmann::ordered_json account() const;

private:
    QCoro::Task<void> switchTask(nlohmann::ordered_json task, bool enabled);
    // Posts body with the loading flag set, shows done (or the failure) and loads again.
    QCoro::Task<void> postThenReload(QString path, nlohmann::ordered_json body, QString done);
    QCoro::Task<void> openDocument(nlohmann::ordered_json document);
    QCoro::Task<void> openPolicy();
    void notice(const QString &text);
    void setLoading(bool loading);
    void rebuild();
    void content(QVBoxLayout *rows);
    void profileTab(QVBoxLayout *rows);
    void messagesTab(QVBoxLayout *rows);
    void memoryTab(QVBoxLayout *rows);
    void campusTab(QVBoxLayout *rows);
    void filesTab(QVBoxLayout *rows);
    void tasksTab(QVBoxLayout *rows);
    void usageTab(QVBoxLayout *rows);
    QWidget *dataCard(const QString &name, const QString &title, nlohmann::ordered_json value);
    QWidget *moreButton(bool more);
    QString moreQuery() const;

    QPointer<Session> m_session;
    nlohmann::ordered_json m_summary;
    int m_tab = 0;
    std::optional<nlohmann::ordered_json> m_detail;
    nlohmann::ordered_json m_tabData = nlohmann::ordered_json::object();
    bool m_loading = false;
    std::optional<QString> m_error;
    // Makes the object names of data cards unique within one build of the rows.
    int m_cards = 0;

    QToolButton *m_refresh;
    QTabBar *m_tabs;
    QProgressBar *m_progress;
    QStackedWidget *m_stack;
    QLabel *m_errorText;
    QPushButton *m_retry;
    QWidget *m_rowsHolder = nullptr;
    // The control of the rows that had the focus when a load began; the rebuilt rows give it
    // back, so that the focus never falls to the next control (the back button) on the way.
    QString m_focused;
};

} // namespace zhixiu
