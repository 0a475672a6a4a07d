#include "admin/admin_policy_page.h"

#include "admin/admin_page.h"
#include "admin/admin_widgets.h"
#include "service/admin_api.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/json_fields.h"
#include "session/session.h"
#include "ui/answer_dialog.h"
#include "ui/buttons.h"
#include "ui/card.h"
#include "ui/form_fields.h"
#include "ui/icons.h"
#include "ui/labels.h"
#include "ui/list_row.h"
#include "ui/notice.h"
#include "ui/switch_row.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace zhixiu {

using json = nlohmann::ordered_json;
using json_fields::isTrue;
using json_fields::member;

namespace {

constexpr int kMaxWidth = 760;
constexpr qint64 kMaxLimit = 100000;

const QString kBindingInherit = QStringLiteral("inherit");
const QString kBindingRequired = QStringLiteral("required");
const QString kBindingOpen = QStringLiteral("open");

QWidget *titledCard(const QString &title, QWidget *parent, QVBoxLayout **content)
{
    auto *card = new ui::OutlinedCard(16, parent);
    card->contentLayout()->setSpacing(0);
    card->contentLayout()->addWidget(ui::plainLabel(title, card, ui::TextRole::TitleMedium));
    card->contentLayout()->addSpacing(12);
    *content = card->contentLayout();
    return card;
}

} // namespace

std::optional<QString> dailyLimitError(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    const QString trimmed = text.trimmed();
    if (!digits.match(trimmed).hasMatch() || trimmed.toLongLong() > kMaxLimit)
        return QStringLiteral("请输入 0～100000 的整数");
    return std::nullopt;
}

