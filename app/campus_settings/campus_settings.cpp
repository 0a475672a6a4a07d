/*
 * Lets the user log in to the university, grant or revoke access to campus data, and upload
 * timetable and grades to the service. Each user action asks through confirm() where consent is
 * needed, then goes through run(), which admits one action at a time and turns failures into the
 * error text. Actions read or change a shared Model, reach the university through browse(), and
 * replace the model's JSON with the service's answers. Because every wait can outlive the widget,
 * coroutines hold the Model by shared pointer and test a QPointer before touching the widget
 * again. load() fills the Model first and completes a logout the service has not yet heard of.
 */
#include "campus_settings/campus_settings.h"

#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_filters.h"
#include "campus/tqu_session.h"
#include "platform/device_notifications.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/buttons.h"
#include "ui/divider.h"
#include "ui/flow_row.h"
#include "ui/icons.h"
#include "ui/labels.h"
#include "ui/list_row.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/switch_row.h"
#include "ui/theme.h"

#include "platform/awaiting.h"

#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace zhixiu {

using json = nlohmann::ordered_json;
using campus::TquBrowserPage;
using campus::TquSession;

// Shared by the widget and its running coroutines, so it lives as long as the last of them. The
// JSON members hold the service's latest answers; their start values stand for version 0 with
// nothing enabled until load() has fetched the real ones.
struct CampusSettings::Model
{
    QPointer<ChatClient> client;
    platform::Platform platform;
    // Null where supported() is false, so code that uses it has to check first. The browser page
    // is given this same object.
    std::shared_ptr<TquSession> session;
    json timetable
        = {{"version", 0}, {"enabled", false}, {"full", false}, {"terms", json::array()}};
    json grades = {{"version", 0}, {"enabled", false}, {"source_id", nullptr}, {"count", 0}};
    json services = json::object();
    // True from construction, so the first rebuild() already sees a loading section; load() clears
    // it.
    bool loading = true;
    bool busy = false;
    std::optional<QString> error;
};

