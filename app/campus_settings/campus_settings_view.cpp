// The controls of the campus section: built once, brought in line with the state by rebuild().

#include "campus/school_sites.h"
#include "campus/tqu_session.h"
#include "campus_settings/campus_settings.h"
#include "service/detached_task.h"
#include "ui/buttons.h"
#include "ui/divider.h"
#include "ui/flow_row.h"
#include "ui/icons.h"
#include "ui/labels.h"
#include "ui/list_row.h"
#include "ui/switch_row.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace zhixiu {

namespace {

// Used twice: as the first subtitle of the timetable switch, and to put that subtitle back once
// kLeaving no longer applies.
const QString kTimetableLine
    = QStringLiteral("芷岫可以看到课程名称、星期、节次、周次、开始与结束时间");
// A grant fed by a login forgotten while the service could not be told.
const QString kLeaving = QStringLiteral("已退出本机学校登录，联网后删除");

// Gives the widget a vertical layout without margins, so nested blocks line up at the same edges
// and each row brings its own insets.
QVBoxLayout *column(QWidget *widget, int spacing = 0)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QString localTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(
        QStringLiteral("yyyy-MM-dd HH:mm"));
}

// An empty text hides the label too, so no blank subtitle is left behind.
void setSubtitle(ui::ListRow *row, const QString &text)
{
    row->subtitleLabel()->setText(text);
    row->subtitleLabel()->setVisible(!text.isEmpty());
}

// Equal bounds of 0 turn the bar into Qt's endless busy indicator, which needs no value.
QProgressBar *progressBar(const QString &name, QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("正在处理"));
    return bar;
}

QPushButton *filledButton(const QString &text, const QString &name, QWidget *parent)
{
    QPushButton *button = ui::makeButton(ui::ButtonVariant::Filled, text, parent);
    button->setObjectName(name);
    return button;
}

} // namespace

