/*
 * Takes uploads, attaches stored files to chat messages and serves the files back as previews or
 * downloads. An upload is stored under a random id with a cleaned name and a detected type, and
 * that type later decides whether a preview is allowed. Preview and download share serve(), which
 * lets readableFile() settle who is asking, by ticket or by bearer session, before any bytes are
 * read. The other routes rely on the server's bearer check.
 */
#include "files_api.h"

#include "api_server.h"
#include "chat_api.h"
#include "conversation.h"
#include "secrets.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QMimeDatabase>
#include <QUrl>
#include <QUrlQuery>

namespace zhixiu::devserver {

namespace {

// Counted in code points, not in UTF-16 units.
constexpr int maxFilenameLength = 200;

// The stored type has to match one of these exactly; an SVG image, for one, is refused a preview.
const QStringList previewTypes = {QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                  QStringLiteral("image/gif"), QStringLiteral("image/webp")};

// The name a file is shown and downloaded under: the last path segment of what the client
// sent, without control or formatting characters (no header breaks, no reversed text).
QString safeFilename(const QString &raw)
{
    // Cuts at both separators, whatever system the client runs on: "a/b\c.txt" becomes "c.txt". A
    // name that ends in a separator leaves nothing and is refused below.
    const QString lastSegment = raw.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    QString name;
    // Goes by code point because a formatting character outside the basic plane is a surrogate
    // pair in UTF-16, and neither half has the category tested here.
    for (const uint character : lastSegment.toUcs4()) {
        const QChar::Category category = QChar::category(character);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        name += QString::fromUcs4(reinterpret_cast<const char32_t *>(&character), 1);
    }
    name = name.trimmed();
    // Tested after the filtering, since removing characters can produce these names: two dots with
    // a zero-width mark between them become "..".
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw ApiError(400, QStringLiteral("文件名无效"));
    const QList<uint> characters = name.toUcs4();
    // Cutting the list of code points cannot split a surrogate pair. The end is what goes, so an
    // overlong name loses its extension.
    if (characters.size() > maxFilenameLength)
        name = QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()),
                                 maxFilenameLength);
    return name;
}

// Gives the name twice: an ASCII fallback with an underscore for each unit that cannot stand in
// the quotes, and the full name as percent-encoded UTF-8. "报告.pdf" gives filename="__.pdf" and
// filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf. Quotes and backslashes are replaced because they would
// end or escape the quoted text.
QByteArray contentDisposition(const char *kind, const QString &filename)
{
    QByteArray fallback;
    for (const QChar c : filename)
        fallback += c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"')
                && c != QLatin1Char('\\')
            ? char(c.unicode())
            : '_';
    return QByteArray(kind) + "; filename=\"" + fallback + "\"; filename*=UTF-8''"
        + QUrl::toPercentEncoding(filename);
}

Json fileRecord(const StoredFile &file)
{
    return Json {{"id", jsonText(file.id)},
                 {"filename", jsonText(file.filename)},
                 {"size", file.size},
                 {"mime", jsonText(file.mime)}};
}

} // namespace

FilesApi::FilesApi(FileStorage &files, AuthService &auth, Conversation &conversation,
                   qint64 ticketTtlMs)
    : m_files(files)
    , m_auth(auth)
    , m_conversation(conversation)
    , m_ticketTtlMs(ticketTtlMs)
{ }

void FilesApi::registerRoutes(ApiServer &server)
{
    using Method = ApiServer::Method;
    server.route(
        Method::Post, QStringLiteral("/api/chat/files"), Access::Bearer,
        [this](ApiRequest &request) { return upload(request); },
        BodyRule {"application/octet-stream", maxFileBytes, QStringLiteral("文件不能超过 20 MB")});
    server.route(Method::Post, QStringLiteral("/api/chat/files/send"), Access::Bearer,
                 [this](ApiRequest &request) { return send(request); });
    server.route(Method::Post, QStringLiteral("/api/chat/files/{id}/download-ticket"),
                 Access::Bearer, [this](ApiRequest &request) { return issueTicket(request); });
    // Public to the server because a ticket can stand in for the bearer header; readableFile()
    // does the check for this route and the next.
    server.route(Method::Get, QStringLiteral("/api/chat/files/{id}/preview"), Access::Public,
                 [this](ApiRequest &request) { return serve(request, true); });
    server.route(Method::Get, QStringLiteral("/api/chat/files/{id}/download"), Access::Public,
                 [this](ApiRequest &request) { return serve(request, false); });
}