namespace {

using Model = CampusSettings::Model;

const QString kLoadFailed = QStringLiteral("校园设置暂时没加载出来，请检查网络后再试一次");
const QString kLocalRecordUnreadable
    = QStringLiteral("本机的学校登录记录读不出来，可以退出棠大登录后重新登录");
const QString kRevocationPending
    = QStringLiteral("已退出本机学校登录；服务器上的校园数据会在联网后删除");

// A failure whose text is meant for the user as it is.
class CampusFailure : public std::runtime_error
{
public:
    explicit CampusFailure(const QString &text)
        : std::runtime_error(text.toStdString())
    { }
};

// The section went away while an action waited; the action ends without a word.
struct SectionGone
{
};

// The device's own log of what it sent; none without a campus session.
std::optional<CampusUploadLog> uploadLog(const Model &m)
{
    // The log's key extends the session's storage key, which keeps it apart from the revocation
    // marker stored under the same prefix. The returned log refers to the preferences and must not
    // outlive them.
    if (!m.session || !m.platform.preferences)
        return std::nullopt;
    return CampusUploadLog(*m.platform.preferences,
                           m.session->storageKey() + QStringLiteral(".uploads"));
}

// A failed write of the log never undoes the upload it records.
void logUpload(const Model &m, QString grant, QString consentVersion, QString summary)
{
    if (std::optional<CampusUploadLog> log = uploadLog(m))
        log->add({std::move(grant), QDateTime::currentSecsSinceEpoch(), std::move(consentVersion),
                  std::move(summary)});
}

// Called anew for each request instead of keeping the reference, because the client may be
// destroyed during any co_await. The exception unwinds the whole action, and run() swallows it.
ChatClient &clientOf(const Model &m)
{
    if (!m.client)
        throw SectionGone();
    return *m.client;
}

// An absent text is sent as an explicit JSON null, so the member is present in the body either
// way.
json nullable(const std::optional<QString> &text)
{
    return text ? json(text->toStdString()) : json(nullptr);
}

// A failure to read the local login records gets its own advice, since checking the network would
// not help there. The pointer form of dynamic_cast gives null for other types instead of throwing.
QString userText(const std::exception &error)
{
    if (dynamic_cast<const campus::TquRecordError *>(&error))
        return kLocalRecordUnreadable;
    return failureText(error);
}

QString serviceLabel(const QString &key)
{
    const campus::CampusService *service = campus::campusService(key);
    return service ? service->label : key;
}

// The browser's result as JSON, or nothing when the visit was cancelled.
std::optional<json> resultObject(const std::optional<QVariant> &result)
{
    // A failure in background verification arrives as a map with "retry" set and is treated like a
    // cancel: callers end quietly and upload nothing.
    if (!result || result->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = result->toMap();
    if (map.value(QStringLiteral("retry")).toBool())
        return std::nullopt;
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson();
    // Parsing with exceptions off yields a discarded value instead of throwing. The round trip
    // through text is what turns Qt's variant types into the JSON type the filters take.
    return json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
}

std::optional<qint64> integerMember(const json &object, const char *key)
{
    // A number held as text, such as "2024", or as a float is rejected, not converted. On a value
    // that is not an object, find() returns end(), so the result is empty there too.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// The grant changes below work on the model alone, so that a logout finishes even when the
// screen has gone meanwhile.

QCoro::Task<void> authorizeIn(std::shared_ptr<Model> m, bool enabled, bool full)
{
    const campus_api::TimetableState timetable = campus_api::readTimetable(m->timetable);
    // A grant that is already enabled keeps the source it was made for, so changing only the full
    // flag does not move it to this device. A new grant takes this device's source id, or null
    // when it has none.
    const std::optional<QString> source = timetable.enabled
        ? timetable.sourceId
        : (m->session ? m->session->sourceId() : std::nullopt);
    json body = json::object();
    body["version"] = timetable.version;
    body["enabled"] = enabled;
    body["full"] = full;
    // Switching off sends no source, whichever device made the grant.
    body["source_id"] = enabled ? nullable(source) : json(nullptr);
    body["consent_version"] = "tqu-timetable-v1";
    QCoro::Task<json> posting = campus_api::setTimetablePermission(clientOf(*m), std::move(body));
    // The answer replaces the state as a whole, including its version, which the next change has
    // to send.
    m->timetable = co_await posting;
}

QCoro::Task<void> authorizeGradesIn(std::shared_ptr<Model> m, bool enabled)
{
    const campus_api::GradesState grades = campus_api::readGrades(m->grades);
    json body = json::object();
    body["version"] = grades.version;
    body["enabled"] = enabled;
    // Unlike the timetable, an enabled grades grant names this device's source each time, because
    // there is no second flag that could be changed later on its own.
    body["source_id"] = enabled && m->session ? nullable(m->session->sourceId()) : json(nullptr);
    QCoro::Task<json> posting = campus_api::setGradesPermission(clientOf(*m), std::move(body));
    m->grades = co_await posting;
}

void storeService(Model &m, const QString &key, json answer)
{
    // Indexing by key throws on an array or a scalar, so anything but an object is replaced before
    // the write.
    if (!m.services.is_object())
        m.services = json::object();
    m.services[key.toStdString()] = std::move(answer);
}

QCoro::Task<void> closeServiceIn(std::shared_ptr<Model> m, QString key)
{
    json body = json::object();
    // The version comes from the model, so m->services has to be current. The answer replaces only
    // this service's entry and leaves the others alone.
    body["version"] = campus_api::readService(m->services, key).version;
    body["enabled"] = false;
    QCoro::Task<json> posting = campus_api::closeService(clientOf(*m), key, std::move(body));
    json answer = co_await posting;
    storeService(*m, key, std::move(answer));
}

// Reads the state anew before closing, so that the request carries the current version and a grant
// made since the last load is found too.
QCoro::Task<void> revokeGradesIn(std::shared_ptr<Model> m)
{
    QCoro::Task<json> reading = campus_api::grades(clientOf(*m));
    m->grades = co_await reading;
    if (campus_api::readGrades(m->grades).enabled) {
        QCoro::Task<void> closing = authorizeGradesIn(m, false);
        co_await closing;
    }
}

// Works through the services one after another on a freshly read state. The first failure ends the
// loop by exception and leaves the later services open; callers must not take a thrown result for
// a partial success.
QCoro::Task<void> revokeServicesIn(std::shared_ptr<Model> m)
{
    QCoro::Task<json> reading = campus_api::services(clientOf(*m));
    m->services = co_await reading;
    for (const campus::CampusService &service : campus::campusServices())
        if (campus_api::readService(m->services, service.key).enabled) {
            QCoro::Task<void> closing = closeServiceIn(m, service.key);
            co_await closing;
        }
}

// Everything the account granted, as logging out and logging in again remove it.
QCoro::Task<void> revokeAllIn(std::shared_ptr<Model> m)
{
    QCoro::Task<void> services = revokeServicesIn(m);
    co_await services;
    QCoro::Task<void> grades = revokeGradesIn(m);
    co_await grades;
    // Unlike the two steps before it, this one posts without reading first: it uses the version
    // the model already holds and goes out even when the timetable is not enabled.
    QCoro::Task<void> timetable = authorizeIn(m, false, false);
    co_await timetable;
}

} // namespace

// The session has to exist before build() and rebuild(), which may ask for the login state. load()
// comes last; it starts running at once and finishes on its own, reporting through the Model.
CampusSettings::CampusSettings(ChatClient &client, QString username, platform::Platform platform,
                               CampusSettingsOptions options, QWidget *parent)
    : QWidget(parent)
    , m_model(std::make_shared<Model>())
    , m_options(std::move(options))
{
    setObjectName(QStringLiteral("campus-settings"));
    m_model->client = &client;
    m_model->platform = platform;
    // Elsewhere the session stays null: login(), logout() and connectService() then return at
    // once, and both syncs stop with a message, while load() still fetches the grants so they can
    // be switched off.
    if (supported())
        m_model->session = std::make_shared<TquSession>(client.origin(), username,
                                                        platform.secureStore, platform.random);
    build();
    rebuild();
    runDetached(load());
}

CampusSettings::~CampusSettings() = default;

// Names the marker left by a logout the service could not be told about. It holds the source id of
// the forgotten login; logout() writes it and settleRevocation() consumes it.
QString CampusSettings::revocationKey(const QString &storageKey)
{
    return storageKey + QStringLiteral(".revocation");
}

bool CampusSettings::supported() const
{
    return platform::DeviceNotifications::supported();
}

bool CampusSettings::loggedIn() const
{
    return m_model->session && m_model->session->sourceId().has_value();
}

// loggedIn() goes first because it also proves the session non-null. It guarantees a source id on
// this side, so a timetable state without one never counts as a match.
bool CampusSettings::ownDevice() const
{
    return loggedIn()
        && campus_api::readTimetable(m_model->timetable).sourceId == m_model->session->sourceId();
}

bool CampusSettings::loading() const
{
    return m_model->loading;
}

bool CampusSettings::busy() const
{
    return m_model->busy;
}

std::optional<QString> CampusSettings::error() const
{
    return m_model->error;
}

campus_api::TimetableState CampusSettings::timetableState() const
{
    return campus_api::readTimetable(m_model->timetable);
}

campus_api::GradesState CampusSettings::gradesState() const
{
    return campus_api::readGrades(m_model->grades);
}

std::shared_ptr<TquSession> CampusSettings::session() const
{
    return m_model->session;
}

campus_api::ServiceState CampusSettings::serviceState(const QString &key) const
{
    return campus_api::readService(m_model->services, key);
}

// Reads the local session, then the three server states in turn, then settles a pending
// revocation. A failure part way keeps the answers already stored in the model and shows the
// general load error.
QCoro::Task<void> CampusSettings::load()
{
    std::shared_ptr<Model> m = m_model;
    QPointer<CampusSettings> self(this);
    std::optional<QString> localFailure;
    // The service's grants are shown even when this device's records cannot be read, so that
    // access can still be switched off.
    if (m->session) {
        try {
            QCoro::Task<void> reading = m->session->load();
            co_await reading;
        } catch (const std::exception &failure) {
            localFailure = userText(failure);
        }
    }
    try {
        QCoro::Task<json> timetable = campus_api::timetable(clientOf(*m));
        m->timetable = co_await timetable;
        QCoro::Task<json> grades = campus_api::grades(clientOf(*m));
        m->grades = co_await grades;
        QCoro::Task<json> services = campus_api::services(clientOf(*m));
        m->services = co_await services;
        m->error.reset();
        // The revocation is settled only after all three states are in, because it compares their
        // source ids and sends their versions.
        if (self) {
            QCoro::Task<void> settling = settleRevocation();
            co_await settling;
        }
    } catch (const SectionGone &) {
        // The client is gone, so there is nothing left to show: no error is set and no redraw
        // happens.
        co_return;
    } catch (...) {
        m->error = kLoadFailed;
    }
    // The local failure is shown only when the service answered; otherwise the load error stands,
    // as it is the one a retry can cure.
    if (localFailure && !m->error)
        m->error = localFailure;
    m->loading = false;
    if (self)
        rebuild();
}

// Finishes a logout whose revocation failed. Each grant is closed only if it is enabled and still
// carries the forgotten source id. For example, with marker A, a grades grant from A is closed
// while a timetable grant from B is left as it is.
QCoro::Task<void> CampusSettings::settleRevocation()
{
    std::shared_ptr<Model> m = m_model;
    if (!m->session || !m->platform.preferences)
        co_return;
    const QString key = revocationKey(m->session->storageKey());
    const std::optional<QString> forgotten = m->platform.preferences->string(key);
    if (!forgotten) {
        m->platform.preferences->remove(key);
        co_return;
    }
    // Only what the forgotten login fed: a later login of this device or another device keeps
    // its grants.
    for (const campus::CampusService &service : campus::campusServices()) {
        // The marker is known to hold a value here, so a grant without a source id does not match
        // it.
        const campus_api::ServiceState state = campus_api::readService(m->services, service.key);
        if (state.enabled && state.sourceId == forgotten) {
            QCoro::Task<void> closing = closeServiceIn(m, service.key);
            co_await closing;
        }
    }
    const campus_api::GradesState grades = campus_api::readGrades(m->grades);
    if (grades.enabled && grades.sourceId == forgotten) {
        QCoro::Task<void> closing = authorizeGradesIn(m, false);
        co_await closing;
    }
    const campus_api::TimetableState timetable = campus_api::readTimetable(m->timetable);
    if (timetable.enabled && timetable.sourceId == forgotten) {
        QCoro::Task<void> closing = authorizeIn(m, false, false);
        co_await closing;
    }
    // Removed last on purpose: a failed request above leaves by exception with the marker still in
    // place, and the next load() tries again. Grants closed by then are no longer enabled and are
    // skipped.
    m->platform.preferences->remove(key);
}

// The frame around every user action. It holds the action by value in its own coroutine frame,
// which matters because a lambda coroutine reads its captures from the lambda object: that object
// has to live until the awaited task ends.
QCoro::Task<void> CampusSettings::run(Action action)
{
    std::shared_ptr<Model> m = m_model;
    QPointer<CampusSettings> self(this);
    // Nothing suspends between this test and setting the flag, so two actions cannot both get
    // through. The later one is dropped without a message.
    if (m->busy)
        co_return;
    m->busy = true;
    m->error.reset();
    rebuild();
    Q_EMIT busyChanged(true);
    try {
        QCoro::Task<void> running = action();
        // Not an error for the user: the action ends and the flag is still cleared below.
        co_await running;
    } catch (const SectionGone &) {
    } catch (const campus::TquFilterError &failure) {
        // These two types carry their own message, so they are caught ahead of the general
        // handler, which would translate them through userText().
        m->error = failure.message();
    } catch (const campus::TquBrowserError &failure) {
        m->error = failure.message();
    } catch (const std::exception &failure) {
        m->error = userText(failure);
    } catch (...) {
        m->error = kLoadFailed;
    }
    // Cleared on the model even when the widget has gone. The redraw and the signal need the
    // widget and come after the flag, so listeners see the section idle.
    m->busy = false;
    if (self) {
        rebuild();
        Q_EMIT busyChanged(false);
    }
}

// Returns true only for the accept button. Cancel, closing the window and the dialog's destruction
// along with its parent section all count as no. Callers still have to check their own guard
// afterwards, since the section may have gone during the wait.
QCoro::Task<bool> CampusSettings::confirm(QString title, QString body, QString confirmLabel)
{
    QPointer<QDialog> dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("campus-confirm-dialog"));
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(360);
    dialog->setMaximumWidth(560);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    column->addWidget(ui::plainLabel(title, dialog, ui::TextRole::HeadlineSmall));
    // The bodies are long; the buttons stay in reach on a small screen.
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("campus-confirm-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QLabel *text = ui::plainLabel(body, scroll);
    text->setObjectName(QStringLiteral("campus-confirm-body"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFocusPolicy(Qt::StrongFocus);
    text->setAccessibleName(title);
    text->setAccessibleDescription(body);
    scroll->setWidget(text);
    scroll->setMinimumHeight(120);
    scroll->setMaximumHeight(420);
    column->addWidget(scroll, 1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton *cancel = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), dialog);
    cancel->setObjectName(QStringLiteral("campus-confirm-cancel"));
    QPushButton *accept = ui::makeButton(ui::ButtonVariant::Filled, confirmLabel, dialog);
    accept->setObjectName(QStringLiteral("campus-confirm-accept"));
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then give a
    // consent by accident.
    for (QPushButton *button : {cancel, accept})
        button->setAutoDefault(false);
    row->addWidget(cancel);
    row->addWidget(accept);
    column->addLayout(row);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    // open() returns at once, unlike exec(), so no nested event loop runs. The wait below is set
    // up before control returns to the event loop, so the user's answer cannot be missed.
    dialog->open();
    accept->setFocus();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    const bool finished = co_await closing;
    // The dialog is a child of the section and may have been deleted during the wait; the guarded
    // pointer is tested before the result is read.
    if (!finished || !dialog)
        co_return false;
    const bool accepted = dialog->result() == QDialog::Accepted;
    // Deferred because this code may be resumed from within the dialog's own finished signal,
    // where deleting it directly would destroy the sender.
    dialog->deleteLater();
    co_return accepted;
}

// Shows the browser page and waits for its result. Callers fill in only the mode; the session and
// the random source are set here and override whatever they passed.
QCoro::Task<std::optional<QVariant>> CampusSettings::browse(TquBrowserPage::Parameters parameters)
{
    ui::Navigator *navigator = nullptr;
    // Climbs the parents until one is a page with a navigator or a navigator itself. A page that
    // has none yet does not stop the search. With no navigator found, the section is no longer in
    // a screen and the action ends as SectionGone.
    for (QWidget *widget = parentWidget(); widget && !navigator; widget = widget->parentWidget()) {
        if (auto *page = qobject_cast<ui::Page *>(widget))
            navigator = page->navigator();
        else
            navigator = qobject_cast<ui::Navigator *>(widget);
    }
    if (!navigator)
        throw SectionGone();
    parameters.session = m_model->session;
    parameters.random = m_model->platform.random;
    auto *page = new TquBrowserPage(std::move(parameters), m_options.browser);
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page);
    co_return co_await pushed;
}

// Asks once for a first login and twice when one exists, as the first question then covers the
// removal of the old login. Both questions come before run(), so the section is not busy while
// they are open; run() tests the flag again.
QCoro::Task<void> CampusSettings::login()
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (!m->session || m->busy)
        co_return;
    if (loggedIn()) {
        QCoro::Task<bool> asking = confirm(
            QStringLiteral("重新登录棠大账号"),
            QStringLiteral("准备换个账号，或重新验证登录吗？我们会先关闭校园访问，清除服务器保存的"
                           "校园数据和连接。登录后，您可以重新选择要开启的功能。"),
            QStringLiteral("继续重新登录"));
        if (!co_await asking || !self)
            co_return;
    }
    QCoro::Task<bool> asking = confirm(
        QStringLiteral("登录前请确认"),
        QStringLiteral(
            "登录前，有几件事想让您了解。通过芷岫登录棠青大学统一身份认证，可能触发学校的安全验证"
            "、登录限制，甚至账号冻结。请确认您愿意使用，并自愿接受这些风险。\n\n本设备会直接连接"
            "学校完成登录。默认不保存密码；如果您开启保持登录，密码会加密保存在本设备，方便登录过期"
            "后自动恢复，不会上传服务器。统一认证主会话也只留在本设备上；同步课表和成绩不会上传登录"
            "凭据。如果您另外开启学业状态、智慧青棠消息或空闲教室查询，对应功能的登录会话会加密保存"
            "在学校管理的芷岫服务器，方便以后直接查询。\n\n我们重视您的隐私，也尽最大可能保证您的"
            "数据留在校内。登录并不等于开放校园数据，每个功能都由您自己选择。课表和模型运行上下文加"
            "密保存；回答问题时，相关数据会交给模型服务处理，回答中引用的内容可能留在聊天里。\n\n您"
            "可以随时关闭校园访问，我们会停止查询，删除服务器保存的对应校园数据和登录会话。已有聊天"
            "、文件，以及模型已经处理的内容无法随之撤回。"),
        QStringLiteral("我了解并同意"));
    if (!co_await asking || !self)
        co_return;
    QCoro::Task<void> running = run([this, self, m]() -> QCoro::Task<void> {
        // A new login starts from nothing: every grant of the account and this device's login
        // go first, and the new login gets a new source id.
        if (m->session->sourceId()) {
            // Read before forget() so that the user's choice to stay logged in can be set again on
            // the emptied session. If the revocation throws, forget() is not reached and the old
            // login stays usable with whatever grants remain.
            const bool remember = m->session->rememberLogin();
            QCoro::Task<void> revoking = revokeAllIn(m);
            co_await revoking;
            QCoro::Task<void> forgetting = m->session->forget();
            co_await forgetting;
            if (remember) {
                QCoro::Task<void> keeping = m->session->setRememberLogin(true);
                co_await keeping;
            }
        }
        // The revocation above works on the model alone, but browse() is a member and needs the
        // living widget.
        if (!self)
            throw SectionGone();
        // Default parameters select no timetable, grades or service, so the visit is a login
        // alone. Its result is not read.
        QCoro::Task<std::optional<QVariant>> browsing = browse({});
        co_await browsing;
    });
    co_await running;
}

// Differs from the re-login in login() in that a failed revocation does not stop it: the local
// login is forgotten anyway and a marker keeps the rest for later. The lambda captures only the
// model, so it completes after the widget has gone.
QCoro::Task<void> CampusSettings::logout()
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (!m->session || m->busy)
        co_return;
    QCoro::Task<bool> asking = confirm(
        QStringLiteral("退出棠大登录"),
        QStringLiteral("退出后，我们会清除本设备上的学校登录，关闭全部校园访问，并删除服务器保存的"
                       "校园数据和连接。已有聊天会保留。"),
        QStringLiteral("退出并关闭访问"));
    if (!co_await asking || !self)
        co_return;
    QCoro::Task<void> running = run([m]() -> QCoro::Task<void> {
        // Taken before forget(), because the marker needs the id of the login that is about to go.
        const std::optional<QString> source = m->session->sourceId();
        bool revoked = true;
        try {
            QCoro::Task<void> revoking = revokeAllIn(m);
            co_await revoking;
        } catch (const SectionGone &) {
            revoked = false;
        } catch (const std::exception &) {
            revoked = false;
        }
        // The device forgets the login in any case; the service hears of it on the next load.
        const QString key = revocationKey(m->session->storageKey());
        // Written before the login is forgotten: if the app stops between the two steps, the id
        // needed to close the grants is already stored. Without a source id there is nothing to
        // compare with, so no marker is left.
        if (!revoked && source && m->platform.preferences)
            m->platform.preferences->setString(key, *source);
        QCoro::Task<void> forgetting = m->session->forget();
        co_await forgetting;
        // Thrown only after the local login is gone; it is the way to have run() show the pending
        // message.
        if (!revoked)
            throw CampusFailure(kRevocationPending);
    });
    co_await running;
}

