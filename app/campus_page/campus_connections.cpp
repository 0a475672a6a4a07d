#include "campus_page/campus_connections.h"

#include "campus/tqu_session.h"
#include "platform/device_notifications.h"
#include "service/account.h"
#include "service/campus_api.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "service/shared_outcome.h"
#include "ui/log.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>

namespace zhixiu::campus {

using json = nlohmann::ordered_json;

namespace {

const char *const kServiceKeys[] = {"study_status", "messages", "empty_classroom"};

// A JSON value as text: a string as it is, anything else as compact JSON.
QString textForm(const json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

std::optional<QString> stringAt(const json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

bool trueAt(const json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

ui::Navigator *navigatorOf(QWidget *screen)
{
    for (QWidget *widget = screen ? screen->parentWidget() : nullptr; widget;
         widget = widget->parentWidget()) {
        if (auto *navigator = qobject_cast<ui::Navigator *>(widget))
            return navigator;
    }
    return nullptr;
}

bool dialogOpen()
{
    if (QApplication::activeModalWidget())
        return true;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<QDialog *>(widget))
            return true;
    }
    return false;
}

bool tabStop(QWidget *widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy()
        && widget->isEnabled() && widget->isVisible();
}

// Holds the hidden visit over the conversation screen. Covered, it lies beneath the screen's
// own widgets behind an opaque cover and takes neither clicks nor the focus; the web view stays
// shown, since a hidden page stops its timers and may lay out at 0x0. Uncovered, it lies on
// top and keeps Tab to itself.
class VisitOverlay : public QWidget
{
public:
    VisitOverlay(QWidget *screen, TquBrowserPage *page)
        : QWidget(screen)
    {
        setObjectName(QStringLiteral("campus-visit"));
        m_stack = new QStackedLayout(this);
        m_stack->setStackingMode(QStackedLayout::StackAll);
        m_stack->setContentsMargins(0, 0, 0, 0);
        m_stack->addWidget(page);
        m_cover = new QWidget(this);
        m_cover->setObjectName(QStringLiteral("campus-visit-cover"));
        m_cover->setAutoFillBackground(true);
        m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_stack->addWidget(m_cover);
        setGeometry(screen->rect());
        screen->installEventFilter(this);
        cover();
        show();
    }

    bool covered() const { return m_covered; }

    void cover()
    {
        m_covered = true;
        m_stack->setCurrentWidget(m_cover);
        m_cover->show();
        m_cover->raise();
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        setEnabled(false);
        lower();
    }

    void uncover()
    {
        m_covered = false;
        m_cover->hide();
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        setEnabled(true);
        raise();
        QWidget *first = firstStop();
        if (first)
            first->setFocus(Qt::OtherFocusReason);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return false;
    }

    bool focusNextPrevChild(bool next) override
    {
        if (m_covered)
            return QWidget::focusNextPrevChild(next);
        QWidget *from = QApplication::focusWidget();
        if (!from || !isAncestorOf(from))
            from = this;
        QWidget *widget = from;
        do {
            widget = next ? widget->nextInFocusChain() : widget->previousInFocusChain();
            if (widget != this && isAncestorOf(widget) && tabStop(widget)) {
                widget->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
                return true;
            }
        } while (widget && widget != from);
        return true;
    }

private:
    QWidget *firstStop()
    {
        for (QWidget *widget = nextInFocusChain(); widget && widget != this;
             widget = widget->nextInFocusChain()) {
            if (isAncestorOf(widget) && tabStop(widget))
                return widget;
        }
        return nullptr;
    }

    QStackedLayout *m_stack;
    QWidget *m_cover;
    bool m_covered = true;
};

} // namespace

struct CampusConnections::State
{
    QPointer<ChatClient> client;
    platform::Platform platform;
    QPointer<QWidget> screen;
    std::function<bool()> isMounted;
    CampusConnectionsOptions options;
    QPointer<QTimer> timer;

    QPointer<VisitOverlay> overlay;
    QPointer<TquBrowserPage> page;
    std::shared_ptr<SharedOutcome<std::optional<QVariant>>> pending;
    bool running = false;
    bool disposed = false;
    std::optional<QString> dismissed;
    QHash<QString, QDateTime> suppressed;
    // The application has told about its state since this object began; until then it counts
    // as in front.
    bool lifecycleReported = false;
    // The running visit came into view: only then is a visit without result the user's cancel.
    bool promptShown = false;