AdminPolicyPage::AdminPolicyPage(Session &session, std::optional<json> account, QWidget *parent)
    : ui::Page(account ? admin_api::text(*account, "username") + QStringLiteral(" · 使用权限")
                       : QStringLiteral("运营设置"),
               parent)
    , m_session(&session)
    , m_account(std::move(account))
    , m_stack(new QStackedWidget(this))
    , m_errorCard(new ui::FilledCard(16))
    , m_errorText(ui::plainLabel(QString(), m_errorCard))
    , m_reload(ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("重新加载"), m_errorCard))
    , m_policyParts(new QWidget)
    , m_limit(new ui::TextField(QStringLiteral("policy-limit"), QStringLiteral("每日用户消息数")))
    , m_updated(ui::plainLabel(QString(), nullptr, ui::TextRole::BodySmall))
    , m_bar(new QWidget(this))
    , m_save(ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("保存设置"), m_bar))
{
    setObjectName(QStringLiteral("admin-policy-page"));
    auto *waitingHolder = new QWidget(m_stack);
    auto *waitingLayout = new QVBoxLayout(waitingHolder);
    auto *waiting = new QProgressBar(waitingHolder);
    waiting->setObjectName(QStringLiteral("policy-waiting"));
    waiting->setRange(0, 0);
    waiting->setMaximumWidth(160);
    waitingLayout->addWidget(waiting, 0, Qt::AlignCenter);
    m_stack->addWidget(waitingHolder);

    const admin::CentredColumn form = admin::centredColumn(kMaxWidth, 24, m_stack);
    form.scroll->setObjectName(QStringLiteral("policy-form"));
    QVBoxLayout *column = form.column;
    column->addWidget(ui::plainLabel(individual() ? QStringLiteral("这个账号的使用方式")
                                                  : QStringLiteral("让运营设置由你掌握"),
                                     nullptr, ui::TextRole::HeadlineSmall));
    column->addSpacing(8);
    column->addWidget(ui::plainLabel(individual()
                                         ? QStringLiteral("未单独设置的项目跟随全站规则。")
                                         : QStringLiteral("保存后立即生效。账号与聊天记录会保留。"),
                                     nullptr));
    column->addSpacing(24);

    m_errorText->setObjectName(QStringLiteral("policy-error"));
    admin::paintAsError(m_errorText);
    static_cast<ui::FilledCard *>(m_errorCard)->contentLayout()->addWidget(m_errorText);
    m_reload->setObjectName(QStringLiteral("policy-reload"));
    static_cast<ui::FilledCard *>(m_errorCard)
        ->contentLayout()
        ->addWidget(m_reload, 0, Qt::AlignLeft);
    column->addWidget(m_errorCard);
    column->addSpacing(8);

    auto *parts = new QVBoxLayout(m_policyParts);
    parts->setContentsMargins(0, 0, 0, 0);
    parts->setSpacing(0);
    column->addWidget(m_policyParts);

    if (!individual()) {
        auto *card = new ui::OutlinedCard(0, m_policyParts);
        m_registration = new ui::SwitchRow(QStringLiteral("公开注册"), QString(), card);
        m_registration->setObjectName(QStringLiteral("policy-registration"));
        m_registration->toggle()->setObjectName(QStringLiteral("policy-registration-switch"));
        card->contentLayout()->addWidget(m_registration);
        m_registrationNote = ui::plainLabel(QString(), card);
        m_registrationNote->setObjectName(QStringLiteral("policy-registration-note"));
        m_registrationNote->setContentsMargins(16, 0, 16, 8);
        m_registrationNote->setForegroundRole(QPalette::PlaceholderText);
        card->contentLayout()->addWidget(m_registrationNote);
        m_mail = new ui::ListRow(QStringLiteral("验证邮件"), QString(),
                                 {ui::Icon::Mail, false, false}, card);
        m_mail->setObjectName(QStringLiteral("policy-mail"));
        card->contentLayout()->addWidget(m_mail);
        parts->addWidget(card);
        connect(m_registration->toggle(), &QAbstractButton::clicked, this,
                [this](bool on) { edit([this, on] { m_registrationEnabled = on; }); });
        parts->addSpacing(16);
    }

    QVBoxLayout *bindingContent = nullptr;
    parts->addWidget(titledCard(QStringLiteral("校园绑定"), m_policyParts, &bindingContent));
    if (individual()) {
        m_bindingChoice
            = new ui::DropDownField(QStringLiteral("policy-binding"), QStringLiteral("聊天准入"),
                                    {{kBindingInherit, QStringLiteral("跟随全站")},
                                     {kBindingRequired, QStringLiteral("需要校园绑定")},
                                     {kBindingOpen, QStringLiteral("无需校园绑定")}});
        bindingContent->addWidget(m_bindingChoice);
        connect(m_bindingChoice, &ui::DropDownField::chosen, this, [this](const QString &value) {
            edit([this, value] {
                m_campusBindingRequired = value == kBindingInherit
                    ? std::nullopt
                    : std::optional<bool>(value == kBindingRequired);
            });
        });
    } else {
        m_binding
            = new ui::SwitchRow(QStringLiteral("聊天前需要连接校园功能"),
                                QStringLiteral("关闭后现有账号可以直接聊天；校园查询仍需用户单"
                                               "独授权。"));
        m_binding->setObjectName(QStringLiteral("policy-binding"));
        m_binding->toggle()->setObjectName(QStringLiteral("policy-binding-switch"));
        bindingContent->addWidget(m_binding);
        connect(m_binding->toggle(), &QAbstractButton::clicked, this,
                [this](bool on) { edit([this, on] { m_campusBindingRequired = on; }); });
    }
    parts->addSpacing(16);

    QVBoxLayout *quotaContent = nullptr;
    parts->addWidget(titledCard(QStringLiteral("消息用量"), m_policyParts, &quotaContent));
    if (individual()) {
        m_individual = new ui::SwitchRow(QStringLiteral("为这个账号单独设置额度"));
        m_individual->setObjectName(QStringLiteral("policy-individual"));
        m_individual->toggle()->setObjectName(QStringLiteral("policy-individual-switch"));
        quotaContent->addWidget(m_individual);
        connect(m_individual->toggle(), &QAbstractButton::clicked, this,
                [this](bool on) { edit([this, on] { m_individualLimit = on; }); });
    }
    m_limit->setHelper(QStringLiteral("0 表示不限量；北京时间每天零点恢复"));
    m_limit->editor()->setInputMethodHints(Qt::ImhDigitsOnly);
    m_limit->setValidator([](const QString &text) { return dailyLimitError(text); });
    quotaContent->addWidget(m_limit);
    connect(m_limit, &ui::TextField::edited, this, [this] { edit([] {}); });
    quotaContent->addSpacing(16);
    quotaContent->addWidget(ui::plainLabel(
        QStringLiteral(
            "文字、图片和附件消息都计入；芷岫的回复不计入。调整额度不会清空今天的已用数量。"),
        nullptr));
    parts->addSpacing(16);

    if (individual()) {
        m_effective = new ui::ListRow(QStringLiteral("当前生效规则"), QString(),
                                      {std::nullopt, false, false}, m_policyParts);
        m_effective->setObjectName(QStringLiteral("policy-effective"));
        parts->addWidget(m_effective);
    } else {
        auto *plan = new ui::ListRow(QStringLiteral("套餐"),
                                     QStringLiteral("当前默认免费版，暂不收费。初级与进阶待定。"),
                                     {ui::Icon::Inventory, false, false}, m_policyParts);
        plan->setObjectName(QStringLiteral("policy-plan"));
        parts->addWidget(plan);
    }
    m_updated->setObjectName(QStringLiteral("policy-updated"));
    m_updated->setContentsMargins(0, 16, 0, 16);
    parts->addWidget(m_updated);
    column->addStretch(1);
    m_stack->addWidget(form.scroll);
    body()->addWidget(m_stack, 1);

    auto *barLayout = new QHBoxLayout(m_bar);
    barLayout->setContentsMargins(16, 16, 16, 16);
    barLayout->addStretch(1);
    if (individual()) {
        m_inheritAll
            = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("全部跟随全站"), m_bar);
        m_inheritAll->setObjectName(QStringLiteral("policy-inherit-all"));
        barLayout->addWidget(m_inheritAll);
        barLayout->addSpacing(16);
        connect(m_inheritAll, &QPushButton::clicked, this, [this] {
            edit([this] {
                m_campusBindingRequired.reset();
                m_individualLimit = false;
            });
        });
    }
    m_save->setObjectName(QStringLiteral("policy-save"));
    barLayout->addWidget(m_save);
    body()->addWidget(m_bar);

    connect(m_reload, &QPushButton::clicked, this, [this] { runDetached(load()); });
    connect(m_save, &QPushButton::clicked, this, [this] { runDetached(save()); });
    setPopGuard([this] { return confirmLeave(); });

    refresh();
    runDetached(load());
}