// Opens the browser in its password update mode. There is no question beforehand and no grant is
// changed.
QCoro::Task<void> CampusSettings::updateLogin()
{
    QPointer<CampusSettings> self(this);
    QCoro::Task<void> running = run([this, self]() -> QCoro::Task<void> {
        if (!self)
            throw SectionGone();
        TquBrowserPage::Parameters parameters;
        parameters.updatePassword = true;
        QCoro::Task<std::optional<QVariant>> browsing = browse(std::move(parameters));
        co_await browsing;
    });
    co_await running;
}

// This and the next three are thin entries to the model functions. They bypass run(): the busy
// flag is neither tested nor set, and failures reach the caller as exceptions.
QCoro::Task<void> CampusSettings::authorize(bool enabled, bool full)
{
    QCoro::Task<void> posting = authorizeIn(m_model, enabled, full);
    co_await posting;
}

QCoro::Task<void> CampusSettings::authorizeGrades(bool enabled)
{
    QCoro::Task<void> posting = authorizeGradesIn(m_model, enabled);
    co_await posting;
}

QCoro::Task<void> CampusSettings::revokeGrades()
{
    QCoro::Task<void> revoking = revokeGradesIn(m_model);
    co_await revoking;
}

QCoro::Task<void> CampusSettings::revokeServices()
{
    QCoro::Task<void> revoking = revokeServicesIn(m_model);
    co_await revoking;
}

