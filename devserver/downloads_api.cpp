/*
 * Serves the files of one folder over HTTP and can damage the packages among them on request. The
 * routes are made once, from the folder's listing at registration, while the contents are read
 * again for each request. The package routes and the test-control route share one fault setting:
 * what a POST stores there applies to the package requests after it, until another POST replaces
 * it. Files ending in ".json" bypass the setting.
 */
#include "downloads_api.h"

#include "api_server.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace zhixiu::devserver {

namespace {

// What goes wrong with a package: "none", "short" (one byte missing), "extra-byte" (one byte
// more, length undeclared), "wrong-bytes" (same length, one byte changed), "stall" (half the
// body, then nothing) or "redirect" (302 to "location").
struct DownloadFault
{
    QString kind = QStringLiteral("none");
    QByteArray location;
};

const QStringList faultKinds {QStringLiteral("none"),       QStringLiteral("short"),
                              QStringLiteral("extra-byte"), QStringLiteral("wrong-bytes"),
                              QStringLiteral("stall"),      QStringLiteral("redirect")};

Reply package(const QByteArray &bytes, const DownloadFault &fault)
{
    Reply reply = bytesReply("application/octet-stream", bytes);
    if (fault.kind == QLatin1String("short")) {
        // With the body "abc" this sends "ab"; an empty body stays empty.
        reply.body.chop(1);
    } else if (fault.kind == QLatin1String("extra-byte")) {
        reply.body.append('\0');
        reply.delivery = Reply::Delivery::UntilClose;
    } else if (fault.kind == QLatin1String("wrong-bytes") && !reply.body.isEmpty()) {
        // XOR with a nonzero value is sure to change the byte: 'a' (0x61) goes out as 0x3b. An
        // empty body has no first byte and is sent as it is.
        reply.body[0] = char(reply.body[0] ^ 0x5a);
    } else if (fault.kind == QLatin1String("stall")) {
        reply.delivery = Reply::Delivery::Stall;
    } else if (fault.kind == QLatin1String("redirect")) {
        // Starts over with an empty reply, so that no package bytes go out with the redirect.
        reply = bytesReply("text/plain", QByteArray());
        reply.status = 302;
        reply.headers.append({"Location", fault.location});
    }
    return reply;
}

} // namespace

void registerDownloadsApi(ApiServer &server, const QString &folder, bool testControl)
{
    // The handlers outlive this call, so each keeps a share of the setting.
    auto fault = std::make_shared<DownloadFault>();
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files)) {
        const QString path = dir.filePath(name);
        const bool description = name.endsWith(QLatin1String(".json"));
        // A file added to the folder later has no route until the next registration; one removed
        // later answers 404.
        server.route(ApiServer::Method::Get, QStringLiteral("/downloads/") + name, Access::Public,
                     [path, description, fault](ApiRequest &) -> Reply {
                         QFile file(path);
                         if (!file.open(QIODevice::ReadOnly))
                             throw ApiError(404, QStringLiteral("文件不存在"));
                         const QByteArray bytes = file.readAll();
                         if (description)
                             return bytesReply("application/json", bytes);
                         return package(bytes, *fault);
                     });
    }
    if (!testControl)
        return;
    server.route(
        ApiServer::Method::Post, QStringLiteral("/api/test/download-fault"), Access::Public,
        [fault](ApiRequest &request) -> Reply {
            const Json body = request.jsonObject();
            const QString kind = textMember(body, "fault");
            if (!faultKinds.contains(kind))
                throw ApiError(
                    400, QStringLiteral("fault 必须是 ") + faultKinds.join(QStringLiteral("、")));
            // Reached only with a listed kind, so an unknown one leaves the current fault in
            // place.
            fault->kind = kind;
            fault->location = optionalTextMember(body, "location").value_or(QString()).toUtf8();
            return Json::object();
        });
}

} // namespace zhixiu::devserver
