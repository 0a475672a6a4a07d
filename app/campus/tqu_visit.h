#pragma once

#include <QCoroTask>
#include <QMetaType>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace zhixiu::campus {

class TquSession;

// What a visit of the campus browser is for.
enum class TquVisitMode {
    Login, // establish (or refresh) the device's university login
    UpdatePassword, // the same, with the CAS cookies left out so the form asks again
    Timetable, // read the current term's timetable from the academic-affairs site
    Grades, // read the grades from the academic-affairs site
    Service, // hand one campus service's session over (`service` names it)
};

struct TquVisitRequest
{
    TquVisitMode mode = TquVisitMode::Login;
    // The campus service key for TquVisitMode::Service.
    QString service;
    // A repair started by the app, not by the user: the browser works out of sight and asks
    // for the user only when it must.
    bool background = false;
};

// What a finished visit brought back. An absent result means the user cancelled.
struct TquVisitResult
{
    // A background visit failed; the caller tries again later.
    bool retry = false;
    // TquVisitMode::Service: the service's business cookies, one value per name.
    QString cookies;
    // Timetable and grades: the school's data as read, members in the school's order.
    nlohmann::ordered_json data;
};

// One visit of the campus browser for one account's records; the settings screen supplies one
// over its navigator, the conversation screen one over its overlay.
class TquVisitor
{
public:
    virtual ~TquVisitor() = default;
    virtual QCoro::Task<std::optional<TquVisitResult>> visit(std::shared_ptr<TquSession> session,
                                                             TquVisitRequest request)
        = 0;
};

} // namespace zhixiu::campus

Q_DECLARE_METATYPE(zhixiu::campus::TquVisitResult)
