#include "campus_page/campus_connections.h"

#include "campus/school_sites.h"
#include "campus/tqu_session.h"
#include "campus_page/tqu_visitors.h"
#include "campus_page/visit_overlay.h"
#include "platform/device_notifications.h"
#include "service/shared_outcome.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>

namespace zhixiu::campus {

namespace {

// A cancel sooner than this after the prompt came into view was no answer to it: a key or
// click meant for the conversation.
constexpr qint64 kDeliberateMs = 1000;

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

QString promptName(const QString &key)
{
    const CampusService *service = campusService(key);
    return (service ? service->label : key) + QStringLiteral("需要重新登录学校账号");
}

} // namespace

class CampusConnections::Visitor : public TquRepairVisitor,
                                   public std::enable_shared_from_this<Visitor>
{
public:
    std::shared_ptr<platform::SecureRandom> random;
    QPointer<QWidget> screen;
    std::function<bool()> isMounted;
    CampusConnectionsOptions options;

    QPointer<VisitOverlay> overlay;
    QPointer<TquBrowserPage> page;
    std::shared_ptr<SharedOutcome<std::optional<TquVisitResult>>> pending;
    bool disposed = false;
    // The application has told about its state since the screen began; until then it counts
    // as in front.
    bool lifecycleReported = false;
    QString prompt;
    // When the running visit came into view: only from then on is a visit without result the
    // user's cancel.
    std::optional<QDateTime> shownAt;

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

    bool canVisit() const override
    {
        return mounted() && platform::DeviceNotifications::supported() && inFront() && onTop();
    }

    void complete(std::optional<TquVisitResult> result)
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
        const bool hadFocus = focused && overlay->isAncestorOf(focused);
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
            if (overlay->covered())
                shownAt = now();
            overlay->uncover(prompt);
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

    QCoro::Task<std::optional<TquVisitResult>> visit(std::shared_ptr<TquSession> session,
                                                     TquVisitRequest request) override
    {
        return visitIn(shared_from_this(), std::move(session), std::move(request));
    }

    static QCoro::Task<std::optional<TquVisitResult>> visitIn(std::shared_ptr<Visitor> v,
                                                              std::shared_ptr<TquSession> session,
                                                              TquVisitRequest request)
    {
        const TquVisitResult retry {true, {}, {}};
        if (!v->canVisit())
            co_return retry;
        v->pending = std::make_shared<SharedOutcome<std::optional<TquVisitResult>>>();
        v->shownAt.reset();
        v->prompt = promptName(request.service);
        std::shared_ptr<SharedOutcome<std::optional<TquVisitResult>>> pending = v->pending;
        request.background = true;
        auto *page = new TquBrowserPage(std::move(session), v->random, std::move(request),
                                        v->options.page);
        page->setOnResult([pending](std::optional<TquVisitResult> result) {
            if (!pending->settled())
                pending->succeed(std::move(result));
        });
        v->page = page;
        v->overlay = new VisitOverlay(v->screen, page);
        std::weak_ptr<Visitor> weak = v;
        QObject::connect(page, &TquBrowserPage::wantsUserChanged, v->overlay.data(),
                         [weak](bool wanted) {
                             if (std::shared_ptr<Visitor> t = weak.lock())
                                 t->wantsUser(wanted);
                         });
        if (page->wantsUser())
            v->wantsUser(true);
        QCoro::Task<std::optional<TquVisitResult>> waiting = pending->wait();
        const std::optional<TquVisitResult> result = co_await waiting;
        if (v->pending == pending)
            v->pending.reset();
        v->removeOverlay();
        if (v->disposed)
            co_return retry;
        if (!result) {
            // A visit that never came into view made way for another screen, and a cancel at
            // once was no answer: either is tried again after the pause.
            const bool answered = v->shownAt && v->shownAt->msecsTo(v->now()) >= kDeliberateMs;
            if (answered)
                co_return std::nullopt;
            co_return retry;
        }
        co_return result;
    }

    void dispose()
    {
        disposed = true;
        complete(std::nullopt);
        removeOverlay();
    }
};

CampusConnections::CampusConnections(std::shared_ptr<platform::SecureRandom> random,
                                     QWidget *screen, std::function<bool()> isMounted,
                                     CampusConnectionsOptions options)
    : m_visitor(std::make_shared<Visitor>())
{
    Visitor &v = *m_visitor;
    v.random = std::move(random);
    v.screen = screen;
    v.isMounted = std::move(isMounted);
    v.options = std::move(options);
    std::weak_ptr<Visitor> weak = m_visitor;
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [weak] {
        if (std::shared_ptr<Visitor> t = weak.lock())
            t->lifecycleReported = true;
    });
}

CampusConnections::~CampusConnections()
{
    dispose();
}

std::shared_ptr<TquRepairVisitor> CampusConnections::visitor() const
{
    return m_visitor;
}

void CampusConnections::dispose()
{
    m_visitor->dispose();
}

bool CampusConnections::disposed() const
{
    return m_visitor->disposed;
}

TquBrowserPage *CampusConnections::visit() const
{
    return m_visitor->page;
}

} // namespace zhixiu::campus
