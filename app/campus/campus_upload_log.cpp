/*
 * Keeps a log as one compact JSON array under a single preferences key. Nothing is cached: a read
 * parses the stored text afresh, and an addition reads the list, puts the new entry in front and
 * writes the whole array back. The preferences are held by reference, so they must outlive the
 * log.
 */
#include "campus/campus_upload_log.h"

#include "platform/preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zhixiu::campus {

CampusUploadLog::CampusUploadLog(platform::Preferences &preferences, QString key)
    : m_preferences(preferences)
    , m_key(std::move(key))
{ }

std::vector<CampusUpload> CampusUploadLog::entries() const
{
    std::vector<CampusUpload> entries;
    const std::optional<QString> text = m_preferences.string(m_key);
    if (!text)
        return entries;
    // Text that does not parse yields an empty array, so the log reads as empty and the next
    // addition replaces that text.
    const QJsonArray list = QJsonDocument::fromJson(text->toUtf8()).array();
    for (const QJsonValue &value : list) {
        const QJsonObject entry = value.toObject();
        const QString grant = entry.value(u"grant").toString();
        // A missing or non-numeric time becomes -1 and drops the entry, while 0 is kept.
        const double at = entry.value(u"at").toDouble(-1);
        if (grant.isEmpty() || at < 0)
            continue;
        entries.push_back({grant, qint64(at), entry.value(u"consent_version").toString(),
                           entry.value(u"summary").toString()});
        if (int(entries.size()) == limit)
            break;
    }
    return entries;
}

bool CampusUploadLog::add(CampusUpload upload)
{
    std::vector<CampusUpload> kept = entries();
    kept.insert(kept.begin(), std::move(upload));
    // With 50 entries stored, the 51st pushes out the last, which is the oldest.
    if (int(kept.size()) > limit)
        kept.resize(limit);
    QJsonArray list;
    for (const CampusUpload &entry : kept)
        list.append(QJsonObject {{QStringLiteral("grant"), entry.grant},
                                 {QStringLiteral("at"), double(entry.at)},
                                 {QStringLiteral("consent_version"), entry.consentVersion},
                                 {QStringLiteral("summary"), entry.summary}});
    return m_preferences.setString(
        m_key, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

bool CampusUploadLog::clear()
{
    return m_preferences.remove(m_key);
}
} // namespace zhixiu::campus
