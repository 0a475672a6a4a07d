#pragma once

#include <QString>
#include <QStringList>

#include <array>

namespace zhixiu::campus {

// The four university sites. The host names are settings: built in, overridable through
// ZHIXIU_CAS_HOST, ZHIXIU_JW_HOST, ZHIXIU_MSG_HOST and ZHIXIU_PORTAL_HOST (read once).
struct SchoolHosts
{
    QString cas;
    QString academicAffairs;
    QString messagePlatform;
    QString portal;
};

const SchoolHosts &schoolHosts();

// "https://" + host + path, in the order cookie snapshots list them; these exact texts key
// the stored cookie map.
QString casOrigin();
QString academicAffairsOrigin();
QString messagePlatformOrigin();
QString portalOrigin();
const std::array<QString, 4> &schoolOrigins();

// A connectable campus service: its key for the service, its label, the origin whose cookies
// it needs, the only cookie names that may be handed over for it, the page on its site whose
// session is handed over and the path on its site that CAS sends the ticket to.
struct CampusService
{
    QString key;
    QString label;
    QString origin;
    QStringList businessCookies;
    QString entryPath;
    QString loginPath;
};

// "study_status", "messages", "empty_classroom", always in this order.
const std::array<CampusService, 3> &campusServices();
const CampusService *campusService(const QString &key);

} // namespace zhixiu::campus