// Runs once, from the constructor. Each block makes its controls and registers a binding that
// copies the account's state into them; rebuild() calls these later. The bindings hold plain
// pointers to the controls, so a control captured by one must live as long as the section. A
// second call would add a second set of both.
void CampusSettings::build()
{
    QVBoxLayout *outer = column(this);
    // The loading view and the content share this column, and rebuild() shows exactly one of them.
    m_loadingView = new QWidget(this);
    auto *loadingColumn = new QVBoxLayout(m_loadingView);
    QProgressBar *spinner = progressBar(QStringLiteral("campus-loading"), m_loadingView);
    spinner->setMaximumWidth(160);
    loadingColumn->addWidget(spinner, 0, Qt::AlignCenter);
    outer->addWidget(m_loadingView);

    m_content = new QWidget(this);
    QVBoxLayout *layout = column(m_content, 4);
    outer->addWidget(m_content);

    // Header: the school, whether this device is logged in, and a refresh.
    auto *header = new QWidget(m_content);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 8, 8, 8);
    headerRow->setSpacing(16);
    auto *school = new QLabel(header);
    headerRow->addWidget(school, 0, Qt::AlignVCenter);
    auto *headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    headerTexts->addWidget(
        ui::plainLabel(QStringLiteral("棠青大学"), header, ui::TextRole::TitleMedium));
    QLabel *status = ui::plainLabel(QString(), header);
    status->setObjectName(QStringLiteral("campus-status"));
    status->setForegroundRole(QPalette::PlaceholderText);
    headerTexts->addWidget(status);
    headerRow->addLayout(headerTexts, 1);
    QToolButton *refresh
        = ui::makeIconButton(ui::Icon::Refresh, QStringLiteral("刷新授权"), header);
    refresh->setObjectName(QStringLiteral("campus-refresh"));
    headerRow->addWidget(refresh, 0, Qt::AlignVCenter);
    // Loads directly, outside confirmThenRun(). What keeps it from starting during an action is
    // the button being disabled while busy.
    connect(refresh, &QToolButton::clicked, this, [this] { runDetached(load()); });
    layout->addWidget(header);
    // The icon is drawn inside the binding, not once at the start, so each rebuild picks up the
    // current theme colour and the pixel ratio of the screen.
    bind([this, school, status, refresh] {
        school->setPixmap(ui::icon(ui::Icon::School, ui::currentTheme().colors.primary)
                              .pixmap(QSize(24, 24), devicePixelRatioF()));
        status->setText(loggedIn() ? QStringLiteral("已登录") : QStringLiteral("统一身份认证"));
        refresh->setEnabled(!busy());
    });

    QLabel *errorText = ui::plainLabel(QString(), m_content);
    errorText->setObjectName(QStringLiteral("campus-error"));
    errorText->setContentsMargins(16, 0, 16, 8);
    layout->addWidget(errorText);
    // Only the text colour is replaced in the label's own palette. The label is hidden without an
    // error, so it takes no room in the column.
    bind([this, errorText] {
        QPalette palette = errorText->palette();
        palette.setColor(QPalette::WindowText, ui::currentTheme().colors.error);
        errorText->setPalette(palette);
        errorText->setText(error().value_or(QString()));
        errorText->setVisible(error().has_value());
    });

    // Made without a parent; adding it to the layout hands it to m_content, which then owns it.
    auto *elsewhere = new ui::ListRow(
        QStringLiteral("请在 Android App 登录和同步"),
        QStringLiteral("学校登录请在 Android App 完成；这里也可以随时关闭校园访问"), {});
    elsewhere->setObjectName(QStringLiteral("campus-unsupported"));
    layout->addWidget(elsewhere);

    // The login buttons.
    auto *buttons = new ui::FlowRow(8, m_content);
    buttons->setContentsMargins(16, 8, 16, 8);
    // Starts without a text, since the wording depends on the login and is set by the binding.
    QPushButton *login = filledButton(QString(), QStringLiteral("campus-login"), buttons);
    QPushButton *update
        = ui::makeButton(ui::ButtonVariant::Outlined, QStringLiteral("更新登录密码"), buttons);
    update->setObjectName(QStringLiteral("campus-update-login"));
    QPushButton *logout
        = ui::makeButton(ui::ButtonVariant::Outlined, QStringLiteral("退出棠大登录"), buttons);
    logout->setObjectName(QStringLiteral("campus-logout"));
    for (QPushButton *button : {login, update, logout})
        buttons->addWidget(button);
    // The local button pointers hide the methods of the same name, hence this->login() here and
    // this->logout() below.
    connect(login, &QPushButton::clicked, this, [this] { runDetached(this->login()); });
    connect(update, &QPushButton::clicked, this, [this] { runDetached(updateLogin()); });
    connect(logout, &QPushButton::clicked, this, [this] { runDetached(this->logout()); });
    layout->addWidget(buttons);

    auto *remember = new ui::SwitchRow(QStringLiteral("保持登录"), QString(), m_content);
    remember->setObjectName(QStringLiteral("campus-remember"));
    // clicked comes from the user alone, whereas setChecked() in a binding doesn't emit it. The
    // argument is the state after the click, which is the value wanted.
    connect(remember->toggle(), &QAbstractButton::clicked, this, [this](bool on) {
        // Has no question to ask, but going through confirmThenRun() still gives it the busy
        // check, the return of the focus and the notice of a failure.
        runDetached(confirmThenRun({}, [on](campus::CampusAccount &account, campus::TquVisitor &) {
            return account.setRememberLogin(on);
        }));
    });
    layout->addWidget(remember);

    // The hint about the Android app and the login controls exclude each other: supported()
    // decides which of them is seen. The update and logout buttons also need a login.
    bind([this, elsewhere, buttons, login, update, logout, remember] {
        const bool shown = supported();
        const bool idle = !busy();
        elsewhere->setVisible(!shown);
        buttons->setVisible(shown);
        login->setText(loggedIn() ? QStringLiteral("重新验证登录")
                                  : QStringLiteral("登录棠大账号"));
        login->setIcon(ui::icon(ui::Icon::Login, ui::currentTheme().colors.onPrimary));
        login->setEnabled(idle);
        update->setVisible(loggedIn());
        update->setEnabled(idle);
        logout->setVisible(loggedIn());
        logout->setEnabled(idle);
        remember->setVisible(shown);
        // Can be null, so each use below tests it first; without a session the switch is off and
        // disabled.
        const std::shared_ptr<campus::TquSession> session = this->session();
        // Lasts to the end of the binding. setChecked() would otherwise emit toggled, and a copied
        // state could pass for a change made by the user.
        const QSignalBlocker quiet(remember->toggle());
        remember->toggle()->setChecked(session && session->rememberLogin());
        remember->toggle()->setEnabled(idle && session);
        // The order matters: a blocked session may still have a saved login, and the request to
        // update the password must win over the promise of automatic recovery.
        remember->setSubtitle(
            session && session->blocked() ? QStringLiteral("已暂停自动登录，请更新学校密码")
                : session && session->savedLogin()
                ? QStringLiteral("过期后自动恢复，验证码再请您处理")
                : QStringLiteral("下次登录成功后，密码只加密保存在本设备；关闭后删除"));
    });

    // The timetable.
    layout->addWidget(new ui::Divider(Qt::Horizontal, 16, 1, m_content));
    auto *access
        = new ui::SwitchRow(QStringLiteral("允许芷岫访问我的课程表"), kTimetableLine, m_content);
    access->setObjectName(QStringLiteral("campus-timetable"));
    connect(access->toggle(), &QAbstractButton::clicked, this,
            [this](bool on) { runDetached(changeAccess(on)); });
    layout->addWidget(access);
    auto *full = new ui::SwitchRow(QStringLiteral("允许芷岫完全访问我的课程表"),
                                   QStringLiteral("这样芷岫还能帮您查老师、教室等信息"), m_content);
    full->setObjectName(QStringLiteral("campus-full"));
    connect(full->toggle(), &QAbstractButton::clicked, this,
            [this](bool on) { runDetached(changeFull(on)); });
    layout->addWidget(full);
    auto *otherDevice = new ui::ListRow(
        QStringLiteral("当前由另一设备同步"),
        QStringLiteral("想改用本设备？先关闭课表访问，再在这里登录并重新开启"), {});
    otherDevice->setObjectName(QStringLiteral("campus-other-device"));
    layout->addWidget(otherDevice);
    auto *syncBlock = new QWidget(m_content);
    QVBoxLayout *syncColumn = column(syncBlock);
    syncColumn->addWidget(new ui::Divider(Qt::Horizontal, 16, 1, syncBlock));
    auto *syncRow = new ui::ListRow(QStringLiteral("同步当前学期全部课表"), QString(), {});
    syncRow->setObjectName(QStringLiteral("campus-sync-row"));
    QPushButton *syncButton
        = filledButton(QStringLiteral("同步课表"), QStringLiteral("campus-sync"), syncRow);
    syncRow->addTrailing(syncButton);
    connect(syncButton, &QPushButton::clicked, this, [this] { runDetached(sync()); });
    syncColumn->addWidget(syncRow);
    layout->addWidget(syncBlock);
    QProgressBar *working = progressBar(QStringLiteral("campus-busy"), m_content);
    working->setFixedHeight(4);
    layout->addWidget(working);
    bind([this, access, full, otherDevice, syncBlock, syncButton, working] {
        const campus_api::TimetableState timetable = timetableState();
        const bool idle = !busy();
        // The grant is still on at the service, but its source is a login this device has given
        // up. It is shown as off and locked, with the kLeaving line to explain why.
        const bool gone = timetable.enabled && leaving(timetable.sourceId);
        const QSignalBlocker quietAccess(access->toggle());
        access->toggle()->setChecked(timetable.enabled && !gone);
        // Switching off has to work without a login, switching on does not. An enabled grant on a
        // logged-out device keeps its switch usable; with the grant off and no login the switch is
        // disabled.
        access->toggle()->setEnabled(idle && !gone && (timetable.enabled || loggedIn()));
        access->setSubtitle(gone ? kLeaving : kTimetableLine);
        const QSignalBlocker quietFull(full->toggle());
        full->toggle()->setChecked(timetable.full);
        // The complete timetable only extends the basic grant, so it can't be chosen before that
        // one.
        full->toggle()->setEnabled(idle && timetable.enabled);
        // This row and the sync block never show together, as they need opposite answers from
        // ownDevice(). When this is the syncing device but it is logged out, neither shows.
        otherDevice->setVisible(supported() && timetable.enabled && !ownDevice());
        syncBlock->setVisible(timetable.enabled && supported() && loggedIn() && ownDevice());
        syncButton->setIcon(ui::icon(ui::Icon::Sync, ui::currentTheme().colors.onPrimary));
        syncButton->setEnabled(idle);
        // Follows every action of the account, not just the timetable sync.
        working->setVisible(busy());
    });

    // The grades and what has been synced.
    layout->addWidget(new ui::Divider(Qt::Horizontal, 16, 1, m_content));
    auto *grades
        = new ui::SwitchRow(QStringLiteral("允许芷岫访问我的成绩与学分"), QString(), m_content);
    grades->setObjectName(QStringLiteral("campus-grades"));
    connect(grades->toggle(), &QAbstractButton::clicked, this,
            [this](bool on) { runDetached(changeGrades(on)); });
    layout->addWidget(grades);
    auto *gradesButtonRow = new QWidget(m_content);
    auto *gradesButtonLayout = new QHBoxLayout(gradesButtonRow);
    gradesButtonLayout->setContentsMargins(16, 4, 16, 4);
    QPushButton *syncGradesButton = filledButton(
        QStringLiteral("同步成绩与学分"), QStringLiteral("campus-sync-grades"), gradesButtonRow);
    gradesButtonLayout->addWidget(syncGradesButton);
    gradesButtonLayout->addStretch(1);
    connect(syncGradesButton, &QPushButton::clicked, this, [this] { runDetached(syncGrades()); });
    layout->addWidget(gradesButtonRow);
    auto *gradesSynced = new ui::ListRow(QString(), QString(), {});
    gradesSynced->setObjectName(QStringLiteral("campus-grades-synced"));
    layout->addWidget(gradesSynced);
    m_terms = new QWidget(m_content);
    m_terms->setObjectName(QStringLiteral("campus-terms"));
    column(m_terms);
    layout->addWidget(m_terms);
    // Follows the same rules as the timetable block for a leaving grant and for switching off
    // without a login. The term rows at its end come from the timetable state, though they stand
    // below the grades.
    bind([this, grades, gradesButtonRow, syncGradesButton, gradesSynced] {
        const campus_api::GradesState state = gradesState();
        const bool idle = !busy();
        const bool gone = state.enabled && leaving(state.sourceId);
        const QSignalBlocker quiet(grades->toggle());
        grades->toggle()->setChecked(state.enabled && !gone);
        grades->toggle()->setEnabled(idle && !gone && (state.enabled || loggedIn()));
        grades->setSubtitle(gone ? kLeaving : QString());
        // The button shows only if the grant's source is this device's own session, so grades fed
        // by another login can't be synced from here.
        gradesButtonRow->setVisible(state.enabled && supported() && loggedIn()
                                    && state.sourceId == session()->sourceId());
        syncGradesButton->setIcon(ui::icon(ui::Icon::Sync, ui::currentTheme().colors.onPrimary));
        syncGradesButton->setEnabled(idle);
        // Depends on the sync time alone. A count without one stays hidden.
        gradesSynced->setVisible(state.syncedAt.has_value());
        gradesSynced->titleLabel()->setText(QStringLiteral("已同步 ") + QString::number(state.count)
                                            + QStringLiteral(" 条成绩记录"));
        setSubtitle(gradesSynced,
                    state.syncedAt ? QStringLiteral("最近同步 ") + localTime(*state.syncedAt)
                                   : QString());
        // Term rows only show texts; they are made anew.
        QLayout *terms = m_terms->layout();
        // takeAt() returns null on an empty layout, which ends the loop. A layout item doesn't own
        // its widget, so both are deleted.
        while (QLayoutItem *item = terms->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        int index = 0;
        // A school year is named by its two calendar years: year 2024 with semester 1 reads
        // "2024–2025 · 第1学期".
        for (const campus_api::TimetableTerm &term : timetableState().terms) {
            auto *row = new ui::ListRow(
                QString::number(term.year) + QStringLiteral("–") + QString::number(term.year + 1)
                    + QStringLiteral(" · 第") + QString::number(term.semester)
                    + QStringLiteral("学期"),
                term.syncedAt ? QStringLiteral("最近同步 ") + localTime(*term.syncedAt) : QString(),
                {ui::Icon::Event});
            // The number restarts at 0 on each rebuild, so a name tells the position of a row and
            // not a certain term.
            row->setObjectName(QStringLiteral("campus-term-%1").arg(index++));
            terms->addWidget(row);
        }
    });

    // The campus services.
    layout->addWidget(new ui::Divider(Qt::Horizontal, 16, 1, m_content));
    // serviceTile() registers a binding of its own for each tile, and these run after the grades
    // and before the ledger.
    for (const campus::CampusService &service : campus::campusServices())
        layout->addWidget(serviceTile(service.key));

    // What the user has let leave the device, and one way back for each grant still in force.
    layout->addWidget(new ui::Divider(Qt::Horizontal, 16, 1, m_content));
    QLabel *ledgerTitle
        = ui::plainLabel(QStringLiteral("授权记录"), m_content, ui::TextRole::TitleMedium);
    ledgerTitle->setContentsMargins(16, 8, 16, 4);
    layout->addWidget(ledgerTitle);
    m_ledger = new QWidget(m_content);
    m_ledger->setObjectName(QStringLiteral("campus-ledger"));
    column(m_ledger);
    layout->addWidget(m_ledger);
    bind([this] {
        // Later, not now: a row's own button may be the one whose click got here.
        QLayout *rows = m_ledger->layout();
        while (QLayoutItem *item = rows->takeAt(0)) {
            if (QWidget *widget = item->widget()) {
                // Hidden and detached at once, because the deletion waits for the event loop.
                // Until then an old row would still be a child of the ledger and bear the same
                // object name as its successor.
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
            delete item;
        }
        const std::vector<ConsentLedgerRow> entries = ledger();
        if (entries.empty()) {
            rows->addWidget(new ui::ListRow(
                QStringLiteral("还没有任何授权"),
                QStringLiteral("开启上面的功能后，这里会列出上传了什么、何时上传"), {}));
            // Leaves only this binding; the placeholder row is all there is to show.
            return;
        }
        int index = 0;
        for (const ConsentLedgerRow &entry : entries) {
            auto *row = new ui::ListRow(entry.title, entry.line, {});
            row->setObjectName(QStringLiteral("campus-ledger-%1").arg(index++));
            // Rows of past uploads are not active and get no button.
            if (entry.active) {
                QPushButton *revoke
                    = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("撤回"), row);
                revoke->setObjectName(QStringLiteral("campus-revoke-") + entry.grant);
                revoke->setAccessibleName(QStringLiteral("撤回") + entry.title);
                // Set just once per button, which is enough: the rows are made anew at each
                // rebuild, and a change of the busy state causes one.
                revoke->setEnabled(!busy());
                // A copy for the lambda, as entry refers into a local vector that is gone when the
                // button is clicked.
                const QString grant = entry.grant;
                connect(revoke, &QPushButton::clicked, this, [this, grant] {
                    // Takes the same way as switching off the matching switch, with the same
                    // question before it. The keys are those consentLedger() puts into its active
                    // rows, so what is neither timetable nor grades is a campus service.
                    if (grant == u"timetable")
                        runDetached(changeAccess(false));
                    else if (grant == u"grades")
                        runDetached(changeGrades(false));
                    else
                        runDetached(changeService(grant, false));
                });
                row->addTrailing(revoke);
            }
            rows->addWidget(row);
        }
    });
}

