#include "admin/admin_page.h"

#include "admin/admin_policy_page.h"
#include "admin/admin_user_page.h"
#include "admin/admin_widgets.h"
#include "platform/awaiting.h"
#include "service/admin_api.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/json_fields.h"
#include "session/session.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/card.h"
#include "ui/code_points.h"
#include "ui/form_fields.h"
#include "ui/icons.h"
#include "ui/labels.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/shown_name.h"
#include "ui/theme.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

constexpr int kMaxWidth = 1000;
constexpr int kMaxUsername = 64;
constexpr int kMaxPassword = 128;

// What a failure says, as the console shows it.
QString failureOf(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

std::optional<qint64> integerOf(const json &object, const char *key)
{
    const json *value = json_fields::member(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    return value->get<qint64>();
}

} // namespace

QString adminTime(const json &value)
{
    if (value.is_null())
        return QStringLiteral("暂无");
    if (value.is_number()) {
        const double seconds = value.get<double>();
        // Beyond about 2.9e5 years either way the milliseconds no longer fit; such a value is
        // shown as it came.
        if (std::isfinite(seconds) && std::abs(seconds) < 9.0e12) {
            const QDateTime at
                = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)));
            const int year = at.date().year();
            if (at.isValid() && year >= 1 && year <= 9999)
                return at.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        }
        return admin_api::text(value);
    }
    return admin_api::text(value);
}

QCoro::Task<std::optional<json>> accountCredentials(QWidget *context, bool create,
                                                    CredentialsForm start)
{
    QPointer<QDialog> dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("credentials-dialog"));
    const QString title = create ? QStringLiteral("创建账号") : QStringLiteral("重置密码");
    dialog->setWindowTitle(title);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    column->addWidget(ui::plainLabel(title, dialog, ui::TextRole::HeadlineSmall));
    if (!start.account.isEmpty()) {
        auto *whose = ui::plainLabel(QStringLiteral("账号：") + start.account, dialog);
        whose->setObjectName(QStringLiteral("credentials-account"));
        column->addWidget(whose);
    }
    if (start.refusal) {
        auto *refusal = ui::plainLabel(*start.refusal, dialog);
        refusal->setObjectName(QStringLiteral("credentials-refusal"));
        admin::paintAsError(refusal);
        column->addWidget(refusal);
    }
    auto *form = new QWidget(dialog);
    form->setFixedWidth(400);
    auto *fields = new QVBoxLayout(form);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(8);
    column->addWidget(form);

    QPointer<ui::TextField> username;
    if (create) {
        username = new ui::TextField(QStringLiteral("credentials-username"),
                                     QStringLiteral("登录用户名"), form);
        // The field's own limit counts UTF-16 units: room for the longest name in code points.
        username->editor()->setMaxLength(2 * kMaxUsername);
        username->setValidator([](const QString &text) -> std::optional<QString> {
            const qsizetype length = codePointCount(text.trimmed());
            if (length < 2)
                return QStringLiteral("至少 2 个字符");
            if (length > kMaxUsername)
                return QStringLiteral("最多 %1 个字符").arg(kMaxUsername);
            return std::nullopt;
        });
        username->editor()->setText(admin_api::text(start.typed, "username"));
        fields->addWidget(username);
    }
    auto *password
        = new ui::TextField(QStringLiteral("credentials-password"), QStringLiteral("新密码"), form);
    password->editor()->setMaxLength(2 * kMaxPassword);
    password->editor()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData
                                            | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    password->setSecret(QStringLiteral("显示密码"), QStringLiteral("隐藏密码"));
    password->setValidator([](const QString &text) -> std::optional<QString> {
        const qsizetype length = codePointCount(text);
        if (length < 10)
            return QStringLiteral("至少 10 个字符");
        if (length > kMaxPassword)
            return QStringLiteral("最多 %1 个字符").arg(kMaxPassword);
        return std::nullopt;
    });
    password->editor()->setText(admin_api::text(start.typed, "password"));
    fields->addWidget(password);
    if (!create)
        fields->addWidget(
            ui::plainLabel(QStringLiteral("保存后，该用户所有设备需要重新登录。"), form));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), dialog);
    cancel->setObjectName(QStringLiteral("credentials-cancel"));
    cancel->setAutoDefault(false);
    auto *confirm = ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("确认"), dialog);
    confirm->setObjectName(QStringLiteral("credentials-confirm"));
    confirm->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog,
                     [dialog = dialog.data(), username, password] {
                         // Every field shows its own message, so all validators run.
                         bool valid = password->validate();
                         if (username)
                             valid = username->validate() && valid;
                         if (valid)
                             dialog->accept();
                     });
    (username ? username.data() : password)->editor()->setFocus();

    dialog->open();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    const bool finished = co_await closing;
    std::optional<json> result;
    if (finished && dialog && dialog->result() == QDialog::Accepted) {
        json credentials = json::object();
        if (username)
            credentials["username"] = username->text().trimmed().toStdString();
        credentials["password"] = password->text().toStdString();
        result = std::move(credentials);
    }
    // The closing animation has this long before the fields go.
    co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    if (dialog)
        dialog->deleteLater();
    co_return result;
}