    QDateTime now() const
    {
        return options.clock ? options.clock() : QDateTime::currentDateTimeUtc();
    }

    bool mounted() const
    {
        return !disposed && screen && isMounted && isMounted() && navigatorOf(screen);
    }

    bool inFront() const
    {
        return !lifecycleReported || QGuiApplication::applicationState() == Qt::ApplicationActive;
    }

    // Nothing lies on the conversation screen: no page pushed, no dialog open.
    bool onTop() const
    {
        ui::Navigator *navigator = navigatorOf(screen);
        if (!navigator || !navigator->pages().isEmpty() || dialogOpen())
            return false;
        QWidget *current = navigator->currentWidget();
        return current && (current == screen || current->isAncestorOf(screen));
    }

    void complete(std::optional<QVariant> result)
    {
        if (pending && !pending->settled())
            pending->succeed(std::move(result));
    }

    void removeOverlay()
    {
        page = nullptr;
        if (!overlay)
            return;
        QWidget *focused = QApplication::focusWidget();
        const bool hadFocus = promptShown || (focused && overlay->isAncestorOf(focused));
        delete overlay.data();
        if (hadFocus && screen)
            screen->setFocus(Qt::OtherFocusReason);
    }

    void wantsUser(bool wanted)
    {
        if (!overlay || !page)
            return;
        if (wanted) {
            // Only over the conversation: anywhere else the visit makes way.
            if (!mounted() || !onTop()) {
                complete(std::nullopt);
                return;
            }
            promptShown = true;
            overlay->uncover();
            return;
        }
        if (overlay->covered())
            return;
        QWidget *focused = QApplication::focusWidget();
        const bool hadFocus = focused && overlay->isAncestorOf(focused);
        overlay->cover();
        if (hadFocus && screen)
            screen->setFocus(Qt::OtherFocusReason);
    }

    // The hidden visit for one service; its result, or none when it was cancelled or made way.
    static QCoro::Task<std::optional<QVariant>>
    visit(std::shared_ptr<State> s, std::shared_ptr<TquSession> session, QString key)
    {
        s->pending = std::make_shared<SharedOutcome<std::optional<QVariant>>>();
        s->promptShown = false;
        std::shared_ptr<SharedOutcome<std::optional<QVariant>>> pending = s->pending;
        TquBrowserPage::Parameters parameters;
        parameters.session = session;
        parameters.random = s->platform.random;
        parameters.service = key;
        parameters.onResult = [pending](std::optional<QVariant> result) {
            if (!pending->settled())
                pending->succeed(std::move(result));
        };
        auto *page = new TquBrowserPage(std::move(parameters), s->options.page);
        s->page = page;
        s->overlay = new VisitOverlay(s->screen, page);
        std::weak_ptr<State> weak = s;
        QObject::connect(page, &TquBrowserPage::wantsUserChanged, s->overlay.data(),
                         [weak](bool wanted) {
                             if (std::shared_ptr<State> t = weak.lock())
                                 t->wantsUser(wanted);
                         });
        if (page->wantsUser())
            s->wantsUser(true);
        std::optional<QVariant> result;
        try {
            QCoro::Task<std::optional<QVariant>> waiting = pending->wait();
            result = co_await waiting;
        } catch (...) { }
        if (s->pending == pending)
            s->pending.reset();
        s->removeOverlay();
        co_return result;
    }

