#include "campus/school_sites.h"

#include <QtGlobal>

namespace zhixiu::campus {

namespace {

QString hostSetting(const char *variable, const char *builtIn)
{
    const QString value = qEnvironmentVariable(variable).trimmed().toLower();
    return value.isEmpty() ? QString::fromLatin1(builtIn) : value;
}

} // namespace

const SchoolHosts &schoolHosts()
{
    static const SchoolHosts hosts {
        hostSetting("ZHIXIU_CAS_HOST", "authserver.tqu.edu.cn"),
        hostSetting("ZHIXIU_JW_HOST", "jw.tqu.edu.cn"),
        hostSetting("ZHIXIU_MSG_HOST", "msg.tqu.edu.cn"),
        hostSetting("ZHIXIU_PORTAL_HOST", "portal.tqu.edu.cn"),
    };
    return hosts;
}

const std::array<QString, 4> &schoolOrigins()
{
    static const std::array<QString, 4> origins {
        u"https://" + schoolHosts().cas + u"/authserver/",
        u"https://" + schoolHosts().academicAffairs + u"/",
        u"https://" + schoolHosts().messagePlatform + u"/",
        u"https://" + schoolHosts().portal + u"/",
    };
    return origins;
}

QString casOrigin()
{
    return schoolOrigins()[0];
}
QString academicAffairsOrigin()
{
    return schoolOrigins()[1];
}
QString messagePlatformOrigin()
{
    return schoolOrigins()[2];
}
QString portalOrigin()
{
    return schoolOrigins()[3];
}

const std::array<CampusService, 3> &campusServices()
{
    static const std::array<CampusService, 3> services {
        CampusService {
            QStringLiteral("study_status"),
            QStringLiteral("学业状态"),
            academicAffairsOrigin(),
            {QStringLiteral("JSESSIONID"), QStringLiteral("SF_cookie_1"),
             QStringLiteral("_dx_captcha_vid"), QStringLiteral("_dx_uzZo5y")},
            QStringLiteral("/xsxy/xsxyqk_cxXsxyqkIndex.html?gnmkdm=N105515&layout=default"),
            QStringLiteral("/sso/jznewsixlogin")},
        CampusService {QStringLiteral("messages"),
                       QStringLiteral("智慧青棠消息"),
                       messagePlatformOrigin(),
                       {QStringLiteral("csid"), QStringLiteral("source"),
                        QStringLiteral("JSESSIONID"), QStringLiteral("SESSION")},
                       QStringLiteral("/pc/"),
                       QStringLiteral("/cas/login")},
        CampusService {QStringLiteral("empty_classroom"),
                       QStringLiteral("空闲教室"),
                       portalOrigin(),
                       {QStringLiteral("JSESSIONID"), QStringLiteral("route"),
                        QStringLiteral("zhqt_authorization"), QStringLiteral("PORTAL-TOKEN"),
                        QStringLiteral("SF_cookie_5")},
                       QStringLiteral("/pc/toEmptyRoom"),
                       QStringLiteral("/casLogin")},
    };
    return services;
}

const CampusService *campusService(const QString &key)
{
    for (const CampusService &service : campusServices())
        if (service.key == key)
            return &service;
    return nullptr;
}

} // namespace zhixiu::campus