// Makes one tile under m_content, which must exist by then, and leaves it to the caller to place
// it in a layout. Each call also registers a binding that points into the tile, so the tile must
// not be deleted before the section.
QWidget *CampusSettings::serviceTile(const QString &key)
{
    const campus::CampusService *service = campus::campusService(key);
    const QString label = service ? service->label : key;
    auto *tile = new QWidget(m_content);
    tile->setObjectName(QStringLiteral("campus-tile-") + key);
    QVBoxLayout *layout = column(tile);
    auto *allowed = new ui::SwitchRow(QStringLiteral("允许芷岫查询") + label, QString(), tile);
    allowed->setObjectName(QStringLiteral("campus-service-") + key);
    connect(allowed->toggle(), &QAbstractButton::clicked, this,
            [this, key](bool on) { runDetached(changeService(key, on)); });
    layout->addWidget(allowed);
    // Stays null for every service but the messages, and the binding tests for that.
    ui::SwitchRow *detail = nullptr;
    if (key == u"messages") {
        detail
            = new ui::SwitchRow(QStringLiteral("允许读取未读消息完整正文"),
                                QStringLiteral("打开正文可能变成已读；不开也能看未读摘要"), tile);
        detail->setObjectName(QStringLiteral("campus-unread-detail"));
        connect(detail->toggle(), &QAbstractButton::clicked, this,
                [this](bool on) { runDetached(changeUnreadDetail(on)); });
        layout->addWidget(detail);
    }
    auto *reconnectRow = new QWidget(tile);
    auto *reconnectLayout = new QHBoxLayout(reconnectRow);
    reconnectLayout->setContentsMargins(8, 0, 16, 4);
    QPushButton *reconnect
        = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("重新连接"), reconnectRow);
    reconnect->setObjectName(QStringLiteral("campus-reconnect-") + key);
    reconnect->setAccessibleName(QStringLiteral("重新连接") + label);
    reconnectLayout->addWidget(reconnect);
    reconnectLayout->addStretch(1);
    // The unread-detail choice is read at the click and not when the tile is made, so reconnecting
    // keeps the choice as it stands then.
    connect(reconnect, &QPushButton::clicked, this,
            [this, key] { runDetached(connectService(key, serviceState(key).allowUnreadDetail)); });
    layout->addWidget(reconnectRow);
    bind([this, key, allowed, detail, reconnectRow, reconnect] {
        const campus_api::ServiceState state = serviceState(key);
        const bool idle = !busy();
        // Treated as in the timetable block: a grant fed by a forgotten login looks switched off
        // and can't be touched.
        const bool gone = state.enabled && leaving(state.sourceId);
        const QSignalBlocker quiet(allowed->toggle());
        allowed->toggle()->setChecked(state.enabled && !gone);
        // Stricter than the timetable switch: connecting a service also needs a device that
        // supports the campus login. Switching off needs neither that nor a login.
        allowed->toggle()->setEnabled(idle && !gone
                                      && (state.enabled || (supported() && loggedIn())));
        // These three states lie with the school and call for no step by the user. Any other state
        // of an enabled service, apart from "connected", is shown as an expired connection.
        const bool trouble = state.state == u"school_unavailable"
            || state.state == u"school_format_changed"
            || state.state == u"school_response_too_large";
        // The first case that fits wins. A leaving grant is tested first because it is still
        // enabled; the connection state counts only after both the leaving and the disabled case
        // are ruled out.
        allowed->setSubtitle(
            gone ? kLeaving
                : !state.enabled ? QStringLiteral("由您选择是否开启，连接保存在学校管理的服务器")
                : state.state == u"connected" ? QStringLiteral("已连接，直接问芷岫就好")
                : trouble ? QStringLiteral("学校暂时没连上，正在自动恢复，授权还在")
                          : QStringLiteral("学校连接过期了，请重新连接"));
        if (detail) {
            const QSignalBlocker quietDetail(detail->toggle());
            detail->setVisible(state.enabled);
            detail->toggle()->setChecked(state.allowUnreadDetail);
            // Unlike the main switch, this one needs a login in both directions, because each
            // change of it connects the service again.
            detail->toggle()->setEnabled(idle && supported() && loggedIn());
        }
        // Offered for a working connection too, not only for one in trouble.
        reconnectRow->setVisible(supported() && loggedIn() && state.enabled);
        reconnect->setIcon(ui::icon(ui::Icon::Refresh, ui::currentTheme().colors.primary));
        reconnect->setEnabled(idle);
    });
    return tile;
}

// Brings every control in line with the account, on each change it signals and after each answered
// question. It only reads the account, so an extra call does no harm beyond remaking the term and
// ledger rows.
void CampusSettings::rebuild()
{
    if (busy() != m_wasBusy) {
        // Stored before the signal goes out, so a rebuild caused by a receiver finds no difference
        // and doesn't emit again.
        m_wasBusy = busy();
        Q_EMIT busyChanged(m_wasBusy);
    }
    m_loadingView->setVisible(loading());
    m_content->setVisible(!loading());
    // The bindings run in the order build() registered them, even while the content is hidden, so
    // it is up to date when it appears. None of them may call bind(), since growing the vector
    // would break this loop.
    for (const auto &sync : m_bindings)
        sync();
}

} // namespace zhixiu