    static QCoro::Task<void> pass(std::shared_ptr<State> s)
    {
        QCoro::Task<json> asking = campus_api::services(*s->client);
        const json services = co_await asking;
        if (s->disposed)
            co_return;
        for (const char *key : kServiceKeys) {
            if (!services.is_object())
                co_return;
            const auto found = services.find(key);
            if (found == services.end() || !found->is_object())
                continue;
            const json member = *found;
            const std::optional<QString> state = stringAt(member, "state");
            if (!trueAt(member, "enabled") || !state
                || (*state != u"login_required" && *state != u"verification_required"))
                continue;
            const json version = member.contains("version") ? member.at("version") : json();
            const QString k = QString::fromLatin1(key) + u':' + textForm(version);
            if (const auto until = s->suppressed.constFind(k);
                until != s->suppressed.cend() && s->now() < *until)
                continue;

            if (!s->client)
                co_return;
            QCoro::Task<AccountIdentity> identifying = loadAccountIdentity(*s->client);
            const AccountIdentity identity = co_await identifying;
            if (!identity.complete || !s->client || s->disposed)
                co_return;
            auto session
                = std::make_shared<TquSession>(s->client->origin(), identity.username,
                                               s->platform.secureStore, s->platform.random);
            QCoro::Task<void> loading = session->load();
            co_await loading;
            const std::optional<QString> sourceId = session->sourceId();
            const QString seen = sourceId.value_or(QStringLiteral("null")) + u':'
                + QString::number(session->revision());
            if (s->dismissed == seen)
                continue;
            // Connected from another device: that device repairs it.
            if (!sourceId || stringAt(member, "source_id") != sourceId || s->disposed)
                continue;
            if (!s->mounted() || !s->onTop())
                continue;

            s->suppressed.insert(k, s->now().addMSecs(s->options.pause.count()));
            QCoro::Task<std::optional<QVariant>> visiting
                = visit(s, session, QString::fromLatin1(key));
            const std::optional<QVariant> result = co_await visiting;
            if (s->disposed)
                co_return;
            const bool isObject = result && result->typeId() == QMetaType::QVariantMap;
            if (!isObject) {
                // A visit that never came into view made way for another screen; the user did
                // not answer, so the service is tried again after the pause.
                if (s->promptShown)
                    s->dismissed = seen;
                co_return;
            }
            const QVariantMap answer = result->toMap();
            if (answer.value(QStringLiteral("retry")).toBool())
                continue;

            const QVariant cookies = answer.value(QStringLiteral("cookies"));
            json body = json::object();
            body["version"] = version;
            body["source_id"] = sourceId->toStdString();
            body["cookies"] = cookies.typeId() == QMetaType::QString
                ? json(cookies.toString().toStdString())
                : json();
            body["consent_version"] = "tqu-server-query-v1";
            body["allow_unread_detail"] = trueAt(member, "allow_unread_detail");
            try {
                if (!s->client)
                    throw std::runtime_error("the client went away");
                QCoro::Task<json> connecting
                    = campus_api::connectService(*s->client, QString::fromLatin1(key), body);
                co_await connecting;
                QCoro::Task<void> confirming = session->confirmLogin();
                co_await confirming;
            } catch (...) {
                session->setPendingLogin(nullptr);
                throw;
            }
            session->setPendingLogin(nullptr);
            s->dismissed.reset();
            s->suppressed.remove(k);
        }
    }

    static QCoro::Task<void> check(std::shared_ptr<State> s)
    {
        if (s->disposed || s->running || !s->mounted()
            || !platform::DeviceNotifications::supported() || !s->inFront() || !s->onTop()
            || !s->client)
            co_return;
        s->running = true;
        try {
            QCoro::Task<void> passing = pass(s);
            co_await passing;
        } catch (...) {
            qCDebug(lcUi) << "campus service check failed:" << currentErrorKind();
        }
        s->running = false;
    }

    void dispose()
    {
        disposed = true;
        complete(std::nullopt);
        if (timer)
            timer->stop();
        removeOverlay();
    }
};

CampusConnections::CampusConnections(ChatClient &client, platform::Platform platform,
                                     QWidget *screen, std::function<bool()> isMounted,
                                     CampusConnectionsOptions options)
    : m_state(std::make_shared<State>())
{
    State &s = *m_state;
    s.client = &client;
    s.platform = std::move(platform);
    s.screen = screen;
    s.isMounted = std::move(isMounted);
    s.options = std::move(options);
    std::weak_ptr<State> weak = m_state;
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [weak] {
        if (std::shared_ptr<State> t = weak.lock())
            t->lifecycleReported = true;
    });
    if (!platform::DeviceNotifications::supported())
        return;
    s.timer = new QTimer(this);
    connect(s.timer, &QTimer::timeout, this, [this] { runDetached(check()); });
    s.timer->start(s.options.interval);
    runDetached(check());
}

CampusConnections::~CampusConnections()
{
    dispose();
}

QCoro::Task<void> CampusConnections::check()
{
    return State::check(m_state);
}

void CampusConnections::dispose()
{
    m_state->dispose();
}

bool CampusConnections::running() const
{
    return m_state->running;
}

bool CampusConnections::disposed() const
{
    return m_state->disposed;
}

std::optional<QString> CampusConnections::dismissed() const
{
    return m_state->dismissed;
}

QHash<QString, QDateTime> CampusConnections::suppressed() const
{
    return m_state->suppressed;
}

TquBrowserPage *CampusConnections::visit() const
{
    return m_state->page;
}

} // namespace zhixiu::campus