// Asks before both directions, since switching off deletes the stored timetable. Either way the
// full flag is sent as false, so a grant that is switched on again starts with the basic fields.
QCoro::Task<void> CampusSettings::changeAccess(bool value)
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (m->busy)
        co_return;
    QCoro::Task<bool> asking = value
        ? confirm(QStringLiteral("允许访问课程表"),
                  QStringLiteral(
                      "开启后，芷岫就能帮您看课表了。默认只上传课程名称、星期、节次、周次和上课时间"
                      "，教师、教室等信息由您另外选择是否开放。回答问题时，相关数据会交给模型服务处"
                      "理。开启后点一次同步，就能获取当前学期的全部课程。"),
                  QStringLiteral("允许访问"))
        : confirm(QStringLiteral("关闭课表访问"),
                  QStringLiteral("关闭后，芷岫就不能再查看或同步您的课表了，我们也会删除服务器保存"
                                 "的课表。本设备的学校登录会保留，已有聊天和文件不会随之删除。"),
                  QStringLiteral("关闭并删除"));
    const bool confirmed = co_await asking;
    if (!self)
        co_return;
    // Redraws for both answers, before the refusal returns, so that the controls follow the model
    // again after a declined change.
    rebuild();
    if (!confirmed)
        co_return;
    QCoro::Task<void> running
        = run([m, value]() -> QCoro::Task<void> { return authorizeIn(m, value, false); });
    co_await running;
}

