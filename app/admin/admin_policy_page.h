#pragma once

#include "ui/page.h"

#include <QCoroTask>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace zhixiu {

class Session;

namespace ui {
class DropDownField;
class FilledCard;
class ListRow;
class SwitchRow;
class TextField;
} // namespace ui

// Whether a daily limit may be saved: ASCII digits only (blanks around are ignored), 0 to
// 100000; the error text otherwise.
std::optional<QString> dailyLimitError(const QString &text);

// The usage policy of the whole service (no account) or of one account ({"id","username"}):
// public registration (whole service only), the campus binding rule and the daily message
// limit. An account's unset rules follow the whole service.
class AdminPolicyPage : public ui::Page
{
    Q_OBJECT

public:
    AdminPolicyPage(Session &session, std::optional<nlohmann::ordered_json> account,
                    QWidget *parent = nullptr);

    bool individual() const { return m_account.has_value(); }
    QString endpoint() const;
    bool loading() const { return m_loading; }
    bool unsaved() const { return m_unsaved; }

    QCoro::Task<void> load();
    // True when the service took the policy.
    QCoro::Task<bool> save();

private:
    // The unsaved-changes guard: true when the page may go.
    QCoro::Task<bool> confirmLeave();
    void apply(const nlohmann::ordered_json &policy);
    void edit(const std::function<void()> &change);
    void setLoading(bool loading);
    void refresh();
    nlohmann::ordered_json settings() const;

    QPointer<Session> m_session;
    std::optional<nlohmann::ordered_json> m_account;
    std::optional<nlohmann::ordered_json> m_policy;
    bool m_loading = false;
    bool m_unsaved = false;
    bool m_asking = false;
    bool m_registrationEnabled = false;
    std::optional<bool> m_campusBindingRequired;
    bool m_individualLimit = false;
    std::optional<QString> m_error;

    QStackedWidget *m_stack;
    QWidget *m_errorCard;
    QLabel *m_errorText;
    QPushButton *m_reload;
    QWidget *m_policyParts;
    ui::SwitchRow *m_registration = nullptr;
    QLabel *m_registrationNote = nullptr;
    ui::ListRow *m_mail = nullptr;
    ui::SwitchRow *m_binding = nullptr;
    ui::DropDownField *m_bindingChoice = nullptr;
    ui::SwitchRow *m_individual = nullptr;
    ui::TextField *m_limit;
    ui::ListRow *m_effective = nullptr;
    QLabel *m_updated;
    QWidget *m_bar;
    QPushButton *m_inheritAll = nullptr;
    QPushButton *m_save;
};

} // namespace zhixiu
