#include "settings/settings_page.h"

#include "platform/device_notifications.h"
#include "service/account.h"
#include "service/app_update.h"
#include "service/beta_diagnostics.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/session.h"
#include "settings/change_password.h"
#include "settings/network_settings.h"
#include "settings/text_limit.h"
#include "ui/answer_dialog.h"
#include "ui/buttons.h"
#include "ui/divider.h"
#include "ui/log.h"
#include "ui/navigation_rail.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <memory>
#include <tuple>

namespace zhixiu {

using json = nlohmann::ordered_json;

namespace {

enum BodyState { Loading = 0, Failed = 1, Loaded = 2 };

const QList<ui::NavigationRail::Destination> &destinations()
{
    static const QList<ui::NavigationRail::Destination> list {
        {ui::Icon::ManageAccounts, QStringLiteral("账户管理")},
        {ui::Icon::Person, QStringLiteral("个人资料")},
        {ui::Icon::ChatBubble, QStringLiteral("相处偏好")},
        {ui::Icon::Lock, QStringLiteral("记忆与隐私")},
        {ui::Icon::Palette, QStringLiteral("外观")},
        {ui::Icon::Tune, QStringLiteral("网络")},
        {ui::Icon::School, QStringLiteral("统一身份认证")},
        {ui::Icon::Info, QStringLiteral("关于")},
    };
    return list;
}

// The pages whose edits the save bar saves.
bool editsRecord(int page)
{
    return page >= 1 && page <= 3;
}

constexpr int kNetworkPage = 5;
constexpr int kCampusPage = 6;

const QStringList &settingsPageTitles()
{
    static const QStringList titles = [] {
        QStringList list;
        for (const auto &destination : destinations())
            list << destination.title;
        return list;
    }();
    return titles;
}

} // namespace

SettingsPage::SettingsPage(Session &session, SettingsHandover handover, QWidget *parent)
    : ui::Page(QStringLiteral("设置"), parent)
    , m_session(&session)
    , m_handover(std::move(handover))
{
    setObjectName(QStringLiteral("settings-page"));
    initState();
    runDetached(readAppVersion());
}

QCoro::Task<void> SettingsPage::readAppVersion()
{
    QPointer<SettingsPage> self(this);
    std::optional<QString> version;
    try {
        const QString read = co_await currentAppVersion();
        if (!read.isEmpty())
            version = read;
    } catch (...) {
        qCDebug(lcUi) << "version read failed:" << currentErrorKind();
    }
    if (!self || !shown())
        co_return;
    m_appVersion = version;
    m_appVersionRead = true;
    refresh();
}

QCoro::Task<void> SettingsPage::testNotification()
{
    QPointer<SettingsPage> self(this);
    if (m_testingNotification)
        co_return;
    m_testingNotification = true;
    refresh();
    QString status;
    try {
        status = co_await platform::DeviceNotifications::test();
    } catch (...) {
        qCDebug(lcUi) << "test notification failed:" << currentErrorKind();
        status = QStringLiteral("error");
    }
    if (!self || !shown())
        co_return;
    m_testingNotification = false;
    refresh();
    QString text = QStringLiteral("测试通知发送失败，请稍后重试");
    if (status == QLatin1String("sent"))
        text = QStringLiteral("测试通知已提交，请查看横幅或下拉通知栏");
    else if (status == QLatin1String("unavailable"))
        text = QStringLiteral("此设备暂不支持通知测试");
    ui::showNotice(this, text, {QStringLiteral("通知设置"), [] {
                                    runDetached(platform::DeviceNotifications::openSettings());
                                }});
}

void SettingsPage::initState()
{
    m_form.dark = m_handover.dark;

    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("settings-tabs"));
    m_tabs->setAccessibleName(QStringLiteral("设置页面"));
    m_tabs->setExpanding(false);
    m_tabs->setUsesScrollButtons(true);
    m_tabs->setDrawBase(false);
    m_tabs->setFocusPolicy(Qt::StrongFocus);
    for (const QString &title : settingsPageTitles())
        m_tabs->addTab(title);
    connect(m_tabs, &QTabBar::tabBarClicked, this, [this](int index) {
        if (index >= 0)
            selectPage(index);
    });
    // Arrow keys move the tab bar's selection by themselves; follow them.
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index != m_pageIndex)
            selectPage(index);
    });
    body()->addWidget(m_tabs);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_rail = new ui::NavigationRail(destinations(), this);
    m_rail->setObjectName(QStringLiteral("settings-rail"));
    connect(m_rail, &ui::NavigationRail::selected, this, &SettingsPage::selectPage);
    row->addWidget(m_rail);
    m_railDivider = new ui::Divider(Qt::Vertical, 1, 1, this);
    row->addWidget(m_railDivider);
    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildBody(), 1);
    column->addWidget(buildSaveBar());
    row->addLayout(column, 1);
    body()->addLayout(row, 1);

    setPopGuard([this] { return mayPop(); });
    refresh();
    runDetached(load());
}