// Only widening the access is confirmed; going back to the basic fields is sent at once. The grant
// itself stays enabled in both cases, and authorizeIn() keeps the source it already had.
QCoro::Task<void> CampusSettings::changeFull(bool value)
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (m->busy)
        co_return;
    if (value) {
        QCoro::Task<bool> asking = confirm(
            QStringLiteral("允许完整课表访问"),
            QStringLiteral("这样芷岫还能帮您查老师、教室等信息。您课表里的教师、教室、教学班、课程"
                           "性质、备注等全部字段都会上传。学校登录凭据和其他校园业务不在其中。开启"
                           "后，再同步一次课表就好了。"),
            QStringLiteral("允许完整访问"));
        const bool confirmed = co_await asking;
        if (!self)
            co_return;
        rebuild();
        if (!confirmed)
            co_return;
    }
    QCoro::Task<void> running
        = run([m, value]() -> QCoro::Task<void> { return authorizeIn(m, true, value); });
    co_await running;
}

QCoro::Task<void> CampusSettings::changeGrades(bool value)
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (m->busy)
        co_return;
    QCoro::Task<bool> asking = value
        ? confirm(QStringLiteral("允许访问成绩与学分"),
                  QStringLiteral(
                      "开启后，芷岫可以帮您查看成绩和学分。我们只上传课程名称、课程代码、学年学期、"
                      "成绩、学分、绩点、课程性质、考试性质和成绩备注，不上传学校登录凭据、学号或姓"
                      "名。数据加密保存，回答时相关内容会交给模型服务处理。是否开放成绩，由您单独决"
                      "定。"),
                  QStringLiteral("允许访问"))
        : confirm(QStringLiteral("关闭成绩与学分访问"),
                  QStringLiteral("关闭后，芷岫就不能再查看您的成绩了，我们会删除服务器保存的成绩。"
                                 "已有聊天会保留。"),
                  QStringLiteral("关闭并删除"));
    const bool confirmed = co_await asking;
    if (!self)
        co_return;
    rebuild();
    if (!confirmed)
        co_return;
    QCoro::Task<void> running
        = run([m, value]() -> QCoro::Task<void> { return authorizeGradesIn(m, value); });
    co_await running;
}