Reply FilesApi::upload(ApiRequest &request)
{
    const QUrlQuery query = request.http().query();
    if (!query.hasQueryItem(QStringLiteral("filename")))
        throw ApiError(400, QStringLiteral("缺少文件名"));
    const QByteArray bytes = request.http().body();
    StoredFile file;
    file.id = randomHex(12);
    file.filename
        = safeFilename(query.queryItemValue(QStringLiteral("filename"), QUrl::FullyDecoded));
    // Worked out from the cleaned name and the contents; a type declared by the client is not
    // consulted.
    file.mime = QMimeDatabase().mimeTypeForFileNameAndData(file.filename, bytes).name();
    file.size = bytes.size();
    m_files.insertFile(file, request.account().id, bytes, QDateTime::currentMSecsSinceEpoch());
    return Reply(fileRecord(file), 201);
}

Reply FilesApi::send(ApiRequest &request)
{
    const Json body = request.jsonObject();
    OutgoingMessage outgoing = readOutgoing(body);
    // Looked up under the sender's account, so another account's file id ends in the 404 below.
    outgoing.file = m_files.file(request.account().id, textMember(body, "file_id"));
    if (!outgoing.file)
        throw ApiError(404, QStringLiteral("文件不存在"));
    return postedReply(m_conversation.post(request.account().id, outgoing));
}

Reply FilesApi::issueTicket(ApiRequest &request)
{
    const std::optional<StoredFile> file
        = m_files.file(request.account().id, request.pathParameter(QStringLiteral("id")));
    if (!file)
        throw ApiError(404, QStringLiteral("文件不存在"));
    return downloadTicket(request.account().id, *file);
}

// Does not check that the account owns the file; issueTicket() has done so by looking it up.
Json FilesApi::downloadTicket(qint64 accountId, const StoredFile &file)
{
    const QString ticket = randomToken();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Only the hash is stored, so the ticket itself exists nowhere but in the returned address and
    // cannot be given out again.
    m_files.insertTicket(secretHash(ticket), accountId, file.id, now, now + m_ticketTtlMs);
    // The ticket is base64url text, safe in a query as it stands.
    return Json {{"url",
                  jsonText(QStringLiteral("/api/chat/files/") + file.id
                           + QStringLiteral("/download?ticket=") + ticket)}};
}

StoredFile FilesApi::readableFile(ApiRequest &request)
{
    const QString fileId = request.pathParameter(QStringLiteral("id"));
    const QString ticket
        = request.http().query().queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded);
    qint64 accountId = 0;
    // A ticket takes precedence: when it is refused, a valid bearer header on the same request
    // does not help.
    if (!ticket.isEmpty()) {
        const std::optional<qint64> owner
            = m_files.takeTicket(secretHash(ticket), fileId, QDateTime::currentMSecsSinceEpoch());
        if (!owner)
            throw ApiError(401, QStringLiteral("下载链接无效或已过期"));
        accountId = *owner;
    } else {
        const std::optional<Session> session
            = m_auth.authenticate(request.http().value("Authorization"));
        if (!session)
            throw ApiError(401, QStringLiteral("登录已过期，请重新登录"));
        accountId = session->account.id;
    }
    // The ticket path passes through here too, so ownership is tested again when the file is read.
    const std::optional<StoredFile> file = m_files.file(accountId, fileId);
    if (!file)
        throw ApiError(404, QStringLiteral("文件不存在"));
    return *file;
}

Reply FilesApi::serve(ApiRequest &request, bool preview)
{
    // Has to come first, as bytes() below checks no owner. It also spends the ticket, even if the
    // preview is then refused with 415.
    const StoredFile file = readableFile(request);
    if (preview && !previewTypes.contains(file.mime))
        throw ApiError(415, QStringLiteral("该文件不支持预览"));
    // A download goes out as plain bytes whatever its stored type, so only the listed image types
    // are ever named to the browser.
    Reply reply
        = bytesReply(preview ? file.mime.toLatin1() : QByteArray("application/octet-stream"),
                     m_files.bytes(file.id));
    reply.headers.append({"Content-Disposition",
                          contentDisposition(preview ? "inline" : "attachment", file.filename)});
    // Uploaded bytes never run as a page of the service's origin.
    reply.headers.append({QByteArray("X-Content-Type-Options"), QByteArray("nosniff")});
    reply.headers.append(
        {QByteArray("Content-Security-Policy"), QByteArray("sandbox; default-src 'none'")});
    return reply;
}

} // namespace zhixiu::devserver
