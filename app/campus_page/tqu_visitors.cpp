/*
 * Runs one campus visit as a page pushed onto the navigator found above the anchor widget, and
 * hands the page's result back to the awaiting caller. The navigator is looked up anew for each
 * visit, so the anchor need not have one yet when the visitor is made.
 */
#include "campus_page/tqu_visitors.h"

#include "ui/navigator.h"

namespace zhixiu::campus {

NavigatorVisitor::NavigatorVisitor(QWidget *anchor, std::shared_ptr<platform::SecureRandom> random,
                                   TquBrowserPageOptions options)
    : m_anchor(anchor)
    , m_random(std::move(random))
    , m_options(std::move(options))
{ }

QCoro::Task<std::optional<TquVisitResult>>
NavigatorVisitor::visit(std::shared_ptr<TquSession> session, TquVisitRequest request)
{
    ui::Navigator *navigator = nullptr;
    // The walk starts at the anchor's parent. A page without a navigator doesn't end it; the
    // search goes on upwards.
    for (QWidget *widget = m_anchor ? m_anchor->parentWidget() : nullptr; widget && !navigator;
         widget = widget->parentWidget()) {
        if (auto *page = qobject_cast<ui::Page *>(widget))
            navigator = page->navigator();
        else
            navigator = qobject_cast<ui::Navigator *>(widget);
    }
    if (!navigator)
        co_return std::nullopt;
    auto *page = new TquBrowserPage(std::move(session), m_random, std::move(request), m_options);
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page);
    const std::optional<QVariant> result = co_await pushed;
    // No result and a value of another type both come back as nullopt.
    if (!result || result->metaType() != QMetaType::fromType<TquVisitResult>())
        co_return std::nullopt;
    co_return result->value<TquVisitResult>();
}

} // namespace zhixiu::campus