// Switching off is a single request to the service, while switching on needs a browser visit to
// obtain the service's login session. The question names the service and adds a paragraph for the
// three keys known here; other keys get the common text alone.
QCoro::Task<void> CampusSettings::changeService(QString key, bool value)
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (m->busy)
        co_return;
    const QString label = serviceLabel(key);
    QString paragraph;
    if (key == u"messages")
        paragraph = QStringLiteral(
            "\n\n芷岫默认只看未读消息的列表和摘要，不主动标记已读。已经读过的消息可以查看正文；如"
            "果您想让芷岫看未读消息的完整正文，需要另外开启，学校可能会把它变成已读。");
    else if (key == u"study_status")
        paragraph = QStringLiteral(
            "\n\n您可以直接问芷岫：还差多少学分、哪些课已经修完、培养方案有哪些要求。");
    else if (key == u"empty_classroom")
        paragraph = QStringLiteral("\n\n告诉芷岫您想去的校区和时间，就能查空闲教室。结果来自学校课"
                                   "表，现场是否有人还需要您到场看看。");
    const QString common = QStringLiteral(
        "开启后，您直接问芷岫就好，不用每次手动同步。我们会将这个功能的登录会话加密保存在学校管理"
        "的芷岫服务器，方便在您需要时向学校查询。密码和统一认证主会话仍只留在本设备。开启保持登录"
        "后，我们会自动恢复连接；学校要求验证码时，再请您验证一下。\n\n我们重视您的隐私，也尽最大"
        "可能保证您的数据留在校内。授权数据只用于您开启的校园查询和芷岫回答，不作其他用途。查询缓"
        "存和模型上下文加密保存；为了回答您的问题，相关内容会交给当前模型服务处理。\n\n您可以随时"
        "关闭。我们会删除这个功能的登录会话和查询缓存；已有聊天、文件，以及模型已经处理的内容无法"
        "随之撤回。");
    QCoro::Task<bool> asking = value
        ? confirm(QStringLiteral("允许查询") + label, common + paragraph,
                  QStringLiteral("同意并连接"))
        : confirm(QStringLiteral("关闭") + label,
                  QStringLiteral("关闭后，芷岫就不能再帮您查询") + label
                      + QStringLiteral("了。我们会删除这个功能在服务器保存的登录会话和查询缓存，已"
                                       "有聊天会保留。"),
                  QStringLiteral("关闭并删除"));
    const bool confirmed = co_await asking;
    if (!self)
        co_return;
    rebuild();
    if (!confirmed)
        co_return;
    // The lambda contains no co_await, so it is a plain function that hands on the inner task. Its
    // throw therefore leaves action() directly, which run() calls inside its try block.
    QCoro::Task<void> running = run([this, self, m, key, value]() -> QCoro::Task<void> {
        if (!value)
            return closeServiceIn(m, key);
        if (!self)
            throw SectionGone();
        // A new connection starts without access to the full text of unread messages;
        // changeUnreadDetail() is the way to add it.
        return connectService(key, false);
    });
    co_await running;
}