QString AdminPolicyPage::endpoint() const
{
    return admin_api::policyPath(m_account ? admin_api::userBase(*m_account) : QString());
}

void AdminPolicyPage::apply(const json &policy)
{
    m_policy = policy.is_object() ? policy : json::object();
    const json stored = admin_api::object(*m_policy, "settings");
    m_registrationEnabled = isTrue(stored, "registration_enabled");
    const json *binding = member(stored, "campus_binding_required");
    m_campusBindingRequired = binding && binding->is_boolean()
        ? std::optional<bool>(binding->get<bool>())
        : std::nullopt;
    const json *limit = member(stored, "daily_message_limit");
    m_individualLimit = limit && !limit->is_null();
    m_limit->setText(m_individualLimit ? admin_api::text(*limit) : QStringLiteral("0"));
    m_unsaved = false;
}

void AdminPolicyPage::edit(const std::function<void()> &change)
{
    if (m_loading) {
        // The controls show the held state again.
        refresh();
        return;
    }
    change();
    m_unsaved = true;
    refresh();
}

void AdminPolicyPage::setLoading(bool loading)
{
    m_loading = loading;
    refresh();
}

void AdminPolicyPage::refresh()
{
    m_stack->setCurrentIndex(!m_policy && (m_loading || !m_error) ? 0 : 1);
    m_errorCard->setVisible(m_error.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    m_reload->setEnabled(!m_loading);
    m_policyParts->setVisible(m_policy.has_value());
    m_bar->setVisible(m_policy.has_value());
    const json policy = m_policy.value_or(json::object());

    if (m_registration) {
        m_registration->toggle()->setChecked(m_registrationEnabled);
        m_registration->toggle()->setEnabled(!m_loading);
        m_registrationNote->setText(
            m_registrationEnabled
                ? QStringLiteral("用户可以用邮箱注册；已发出的验证链接可以激活账号。")
                : QStringLiteral("仅管理员创建账号；注册、重发邮件与邮件激活暂停。"));
        m_mail->subtitleLabel()->setText(
            isTrue(policy, "email_ready") ? QStringLiteral("邮件服务已配置")
                                          : QStringLiteral("邮件服务尚未配置，公开注册不能使用"));
        m_mail->subtitleLabel()->setVisible(true);
    }
    if (m_binding) {
        m_binding->toggle()->setChecked(m_campusBindingRequired.value_or(false));
        m_binding->toggle()->setEnabled(!m_loading);
    }
    if (m_bindingChoice) {
        m_bindingChoice->setValue(!m_campusBindingRequired       ? kBindingInherit
                                      : *m_campusBindingRequired ? kBindingRequired
                                                                 : kBindingOpen);
        m_bindingChoice->setEnabled(!m_loading);
    }
    if (m_individual) {
        m_individual->toggle()->setChecked(m_individualLimit);
        m_individual->toggle()->setEnabled(!m_loading);
    }
    m_limit->setEnabled(!m_loading && (!individual() || m_individualLimit));
    if (m_effective) {
        const json effective = admin_api::object(policy, "effective");
        const json *limit = member(effective, "daily_message_limit");
        const bool unlimited = limit && limit->is_number() && limit->get<double>() == 0;
        m_effective->subtitleLabel()->setText(
            (isTrue(effective, "campus_binding_required") ? QStringLiteral("需要校园绑定")
                                                          : QStringLiteral("无需校园绑定"))
            + QStringLiteral(" · ")
            + (unlimited
                   ? QStringLiteral("消息不限量")
                   : QStringLiteral("每天 ") + admin_api::text(effective, "daily_message_limit")
                       + QStringLiteral(" 条消息")));
        m_effective->subtitleLabel()->setVisible(true);
    }
    const json *updatedAt = member(policy, "updated_at");
    const bool saved = updatedAt && updatedAt->is_number();
    m_updated->setVisible(saved);
    if (saved)
        m_updated->setText(QStringLiteral("最近保存：") + adminTime(*updatedAt)
                           + QStringLiteral(" · ") + admin_api::text(policy, "updated_by"));
    if (m_inheritAll)
        m_inheritAll->setEnabled(!m_loading);
    m_save->setEnabled(!m_loading && m_unsaved);
    m_save->setText(m_loading ? QStringLiteral("保存中") : QStringLiteral("保存设置"));
    m_save->setIcon(m_loading ? QIcon()
                              : ui::icon(ui::Icon::Check, ui::currentTheme().colors.onPrimary));
}

json AdminPolicyPage::settings() const
{
    json settings = json::object();
    if (!individual())
        settings["registration_enabled"] = m_registrationEnabled;
    settings["campus_binding_required"]
        = m_campusBindingRequired ? json(*m_campusBindingRequired) : json();
    if (!individual() || m_individualLimit)
        settings["daily_message_limit"] = m_limit->text().trimmed().toLongLong();
    else
        settings["daily_message_limit"] = nullptr;
    return settings;
}

QCoro::Task<void> AdminPolicyPage::load()
{
    if (!m_session)
        co_return;
    QPointer<AdminPolicyPage> self(this);
    m_error.reset();
    setLoading(true);
    try {
        const QString path = endpoint();
        QCoro::Task<json> reading = admin_api::read(m_session->client(), path);
        const json policy = co_await reading;
        if (self && !isClosed())
            apply(policy);
    } catch (const std::exception &error) {
        if (self)
            m_error = failureText(error);
    }
    if (self)
        setLoading(false);
}

QCoro::Task<bool> AdminPolicyPage::confirmLeave()
{
    if (!m_unsaved)
        co_return true;
    if (m_loading || m_asking)
        co_return false;
    QPointer<AdminPolicyPage> self(this);
    m_asking = true;
    const ui::UnsavedChoice choice
        = co_await ui::askAboutUnsavedEdits(this, QStringLiteral("你还有未保存的权限设置。"));
    if (!self || isClosed())
        co_return false;
    m_asking = false;
    if (choice == ui::UnsavedChoice::Save)
        co_return co_await save();
    co_return choice == ui::UnsavedChoice::Discard;
}

QCoro::Task<bool> AdminPolicyPage::save()
{
    const bool checked = individual() && !m_individualLimit;
    if (!checked && !m_limit->validate())
        co_return false;
    if (!m_session || m_loading || !m_policy)
        co_return false;
    QPointer<AdminPolicyPage> self(this);
    m_error.reset();
    setLoading(true);
    try {
        const json *version = member(*m_policy, "version");
        json body {{"version", version ? *version : json()}, {"settings", settings()}};
        const QString path = endpoint();
        QCoro::Task<json> saving = admin_api::write(m_session->client(), path, std::move(body));
        const json policy = co_await saving;
        if (!self || isClosed())
            co_return false;
        apply(policy);
        ui::showNotice(this, QStringLiteral("已保存，立即生效"));
    } catch (const std::exception &error) {
        if (!self)
            co_return false;
        m_error = failureText(error);
    }
    setLoading(false);
    co_return !m_unsaved;
}

} // namespace zhixiu
