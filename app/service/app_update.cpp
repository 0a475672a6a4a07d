#include "service/app_update.h"

#include "platform/awaiting.h"
#include "service/chat_client.h"
#include "service/errors.h"
#include "service/http_exchange.h"
#include "service/json_fields.h"
#include "version/version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace zhixiu {

namespace {

using json = nlohmann::ordered_json;

// What the service may describe; a description is a small object.
constexpr qint64 kDescriptionLimit = 64 * 1024;

const QString kInvalid = QStringLiteral("更新信息无效");

const json &required(const json &description, const char *key)
{
    const auto found = description.find(key);
    if (found == description.end())
        throw UpdateError(kInvalid);
    return *found;
}

QString requiredText(const json &description, const char *key)
{
    const json &value = required(description, key);
    if (!value.is_string())
        throw UpdateError(kInvalid);
    return QString::fromStdString(value.get<std::string>());
}

qint64 requiredInteger(const json &description, const char *key)
{
    const std::optional<qint64> value = json_fields::integer(required(description, key));
    if (!value)
        throw UpdateError(kInvalid);
    return *value;
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

UpdateRules UpdateRules::forWindows()
{
    return {QStringLiteral("/downloads/windows-release.json"), QStringLiteral("windows-x64"),
            QStringLiteral(".zip"), false,
            QStringLiteral("关闭旧版本后，完整解压更新包运行芷岫。登录与聊天会保留。")};
}

UpdateRules UpdateRules::forLinux()
{
    return {QStringLiteral("/downloads/linux-release.json"), QStringLiteral("linux-x64"),
            QStringLiteral(".deb"), true,
            QStringLiteral(
                "安装包已交给系统的软件安装程序，安装完成后重新打开芷岫。登录与聊天会保留。")};
}

UpdateRules UpdateRules::current()
{
#ifdef Q_OS_WIN
    return forWindows();
#else
    return forLinux();
#endif
}

QCoro::Task<QString> currentAppVersion()
{
    co_return QString::fromLatin1(appVersion);
}

AndroidRelease AndroidRelease::parse(const json &description, const QUrl &origin,
                                     const UpdateRules &rules)
{
    if (!description.is_object() || origin.scheme() != QLatin1String("https"))
        throw UpdateError(kInvalid);
    AndroidRelease release;
    release.url = origin.resolved(QUrl(requiredText(description, "url"), QUrl::StrictMode));
    if (!release.url.isValid() || !release.url.userInfo().isEmpty()
        || ChatClient::originOf(release.url) != ChatClient::originOf(origin)
        || !release.url.path().endsWith(rules.packageSuffix))
        throw UpdateError(kInvalid);
    if (requiredText(description, "platform") != rules.platform)
        throw UpdateError(kInvalid);
    const qint64 code = requiredInteger(description, "version_code");
    if (code <= 0 || code > std::numeric_limits<int>::max())
        throw UpdateError(kInvalid);
    release.versionCode = int(code);
    release.versionName = requiredText(description, "version_name");
    release.size = requiredInteger(description, "size");
    if (release.size < 1 || release.size > kMaxSize)
        throw UpdateError(kInvalid);
    release.sha256 = requiredText(description, "sha256");
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    if (!digest.match(release.sha256).hasMatch())
        throw UpdateError(kInvalid);
    release.notes = QStringLiteral("优化了用户体验");
    if (const auto notes = description.find("notes"); notes != description.end()) {
        if (!notes->is_string())
            throw UpdateError(kInvalid);
        release.notes = QString::fromStdString(notes->get<std::string>());
    }
    return release;
}

QCoro::Task<AndroidRelease> fetchRelease(QUrl origin, UpdateRules rules, DownloadLimits limits)
{
    QNetworkAccessManager http;
    QNetworkRequest request(origin.resolved(QUrl(rules.descriptionPath)));
    request.setRawHeader("Cache-Control", "no-cache");
    const QByteArray verb = QByteArrayLiteral("GET");
    const HttpResponse response = co_await exchange(&http, request, verb, QByteArray(),
                                                    limits.description, kDescriptionLimit);
    if (response.status != 200)
        throw UpdateError(QStringLiteral("暂时无法获取更新"));
    const std::optional<json> description = decodeUtf8Json(response.body);
    if (!description)
        throw UpdateError(kInvalid);
    co_return AndroidRelease::parse(*description, origin, rules);
}

QCoro::Task<QString> downloadWindowsUpdate(QUrl url, qint64 size, QString sha256,
                                           std::function<void(double)> progress,
                                           DownloadLimits limits, QPointer<DownloadCancel> cancel)
{
    // A folder of our own with an unpredictable name, made exclusively and private to the user.
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                                  + QStringLiteral("/zhixiu-update-XXXXXX"));
    if (!folder->isValid())
        throw UpdateError(QStringLiteral("下载失败，请稍后重试"));
    const QString path = folder->filePath(QStringLiteral("zhixiu-update")
                                          + QFileInfo(url.path()).suffix().prepend('.'));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw UpdateError(QStringLiteral("下载失败，请稍后重试"));

    QNetworkAccessManager http;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(limits.idle.count()));
    QPointer<QNetworkReply> reply = http.get(request);

    std::optional<QString> failure;
    qint64 received = 0;
    const auto fail = [&](const QString &text) {
        if (!failure)
            failure = text;
        reply->abort();
    };
    if (cancel) {
        QObject::connect(cancel, &DownloadCancel::cancelled, reply,
                         [&] { fail(QStringLiteral("已取消下载")); });
        QObject::connect(cancel, &QObject::destroyed, reply,
                         [&] { fail(QStringLiteral("已取消下载")); });
    }
    // The idle limit alone lets a trickle hold the download for ever.
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, reply,
                     [&] { fail(QStringLiteral("下载超时，请稍后重试")); });
    total.start(limits.total(size));
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (status.toInt() != 200 || (length.isValid() && length.toLongLong() != size))
            fail(QStringLiteral("下载失败，请稍后重试"));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        if (failure)
            return;
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        if (received > size)
            return fail(QStringLiteral("安装包大小不符"));
        if (file.write(chunk) != chunk.size())
            return fail(QStringLiteral("下载失败，请稍后重试"));
        if (progress)
            progress(double(received) / double(size));
    });
    co_await platform::emittedOrGone(reply.data(), &QNetworkReply::finished);
    const bool complete = reply && reply->error() == QNetworkReply::NoError && !failure;
    delete reply.data();
    const bool written = file.flush();
    file.close();
    if (!complete || !written) {
        folder->remove();
        throw UpdateError(failure.value_or(QStringLiteral("下载失败，请稍后重试")));
    }
    const bool intact = received == size && co_await packageIntact(path, size, sha256);
    if (!intact) {
        folder->remove();
        throw UpdateError(QStringLiteral("安装包校验失败，请重试"));
    }
    // The package stays for the user to install.
    folder->setAutoRemove(false);
    co_return path;
}

QCoro::Task<bool> packageIntact(QString path, qint64 size, QString sha256)
{
    if (QFileInfo(path).size() != size)
        co_return false;
    const std::function<QString()> digestOfFile = [path] {
        return sha256Of(path);
    };
    const QString digest = co_await platform::onWorkerThread<QString>(digestOfFile);
    co_return digest == sha256;
}

} // namespace zhixiu
