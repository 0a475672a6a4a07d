#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace zhixiu {

// A release description or a download that is not what it must be; the text is for the user.
class UpdateError : public std::runtime_error
{
public:
    explicit UpdateError(const QString &text)
        : std::runtime_error(text.toStdString())
        , m_text(text)
    { }
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

// What a build for one platform is looked up and handed out as.
struct UpdateRules
{
    QString descriptionPath;
    QString platform;
    QString packageSuffix;
    // The verified package goes to the system's software installer, at the user's "安装更新",
    // instead of being opened for the user to unpack.
    bool systemInstaller = false;
    // What the user does once the package has been opened or handed over.
    QString afterOpening;

    static UpdateRules forWindows();
    static UpdateRules forLinux();
    // The rules of the platform this build runs on.
    static UpdateRules current();
};

// The version users see; diagnostics report the same.
QCoro::Task<QString> currentAppVersion();

// A newer build as the service describes it.
struct AndroidRelease
{
    int versionCode = 0;
    QString versionName;
    QUrl url;
    QString sha256;
    qint64 size = 0;
    QString notes;

    static constexpr qint64 kMaxSize = 200LL * 1024 * 1024;

    // Checks every rule of a description against the service origin; UpdateError "更新信息无效"
    // when one is broken.
    static AndroidRelease parse(const nlohmann::ordered_json &description, const QUrl &origin,
                                const UpdateRules &rules = UpdateRules::current());
};

struct DownloadLimits
{
    // Fetching the description, in all.
    std::chrono::milliseconds description {15000};
    // Without a single byte arriving: before the answer starts and between chunks.
    std::chrono::milliseconds idle {20000};
    // The whole package may take this long plus its declared size at the slowest rate.
    std::chrono::milliseconds totalBase {60000};
    qint64 slowestBytesPerSecond = 64 * 1024;

    std::chrono::milliseconds total(qint64 size) const
    {
        return totalBase + std::chrono::milliseconds(size * 1000 / slowestBytesPerSecond);
    }
};

// Ends the downloads it is handed to, when cancelled or destroyed.
class DownloadCancel : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    void cancel() { Q_EMIT cancelled(); }

Q_SIGNALS:
    void cancelled();
};

// GETs the release description of `rules` from the service origin, without sign-in headers or
// redirects, and parses it.
QCoro::Task<AndroidRelease> fetchRelease(QUrl origin, UpdateRules rules = UpdateRules::current(),
                                         DownloadLimits limits = {});

// Downloads the package into a new private folder "zhixiu-update-…" of the temporary directory
// and verifies its size and SHA-256; the package's path. On any failure the folder is gone; a
// cancelled download fails with "已取消下载", one past its total limit with "下载超时，请稍后重试".
QCoro::Task<QString> downloadWindowsUpdate(QUrl url, qint64 size, QString sha256,
                                           std::function<void(double)> progress,
                                           DownloadLimits limits = {},
                                           QPointer<DownloadCancel> cancel = {});

// Whether the file at `path` still has exactly this size and SHA-256; read off the UI thread.
QCoro::Task<bool> packageIntact(QString path, qint64 size, QString sha256);

} // namespace zhixiu