AdminPage::AdminPage(Session &session, QWidget *parent)
    : ui::Page(QStringLiteral("管理员页面"), parent)
    , m_session(&session)
    , m_policyButton(ui::makeIconButton(ui::Icon::Tune, QStringLiteral("运营设置"), this))
    , m_refresh(ui::makeIconButton(ui::Icon::Refresh, QStringLiteral("刷新用户"), this))
    , m_search(
          new ui::TextField(QStringLiteral("admin-search"), QStringLiteral("搜索登录用户名"), this))
    , m_searchButton(ui::makeIconButton(ui::Icon::Search, QStringLiteral("搜索"), this))
    , m_totalLabel(ui::plainLabel(QString(), this))
    , m_progress(new QProgressBar(this))
    , m_error(ui::plainLabel(QString(), this))
    , m_rows(new QWidget)
    , m_rowsLayout(new QVBoxLayout(m_rows))
    , m_create(ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("创建账号"), this))
{
    setObjectName(QStringLiteral("admin-page"));
    m_policyButton->setObjectName(QStringLiteral("admin-policy"));
    m_refresh->setObjectName(QStringLiteral("admin-refresh"));
    appBar()->addTrailing(m_policyButton);
    appBar()->addTrailing(m_refresh);

    auto *top = new QWidget;
    auto *column = new QVBoxLayout(top);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *policyCard = new ui::FilledCard(0, top);
    auto *policyRow = new ui::ListRow(QStringLiteral("运营设置"),
                                      QStringLiteral("注册方式、校园绑定与每日额度"),
                                      {ui::Icon::Tune, true, true}, policyCard);
    policyRow->setObjectName(QStringLiteral("admin-policy-card"));
    policyCard->contentLayout()->addWidget(policyRow);
    auto *policyHolder = new QVBoxLayout;
    policyHolder->setContentsMargins(16, 16, 16, 0);
    policyHolder->addWidget(policyCard);
    column->addLayout(policyHolder);

    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(16, 16, 16, 16);
    searchRow->addWidget(m_search, 1);
    m_searchButton->setObjectName(QStringLiteral("admin-search-button"));
    searchRow->addWidget(m_searchButton, 0, Qt::AlignTop);
    column->addLayout(searchRow);
    m_totalLabel->setObjectName(QStringLiteral("admin-total"));
    m_totalLabel->setContentsMargins(16, 0, 16, 8);
    column->addWidget(m_totalLabel);
    m_progress->setObjectName(QStringLiteral("admin-loading"));
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    column->addWidget(m_progress);
    m_error->setObjectName(QStringLiteral("admin-error"));
    m_error->setContentsMargins(16, 16, 16, 16);
    admin::paintAsError(m_error);
    column->addWidget(m_error);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("admin-users"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_rowsLayout->setContentsMargins(0, 0, 0, 96);
    m_rowsLayout->setSpacing(0);
    scroll->setWidget(m_rows);
    column->addWidget(scroll, 1);
    body()->addWidget(admin::centred(top, kMaxWidth), 1);

    m_create->setObjectName(QStringLiteral("admin-create"));
    m_create->setIcon(ui::icon(ui::Icon::PersonAdd, ui::currentTheme().colors.onPrimary));
    m_create->setMinimumHeight(56);
    m_create->raise();

    const auto fresh = [this] {
        const bool more = false;
        runDetached(load(more));
    };
    connect(m_refresh, &QToolButton::clicked, this, fresh);
    connect(m_searchButton, &QToolButton::clicked, this, fresh);
    connect(m_search->editor(), &QLineEdit::returnPressed, this, fresh);
    connect(m_create, &QPushButton::clicked, this, [this] { runDetached(create()); });
    connect(policyRow, &ui::ListRow::clicked, this, [this] { runDetached(openPolicy()); });
    connect(m_policyButton, &QToolButton::clicked, this, [this] { runDetached(openPolicy()); });

    showError(std::nullopt);
    setLoading(false);
    rebuild();
    fresh();
}

void AdminPage::resizeEvent(QResizeEvent *event)
{
    ui::Page::resizeEvent(event);
    const QSize hint = m_create->sizeHint().expandedTo(QSize(0, 56));
    m_create->setGeometry(width() - hint.width() - 16, height() - hint.height() - 16, hint.width(),
                          hint.height());
    m_create->raise();
}

void AdminPage::setLoading(bool loading)
{
    m_loading = loading;
    m_progress->setVisible(loading);
    for (QWidget *control :
         std::initializer_list<QWidget *> {m_search, m_searchButton, m_refresh, m_create})
        control->setEnabled(!loading);
    if (auto *more = m_rows->findChild<QPushButton *>(QStringLiteral("admin-more")))
        more->setEnabled(!loading);
    if (auto *empty = m_rows->findChild<QLabel *>(QStringLiteral("admin-empty")))
        empty->setVisible(!loading && m_users.empty());
}

void AdminPage::showError(const std::optional<QString> &text)
{
    m_error->setText(text.value_or(QString()));
    m_error->setVisible(text.has_value());
}

QCoro::Task<void> AdminPage::load(bool more)
{
    if (m_loading || !m_session)
        co_return;
    QPointer<AdminPage> self(this);
    if (!more)
        m_query = m_search->text().trimmed();
    // Disabled while the list loads, the field would lose the focus for good.
    const bool searching = m_search->editor()->hasFocus();
    setLoading(true);
    showError(std::nullopt);
    const qint64 offset = more ? m_nextOffset.value_or(0) : 0;
    try {
        QCoro::Task<json> listing = admin_api::listUsers(m_session->client(), m_query, offset);
        const json answer = co_await listing;
        if (!self || isClosed())
            co_return;
        json users = more ? m_users : json::array();
        for (const json &user : admin_api::list(answer, "users"))
            users.push_back(user);
        m_users = std::move(users);
        m_nextOffset = integerOf(answer, "next_offset");
        m_total = integerOf(answer, "total").value_or(0);
        rebuild();
    } catch (const std::exception &error) {
        if (self)
            showError(failureOf(error));
    }
    if (!self)
        co_return;
    setLoading(false);
    if (searching)
        m_search->editor()->setFocus();
}

QCoro::Task<void> AdminPage::create()
{
    QPointer<AdminPage> self(this);
    const bool creating = true;
    CredentialsForm form;
    // A refused creation asks again over what was typed, until it succeeds or is cancelled.
    for (bool created = false; !created;) {
        QCoro::Task<std::optional<json>> asking = accountCredentials(this, creating, form);
        const std::optional<json> credentials = co_await asking;
        if (!credentials || !self || isClosed() || !m_session || m_loading)
            co_return;
        setLoading(true);
        try {
            QCoro::Task<void> creation = admin_api::createUser(m_session->client(), *credentials);
            co_await creation;
            created = true;
        } catch (const std::exception &error) {
            if (!self)
                co_return;
            showError(failureOf(error));
            setLoading(false);
            form.refusal = failureText(error);
            form.typed = *credentials;
        }
    }
    if (!self)
        co_return;
    setLoading(false);
    if (!isClosed()) {
        const bool more = false;
        co_await load(more);
    }
}

QCoro::Task<void> AdminPage::openUser(json summary)
{
    if (!m_session || !navigator())
        co_return;
    QPointer<AdminPage> self(this);
    auto *page = new AdminUserPage(*m_session, std::move(summary));
    QCoro::Task<std::optional<QVariant>> shown = navigator()->push(page);
    co_await shown;
    if (self && !isClosed()) {
        const bool more = false;
        co_await load(more);
    }
}

QCoro::Task<void> AdminPage::openPolicy()
{
    if (!m_session || !navigator())
        co_return;
    const std::optional<json> wholeService;
    auto *page = new AdminPolicyPage(*m_session, wholeService);
    QCoro::Task<std::optional<QVariant>> shown = navigator()->push(page);
    co_await shown;
}

void AdminPage::rebuild()
{
    m_totalLabel->setText(QStringLiteral("共 ") + QString::number(m_total)
                          + QStringLiteral(" 个账号"));
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        if (QWidget *gone = item->widget()) {
            // Out of the tree at once; deleted later, as its own click may have led here.
            gone->hide();
            gone->setParent(nullptr);
            gone->deleteLater();
        }
        delete item;
    }
    for (const json &user : m_users) {
        const bool admin = json_fields::isTrue(user, "admin");
        QString title = shownName(admin_api::text(user, "username"));
        if (json_fields::isTrue(user, "disabled"))
            title += QStringLiteral(" · 登录已停用");
        const json *count = json_fields::member(user, "message_count");
        const json *lastActive = json_fields::member(user, "last_active");
        const QString subtitle = (count ? admin_api::text(*count) : QStringLiteral("暂无"))
            + QStringLiteral(" 条消息 · 最近交流 ") + adminTime(lastActive ? *lastActive : json());
        auto *card = new ui::OutlinedCard(0, m_rows);
        auto *row = new ui::ListRow(
            title, subtitle, {admin ? ui::Icon::AdminPanel : ui::Icon::Person, true, true}, card);
        row->setObjectName(QStringLiteral("admin-user-row"));
        card->contentLayout()->addWidget(row);
        connect(row, &ui::ListRow::clicked, this, [this, user] { runDetached(openUser(user)); });
        auto *holder = new QWidget(m_rows);
        auto *margins = new QVBoxLayout(holder);
        margins->setContentsMargins(16, 4, 16, 4);
        margins->addWidget(card);
        m_rowsLayout->addWidget(holder);
    }
    if (m_nextOffset) {
        auto *more
            = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("加载更多用户"), m_rows);
        more->setObjectName(QStringLiteral("admin-more"));
        more->setEnabled(!m_loading);
        connect(more, &QPushButton::clicked, this, [this] {
            const bool next = true;
            runDetached(load(next));
        });
        m_rowsLayout->addWidget(more, 0, Qt::AlignHCenter);
    } else {
        auto *empty = ui::plainLabel(QStringLiteral("没有符合条件的用户"), m_rows);
        empty->setObjectName(QStringLiteral("admin-empty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(16, 16, 16, 16);
        empty->setVisible(m_users.empty() && !m_loading);
        m_rowsLayout->addWidget(empty);
    }
    m_rowsLayout->addStretch(1);
}

} // namespace zhixiu