QWidget *SettingsPage::buildBody()
{
    m_states = new QStackedWidget(this);

    auto *loading = new QWidget(m_states);
    auto *loadingColumn = new QVBoxLayout(loading);
    auto *progress = new QProgressBar(loading);
    progress->setObjectName(QStringLiteral("settings-loading"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    progress->setAccessibleName(QStringLiteral("正在加载"));
    loadingColumn->addWidget(progress, 0, Qt::AlignCenter);
    m_states->addWidget(loading);

    auto *failed = new QWidget(m_states);
    auto *failedColumn = new QVBoxLayout(failed);
    failedColumn->addStretch(1);
    m_loadErrorText = new QLabel(failed);
    m_loadErrorText->setObjectName(QStringLiteral("settings-load-error"));
    m_loadErrorText->setTextFormat(Qt::PlainText);
    m_loadErrorText->setAlignment(Qt::AlignCenter);
    failedColumn->addWidget(m_loadErrorText, 0, Qt::AlignHCenter);
    auto *retry = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("重试"), failed);
    retry->setObjectName(QStringLiteral("settings-retry"));
    connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
    failedColumn->addWidget(retry, 0, Qt::AlignHCenter);
    failedColumn->addStretch(1);
    m_states->addWidget(failed);

    m_scroll = new QScrollArea(m_states);
    m_scroll->setObjectName(QStringLiteral("settings-scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto *canvas = new QWidget;
    auto *centre = new QHBoxLayout(canvas);
    m_content = new QWidget(canvas);
    m_content->setObjectName(QStringLiteral("settings-content"));
    m_content->setMaximumWidth(kContentWidth);
    // The sides share what is left once the content has its 720 px.
    centre->addStretch(1);
    centre->addWidget(m_content, 1000);
    centre->addStretch(1);
    m_contentColumn = new QVBoxLayout(m_content);
    m_contentColumn->setContentsMargins(0, 0, 0, 0);
    m_contentColumn->setSpacing(0);
    m_pageTitle = new QLabel(m_content);
    m_pageTitle->setObjectName(QStringLiteral("settings-page-title"));
    m_pageTitle->setTextFormat(Qt::PlainText);
    m_pageTitle->setFont(ui::currentTheme().font(ui::TextRole::HeadlineMedium));
    m_pageTitle->setContentsMargins(0, 0, 0, 24);
    m_contentColumn->addWidget(m_pageTitle);
    m_recordErrorView = new QWidget(m_content);
    auto *recordColumn = new QVBoxLayout(m_recordErrorView);
    recordColumn->setContentsMargins(0, 24, 0, 24);
    auto *recordError = new QLabel(QStringLiteral("设置加载失败"), m_recordErrorView);
    recordError->setObjectName(QStringLiteral("settings-record-error"));
    recordError->setTextFormat(Qt::PlainText);
    recordError->setAlignment(Qt::AlignCenter);
    recordColumn->addWidget(recordError, 0, Qt::AlignHCenter);
    auto *recordRetry
        = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("重试"), m_recordErrorView);
    recordRetry->setObjectName(QStringLiteral("settings-record-retry"));
    connect(recordRetry, &QPushButton::clicked, this, [this] { runDetached(load()); });
    recordColumn->addWidget(recordRetry, 0, Qt::AlignHCenter);
    m_contentColumn->addWidget(m_recordErrorView);
    m_pages = {account(),    profile(), relationship(), privacy(),
               appearance(), network(), campus(),       aboutPage()};
    for (int i = 0; i < m_pages.size(); ++i) {
        m_pages.at(i)->setObjectName(QStringLiteral("settings-page-%1").arg(i));
        m_contentColumn->addWidget(m_pages.at(i));
    }
    m_contentColumn->addStretch(1);
    m_scroll->setWidget(canvas);
    m_states->addWidget(m_scroll);
    return m_states;
}

QWidget *SettingsPage::network()
{
    const platform::Platform &platform = m_session->platform();
    return new NetworkSettings(platform.preferences, platform.secureStore,
                               m_session->client().base);
}

QWidget *SettingsPage::buildSaveBar()
{
    m_saveBar = new QWidget(this);
    m_saveBar->setObjectName(QStringLiteral("settings-save-bar"));
    auto *column = new QVBoxLayout(m_saveBar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ui::Divider(Qt::Horizontal, 1, 1, m_saveBar));
    auto *row = new QHBoxLayout;
    row->setContentsMargins(24, 12, 24, 12);
    m_unsavedText = new QLabel(m_saveBar);
    m_unsavedText->setObjectName(QStringLiteral("settings-unsaved"));
    m_unsavedText->setTextFormat(Qt::PlainText);
    row->addWidget(m_unsavedText, 1);
    m_saveButton = ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("保存"), m_saveBar);
    m_saveButton->setObjectName(QStringLiteral("settings-save"));
    connect(m_saveButton, &QPushButton::clicked, this, [this] { runDetached(save()); });
    row->addWidget(m_saveButton);
    column->addLayout(row);
    return m_saveBar;
}

void SettingsPage::refresh()
{
    const bool isWide = wide();
    m_tabs->setVisible(!isWide);
    m_rail->setVisible(isWide);
    m_railDivider->setVisible(isWide);
    if (m_tabs->currentIndex() != m_pageIndex) {
        const QSignalBlocker quiet(m_tabs);
        m_tabs->setCurrentIndex(m_pageIndex);
    }
    m_rail->setCurrentIndex(m_pageIndex);

    // The network page is the device's and needs no account record: it stays usable when the
    // record does not load, perhaps for want of the proxy set there.
    const bool devicePage = m_pageIndex == kNetworkPage;
    m_states->setCurrentIndex(devicePage        ? Loaded
                                  : m_loading   ? Loading
                                  : m_loadError ? Failed
                                                : Loaded);
    m_loadErrorText->setText(m_loadError.value_or(QString()));
    const int margin = isWide ? 32 : 16;
    m_scroll->widget()->layout()->setContentsMargins(margin, margin, margin, margin);
    m_pageTitle->setVisible(m_pageIndex != kCampusPage);
    m_pageTitle->setText(settingsPageTitles().at(m_pageIndex));
    const bool recordUnreadable = m_recordError && editsRecord(m_pageIndex);
    m_recordErrorView->setVisible(recordUnreadable);
    for (int i = 0; i < m_pages.size(); ++i)
        m_pages.at(i)->setVisible(i == m_pageIndex && !recordUnreadable);
    m_content->setAttribute(Qt::WA_TransparentForMouseEvents, m_saving);

    m_saveBar->setVisible(editsRecord(m_pageIndex) && !m_recordError);
    m_unsavedText->setText(m_unsaved ? QStringLiteral("未保存") : QString());
    m_saveButton->setText(m_saving ? QStringLiteral("保存中") : QStringLiteral("保存"));
    m_saveButton->setIcon(ui::icon(ui::Icon::Save, ui::currentTheme().colors.onPrimary));
    m_saveButton->setEnabled(!m_loading && !m_saving && !m_loadError && !m_recordError
                             && m_unsaved);

    for (const auto &sync : m_bindings)
        sync();
}

void SettingsPage::resizeEvent(QResizeEvent *event)
{
    ui::Page::resizeEvent(event);
    if (m_tabs && m_tabs->isVisible() == wide())
        refresh();
}

bool SettingsPage::shown() const
{
    return !isClosed();
}

void SettingsPage::notice(const QString &text)
{
    if (shown())
        ui::showNotice(this, text);
}

SettingsTexts SettingsPage::texts() const
{
    return {m_name->text(), m_about->toPlainText(), m_instructions->toPlainText()};
}

void SettingsPage::edit(const std::function<void()> &change)
{
    if (change)
        change();
    m_unsaved = true;
    ++m_edits;
    refresh();
}

QCoro::Task<void> SettingsPage::load()
{
    QPointer<SettingsPage> self(this);
    m_loading = true;
    m_loadError.reset();
    refresh();
    try {
        if (!m_session)
            throw TransportError(QStringLiteral("网络客户端已关闭"));
        ChatClient &client = m_session->client();
        const AccountSettings account = co_await loadAccountSettings(client);
        if (!self || !m_session)
            co_return;
        const AccountIdentity identity = co_await loadAccountIdentity(m_session->client());
        if (!self || !shown())
            co_return;
        if (!account.complete || !identity.complete)
            throw TransportError(QStringLiteral("服务返回了无法识别的内容"));
        m_version = account.version;
        m_username = identity.username;
        m_development = identity.development;
        m_admin = identity.admin;
        takeRecord(account.settings);
        m_unsaved = false;
        showCampus();
    } catch (...) {
        qCDebug(lcUi) << "settings load failed:" << currentErrorKind();
        if (self)
            m_loadError = QStringLiteral("设置加载失败");
    }
    if (!self || !shown())
        co_return;
    m_loading = false;
    refresh();
}

void SettingsPage::takeRecord(const json &record, const QStringList &kept)
{
    json merged = record;
    if (!kept.isEmpty()) {
        const json mine = fullSettingsRecord(json::object(), m_form, texts());
        for (const QString &key : kept)
            merged[key.toStdString()] = mine.at(key.toStdString());
    }
    m_snapshot = record;
    SettingsTexts read;
    const bool wellTyped = readSettingsRecord(merged, m_form, read);
    for (const auto &[limit, key, text] :
         {std::tuple {m_nameLimit, "name", read.name},
          {m_aboutLimit, "about", read.about},
          {m_instructionsLimit, "instructions", read.instructions}}) {
        if (!kept.contains(QLatin1String(key)))
            limit->accept(text);
    }
    if (wellTyped) {
        m_recordError.reset();
        return;
    }
    m_recordError = QStringLiteral("设置加载失败");
    // Nothing of it can be edited, so nothing of it is waiting to be saved.
    m_unsaved = false;
}

QCoro::Task<void> SettingsPage::mergeNewerRecord(bool appearanceOnly)
{
    QPointer<SettingsPage> self(this);
    if (!m_session)
        co_return;
    try {
        const AccountSettings account = co_await loadAccountSettings(m_session->client());
        if (!self || !shown())
            co_return;
        if (!account.complete)
            throw TransportError(QStringLiteral("服务返回了无法识别的内容"));
        m_version = account.version;
        // What the user changed by now, typed during the reload included.
        takeRecord(account.settings, changedSettingsKeys(m_snapshot, m_form, texts()));
    } catch (...) {
        qCDebug(lcUi) << "newer settings not read:" << currentErrorKind();
        if (self)
            notice(QStringLiteral("设置已在其他设备更新，读取失败，请稍后再保存一次"));
        co_return;
    }
    if (m_recordError)
        notice(QStringLiteral("设置已在其他设备更新，但无法读取"));
    else if (appearanceOnly)
        m_darkWaiting = true;
    else
        notice(QStringLiteral("设置已在其他设备更新，已合并你的修改，请再保存一次"));
}

QCoro::Task<bool> SettingsPage::save(bool appearanceOnly)
{
    QPointer<SettingsPage> self(this);
    if (m_saving) {
        // The running save may carry the earlier dark mode; it sends this one when it ends.
        if (appearanceOnly)
            m_darkWaiting = true;
        co_return false;
    }
    if (!appearanceOnly && m_recordError)
        co_return false;
    if (!appearanceOnly && !quietHoursSavable(m_form)) {
        notice(QStringLiteral("开始和结束时间需要不同"));
        co_return false;
    }
    if (!m_session)
        co_return false;
    m_saving = true;
    refresh();
    const json record = appearanceOnly ? appearanceSettingsRecord(m_snapshot, m_form.dark)
                                       : fullSettingsRecord(m_snapshot, m_form, texts());
    const quint64 editsBefore = m_edits;
    bool saved = false;
    bool stale = false;
    try {
        const qint64 next = co_await saveAccountSettings(m_session->client(), m_version, record);
        if (!self)
            co_return false;
        m_version = next;
        m_snapshot = record;
        if (!appearanceOnly && shown()) {
            // Keys typed while the save ran are not in the record: they stay unsaved.
            m_unsaved = m_edits != editsBefore;
            notice(QStringLiteral("已保存"));
        }
        saved = true;
    } catch (const std::exception &error) {
        if (!self)
            co_return false;
        const auto *refusal = dynamic_cast<const MessageError *>(&error);
        stale = refusal && refusal->status() == 409;
        if (!stale)
            notice(failureText(error));
    }
    if (stale && shown())
        co_await mergeNewerRecord(appearanceOnly);
    if (!self || !shown())
        co_return saved;
    m_saving = false;
    refresh();
    const bool darkStored = saved && record.value("dark", !m_form.dark) == m_form.dark;
    if (std::exchange(m_darkWaiting, false) && !darkStored)
        runDetached(save(true));
    co_return saved;
}

void SettingsPage::selectPage(int index)
{
    if (index < 0 || index >= kPageCount)
        return;
    if (m_session)
        m_session->client().diagnostics()->record({{"event", "settings_tab"}, {"count", index}});
    m_pageIndex = index;
    refresh();
    m_scroll->verticalScrollBar()->setValue(0);
}

QCoro::Task<bool> SettingsPage::confirmExit()
{
    QPointer<SettingsPage> self(this);
    if (m_saving || m_exitDialogOpen)
        co_return false;
    if (!m_unsaved)
        co_return true;
    m_exitDialogOpen = true;
    // Cleared on every way out, a failure included.
    const std::shared_ptr<void> reopen(nullptr, [self](void *) {
        if (self)
            self->m_exitDialogOpen = false;
    });
    const ui::UnsavedChoice choice
        = co_await ui::askAboutUnsavedEdits(this, QStringLiteral("你还有未保存的设置。"));
    if (!self || !shown())
        co_return false;
    if (choice == ui::UnsavedChoice::Save)
        co_return co_await save();
    co_return choice == ui::UnsavedChoice::Discard;
}

QCoro::Task<void> SettingsPage::exitSettings(std::function<void()> followUp)
{
    QPointer<SettingsPage> self(this);
    if (!co_await confirmExit() || !self || !shown())
        co_return;
    m_exiting = true;
    // After the frame that is being drawn, as a tap's own handling ends first.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
    if (!self || !shown())
        co_return;
    close();
    if (followUp)
        followUp();
}

QCoro::Task<bool> SettingsPage::mayPop()
{
    if (m_exiting || (!m_unsaved && !m_saving))
        co_return true;
    co_return co_await confirmExit();
}

QCoro::Task<void> SettingsPage::accountAction(bool passwordChange)
{
    QPointer<SettingsPage> self(this);
    if (m_accountBusy || (!passwordChange && !m_handover.signOut))
        co_return;
    if (!co_await confirmExit() || !self || !shown() || !m_session)
        co_return;
    m_accountBusy = true;
    refresh();
    // Held here: both actions end the session, and with it this screen, while they run.
    const auto signOut = m_handover.signOut;
    QPointer<Session> session = m_session;
    try {
        if (passwordChange) {
            const bool changed = co_await changePassword(this, session->client());
            // The service has revoked every token; the sign-in screen says so.
            if (changed && self && shown() && session)
                session->expire();
        } else {
            co_await signOut();
        }
    } catch (...) {
        if (self) {
            m_accountBusy = false;
            refresh();
        }
        throw;
    }
    if (!self || !shown())
        co_return;
    m_accountBusy = false;
    refresh();
}

} // namespace zhixiu
