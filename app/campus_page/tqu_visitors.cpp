#include "campus_page/tqu_visitors.h"

#include "ui/navigator.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zhixiu::campus {

using json = nlohmann::ordered_json;

TquBrowserPage::Parameters browserParameters(std::shared_ptr<TquSession> session,
                                             std::shared_ptr<platform::SecureRandom> random,
                                             const TquVisitRequest &request)
{
    TquBrowserPage::Parameters parameters;
    parameters.session = std::move(session);
    parameters.random = std::move(random);
    parameters.updatePassword = request.mode == TquVisitMode::UpdatePassword;
    parameters.timetable = request.mode == TquVisitMode::Timetable;
    parameters.grades = request.mode == TquVisitMode::Grades;
    if (request.mode == TquVisitMode::Service)
        parameters.service = request.service;
    return parameters;
}

std::optional<TquVisitResult> visitResult(const std::optional<QVariant> &result)
{
    if (!result)
        return std::nullopt;
    if (result->metaType() == QMetaType::fromType<TquVisitResult>())
        return result->value<TquVisitResult>();
    TquVisitResult visit;
    if (result->typeId() != QMetaType::QVariantMap)
        return visit;
    const QVariantMap map = result->toMap();
    visit.retry = map.value(QStringLiteral("retry")).toBool();
    visit.cookies = map.value(QStringLiteral("cookies")).toString();
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson();
    visit.data = json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    return visit;
}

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
    for (QWidget *widget = m_anchor ? m_anchor->parentWidget() : nullptr; widget && !navigator;
         widget = widget->parentWidget()) {
        if (auto *page = qobject_cast<ui::Page *>(widget))
            navigator = page->navigator();
        else
            navigator = qobject_cast<ui::Navigator *>(widget);
    }
    if (!navigator)
        co_return std::nullopt;
    auto *page
        = new TquBrowserPage(browserParameters(std::move(session), m_random, request), m_options);
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page);
    co_return visitResult(co_await pushed);
}

} // namespace zhixiu::campus