// The flag travels only with a connect request, so turning it on or off repeats the whole
// connection to the messages service, browser visit included. Only turning it on is confirmed.
QCoro::Task<void> CampusSettings::changeUnreadDetail(bool value)
{
    QPointer<CampusSettings> self(this);
    if (m_model->busy)
        co_return;
    if (value) {
        QCoro::Task<bool> asking = confirm(
            QStringLiteral("读取未读消息完整正文"),
            QStringLiteral("想让芷岫帮您看未读消息的完整内容吗？芷岫不会主动标记已读，但学校可能在"
                           "打开正文时自动把消息变成已读，目前还无法确认。如果您介意，可以先不开，"
                           "芷岫仍能帮您看列表和摘要。"),
            QStringLiteral("我了解并允许"));
        const bool confirmed = co_await asking;
        if (!self)
            co_return;
        rebuild();
        if (!confirmed)
            co_return;
    }
    QCoro::Task<void> running = run([this, self, value]() -> QCoro::Task<void> {
        if (!self)
            throw SectionGone();
        return connectService(QStringLiteral("messages"), value);
    });
    co_await running;
}

// Without a session or preferences there is no log, and the ledger shows the service's grants
// alone.
std::vector<ConsentLedgerRow> CampusSettings::ledger() const
{
    const std::optional<CampusUploadLog> log = uploadLog(*m_model);
    return consentLedger(timetableState(), gradesState(), m_model->services,
                         log ? log->entries() : std::vector<CampusUpload>());
}

// Sends the session picked up in the browser to the service and records the hand-over. It neither
// confirms nor sets the busy flag, so the change methods call it inside run(). A cancelled visit
// ends it without a request or an error.
QCoro::Task<void> CampusSettings::connectService(QString key, bool allowUnreadDetail)
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    if (!m->session)
        co_return;
    // Read before the visit, so the request carries the version of the state from which the user
    // started.
    const campus_api::ServiceState state = serviceState(key);
    TquBrowserPage::Parameters parameters;
    parameters.service = key;
    QCoro::Task<std::optional<QVariant>> browsing = browse(std::move(parameters));
    const std::optional<json> result = resultObject(co_await browsing);
    if (!result)
        co_return;
    json body = json::object();
    body["version"] = state.version;
    // Read after the visit, because the user may have logged in during it.
    body["source_id"] = nullable(m->session->sourceId());
    if (result->contains("cookies"))
        body["cookies"] = (*result)["cookies"];
    body["consent_version"] = "tqu-server-query-v1";
    body["allow_unread_detail"] = allowUnreadDetail;
    // The login is confirmed only once the service has accepted the session. The pending login is
    // dropped on both paths, and a failure is thrown on for run() to show.
    try {
        QCoro::Task<json> connecting = campus_api::connectService(clientOf(*m), key, body);
        json answer = co_await connecting;
        storeService(*m, key, std::move(answer));
        QCoro::Task<void> confirming = m->session->confirmLogin();
        co_await confirming;
    } catch (...) {
        m->session->setPendingLogin(nullptr);
        throw;
    }
    m->session->setPendingLogin(nullptr);
    // Only the cookie names go into the log, not their values. For example, "a=1; b=2" is split at
    // the semicolons, cut at the first equals sign and trimmed, and is logged as 登录会话（a、b）.
    QStringList names;
    for (const QString &piece :
         QString::fromStdString(result->value("cookies", std::string())).split(u';'))
        if (const QString name = piece.section(u'=', 0, 0).trimmed(); !name.isEmpty())
            names << name;
    logUpload(*m, key, QStringLiteral("tqu-server-query-v1"),
              QStringLiteral("登录会话（%1）").arg(names.join(QStringLiteral("、"))));
    // Only a connection the service took is announced.
    if (self)
        ui::showNotice(this, serviceLabel(key) + QStringLiteral("已连接，以后直接问芷岫就好"));
}

