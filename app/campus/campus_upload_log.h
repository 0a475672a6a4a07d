#pragma once

#include <QString>

#include <vector>

namespace zhixiu::platform {
class Preferences;
}

namespace zhixiu::campus {

// What this device itself sent to the service under a consent: kept beside the service's own
// states, so the user can see when and under which consent version something left the device.
struct CampusUpload
{
    // "timetable", "grades" or a campus service key.
    QString grant;
    qint64 at = 0;
    QString consentVersion;
    QString summary;
};

// The device's log of its campus uploads and hand-overs, newest first, per account.
class CampusUploadLog
{
public:
    static constexpr int limit = 50;

    CampusUploadLog(platform::Preferences &preferences, QString key);

    // Unreadable or malformed entries are skipped.
    std::vector<CampusUpload> entries() const;
    // False when the preferences could not keep it; the upload itself stands either way.
    bool add(CampusUpload upload);
    bool clear();

private:
    platform::Preferences &m_preferences;
    QString m_key;
};

} // namespace zhixiu::campus
