#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace zhixiu {

class ChatClient;

// The administrators' calls. Every one is authorised by the service; a refusal is an ordinary
// failure of the call. Answers are handed on as the service sent them; the screens read them
// tolerantly.
namespace admin_api {

// "/api/admin/users?q=" + query (UTF-8 percent-encoded, a blank as "+") + "&offset=" + offset.
QString usersPath(const QString &query, qint64 offset);
// "/api/admin/users/" + the account's "id" (its text form, whatever type it has).
QString userBase(const nlohmann::ordered_json &account);
// "/api/admin/policy", or the account's own policy under its base path.
QString policyPath(const QString &userBase);

QCoro::Task<nlohmann::ordered_json> listUsers(ChatClient &client, QString query, qint64 offset);
QCoro::Task<void> createUser(ChatClient &client, nlohmann::ordered_json credentials);
// GET of a path below the service (the detail, a tab, a document, a policy).
QCoro::Task<nlohmann::ordered_json> read(ChatClient &client, QString path);
// POST of body to path; resolves to the answer.
QCoro::Task<nlohmann::ordered_json> write(ChatClient &client, QString path,
                                          nlohmann::ordered_json body);
// A one-time download address of the account's file. Only an http or https address on the
// service's own origin is given out; anything else fails with "无法打开下载".
QCoro::Task<QUrl> fileDownload(ChatClient &client, QString userBase, QString fileId);

// The text form of a JSON value as the administrators' pages show it: a string as it is, null
// as an empty text, everything else as compact JSON.
QString text(const nlohmann::ordered_json &value);
// The member's text form; empty when the value is not an object or lacks the key.
QString text(const nlohmann::ordered_json &object, const char *key);
// The member when it is a list, else an empty list.
nlohmann::ordered_json list(const nlohmann::ordered_json &object, const char *key);
// The member when it is an object, else an empty object.
nlohmann::ordered_json object(const nlohmann::ordered_json &object, const char *key);

} // namespace admin_api
} // namespace zhixiu