// Reads the current term at the university and uploads it, with the grant checked both before and
// after the visit. Each failed check throws before the upload, so the stored timetable stays as it
// was.
QCoro::Task<void> CampusSettings::sync()
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    QCoro::Task<void> running = run([this, self, m]() -> QCoro::Task<void> {
        // Fixed before the visit and used in the upload, so the data goes up under the source that
        // was checked here.
        const std::optional<QString> source = m->session ? m->session->sourceId() : std::nullopt;
        QCoro::Task<json> first = campus_api::timetable(clientOf(*m));
        m->timetable = co_await first;
        const campus_api::TimetableState before = campus_api::readTimetable(m->timetable);
        // The grant must be enabled and belong to this device's login. The test for a missing
        // source is needed on its own, since two absent ids would compare as equal.
        if (!before.enabled || !source || before.sourceId != source)
            throw CampusFailure(
                QStringLiteral("请先在本设备登录并授权；切换同步设备需先关闭旧授权"));
        if (!self)
            throw SectionGone();
        // The guard is tested just before browse(), because the request above was a wait in which
        // the section may have gone.
        TquBrowserPage::Parameters parameters;
        parameters.timetable = true;
        QCoro::Task<std::optional<QVariant>> browsing = browse(std::move(parameters));
        const std::optional<json> result = resultObject(co_await browsing);
        if (!result)
            co_return;
        // Nothing goes up under a grant that changed while the university was read.
        QCoro::Task<json> second = campus_api::timetable(clientOf(*m));
        m->timetable = co_await second;
        const campus_api::TimetableState after = campus_api::readTimetable(m->timetable);
        // A version equal to the earlier one is taken as proof that the grant is unchanged. Had
        // the user switched full access off in the meantime, the fields would otherwise be chosen
        // by an outdated consent.
        if (after.version != before.version || !after.enabled)
            throw CampusFailure(QStringLiteral("读取期间授权已变更，本次课表没有上传，请重试"));
        const std::optional<qint64> year = integerMember(*result, "year");
        const std::optional<qint64> semester = integerMember(*result, "semester");
        // The missing values are tested first, so neither optional is dereferenced while empty.
        // Semester 3 of 2100 passes; semester 0 or 4, or the year 1999, does not.
        if (!year || *year < 2000 || *year > 2100 || !semester || *semester < 1 || *semester > 3)
            throw CampusFailure(QStringLiteral("未能识别学校当前学期，请稍后重试"));
        // The fields are cut down to what the grant just read allows, before anything is put into
        // the request body.
        const json filtered = campus::filterTquCourses(*result, after.full);
        // The date read at the university wins. Failing that, the one the service holds for the
        // same year and semester is sent back, so that this upload does not blank it. With
        // neither, null is sent.
        json monday = nullptr;
        if (const std::optional<QString> own = campus::tquWeekOneMonday(*result))
            monday = own->toStdString();
        else
            for (const campus_api::TimetableTerm &term : after.terms)
                if (term.year == *year && term.semester == *semester) {
                    monday = term.weekOneMonday;
                    break;
                }
        json body = json::object();
        body["version"] = after.version;
        body["source_id"] = nullable(source);
        body["year"] = *year;
        body["semester"] = *semester;
        body["week_one_monday"] = monday;
        body["kbList"] = filtered.value("kbList", json::array());
        body["sjkList"] = filtered.value("sjkList", json::array());
        QCoro::Task<json> uploading = campus_api::uploadTimetable(clientOf(*m), std::move(body));
        m->timetable = co_await uploading;
        // Logged only after the service has answered. For 2024, semester 2 and 12 entries in
        // kbList under a basic grant, the summary is 2024–2025 · 第2学期 · 12 门课程 · 基本字段. Entries in
        // sjkList are not counted.
        logUpload(*m, QStringLiteral("timetable"), QStringLiteral("tqu-timetable-v1"),
                  QStringLiteral("%1–%2 · 第%3学期 · %4 门课程 · %5")
                      .arg(*year)
                      .arg(*year + 1)
                      .arg(*semester)
                      .arg(filtered.value("kbList", json::array()).size())
                      .arg(after.full ? QStringLiteral("完整字段") : QStringLiteral("基本字段")));
        if (self)
            ui::showNotice(this, QStringLiteral("当前学期全部课表已同步"));
    });
    co_await running;
}

// Follows the same order as sync(): check the grant, visit the university, check again, filter,
// upload, log. A cancelled visit ends it quietly between the two checks.
QCoro::Task<void> CampusSettings::syncGrades()
{
    QPointer<CampusSettings> self(this);
    std::shared_ptr<Model> m = m_model;
    QCoro::Task<void> running = run([this, self, m]() -> QCoro::Task<void> {
        const std::optional<QString> source = m->session ? m->session->sourceId() : std::nullopt;
        QCoro::Task<json> first = campus_api::grades(clientOf(*m));
        m->grades = co_await first;
        const campus_api::GradesState before = campus_api::readGrades(m->grades);
        if (!before.enabled || !source || before.sourceId != source)
            throw CampusFailure(QStringLiteral("请先用本设备登录态授权成绩访问"));
        if (!self)
            throw SectionGone();
        TquBrowserPage::Parameters parameters;
        parameters.grades = true;
        QCoro::Task<std::optional<QVariant>> browsing = browse(std::move(parameters));
        const std::optional<json> result = resultObject(co_await browsing);
        if (!result)
            co_return;
        QCoro::Task<json> second = campus_api::grades(clientOf(*m));
        m->grades = co_await second;
        const campus_api::GradesState after = campus_api::readGrades(m->grades);
        // Besides the version, the source must still be this device's, so grades read under one
        // login are not stored under a grant for another.
        if (!after.enabled || after.version != before.version || after.sourceId != source)
            throw CampusFailure(QStringLiteral("读取期间成绩授权已变更，本次成绩未上传"));
        json body = json::object();
        body["version"] = after.version;
        body["source_id"] = nullable(source);
        body["records"] = campus::filterTquGrades(*result);
        // Counted before the body is moved into the request, after which its contents can no
        // longer be relied on.
        const std::size_t records = body["records"].size();
        QCoro::Task<json> uploading = campus_api::uploadGrades(clientOf(*m), std::move(body));
        m->grades = co_await uploading;
        // The grades requests carry no consent version, so none is logged and the ledger leaves
        // that part out.
        logUpload(*m, QStringLiteral("grades"), QString(),
                  QStringLiteral("%1 条成绩记录").arg(records));
        if (self)
            ui::showNotice(this, QStringLiteral("全部已公布成绩与学分已同步"));
    });
    co_await running;
}

} // namespace zhixiu
