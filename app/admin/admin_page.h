#pragma once

#include "ui/page.h"

#include <QCoroTask>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace zhixiu {

class Session;

namespace ui {
class TextField;
}

// The text shown for a time sent as seconds since the epoch: local "yyyy-MM-dd HH:mm"; null
// (or nothing) gives "暂无"; any other value its text form. A number whose time falls outside
// the years 1 to 9999 is shown as the number.
QString adminTime(const nlohmann::ordered_json &value);

// What the credentials dialog starts with.
struct CredentialsForm
{
    // For a reset: the account whose password it sets, by name and id.
    QString account;
    // After the service refused a creation: why, shown in the dialog...
    std::optional<QString> refusal;
    // ... over what was typed ({"username", "password"}).
    nlohmann::ordered_json typed;
};

// Asks for the credentials of a new account (create) or a new password (reset) in a dialog
// over context; {"username" (create only), "password"}, or none when cancelled. The limits
// count code points.
QCoro::Task<std::optional<nlohmann::ordered_json>> accountCredentials(QWidget *context, bool create,
                                                                      CredentialsForm form = {});

// The administrators' console: the service's accounts, searched and paged, the way to create
// one, and the entry to the whole-service policy.
class AdminPage : public ui::Page
{
    Q_OBJECT

public:
    explicit AdminPage(Session &session, QWidget *parent = nullptr);

    // A fresh first page for the search field's text, or (more) the next page of the last
    // fresh query.
    QCoro::Task<void> load(bool more);
    QCoro::Task<void> create();
    bool loading() const { return m_loading; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<void> openUser(nlohmann::ordered_json summary);
    QCoro::Task<void> openPolicy();
    void setLoading(bool loading);
    void showError(const std::optional<QString> &text);
    void rebuild();

    QPointer<Session> m_session;
    nlohmann::ordered_json m_users = nlohmann::ordered_json::array();
    qint64 m_total = 0;
    std::optional<qint64> m_nextOffset;
    bool m_loading = false;
    QString m_query;

    QToolButton *m_policyButton;
    QToolButton *m_refresh;
    ui::TextField *m_search;
    QToolButton *m_searchButton;
    QLabel *m_totalLabel;
    QProgressBar *m_progress;
    QLabel *m_error;
    QWidget *m_rows;
    QVBoxLayout *m_rowsLayout;
    QPushButton *m_create;
};

} // namespace zhixiu
