#include "auth_api.h"

#include "account_storage.h"
#include "api_server.h"

namespace zhixiu::devserver {

void registerAuthApi(ApiServer &server, AuthService &auth, AccountStorage &accounts)
{
    using Method = ApiServer::Method;

    server.route(Method::Get, QStringLiteral("/api/auth/options"), Access::Public,
                 [&accounts](ApiRequest &) -> Reply {
                     return Json {{"registration_enabled",
                                   accounts.servicePolicy().settings.registrationEnabled}};
                 });

    server.route(Method::Post, QStringLiteral("/api/auth/login"), Access::Public,
                 [&auth](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const QString username = textMember(body, "username");
                     const QString password = textMember(body, "password");
                     // Every client of this service is native; the flag is only type-checked.
                     optionalBoolMember(body, "native", true);
                     const std::optional<QByteArray> hash = auth.passwordHash(username);
                     return afterSlowWork<bool>(
                         [&auth, hash, password] { return auth.passwordMatches(hash, password); },
                         [&auth, username, hash](const bool &matches) -> Reply {
                             const auto result
                                 = auth.finishLogin(username, hash.value_or(QByteArray()), matches);
                             if (const auto *refusal = std::get_if<LoginRefusal>(&result)) {
                                 throw ApiError(401,
                                                *refusal == LoginRefusal::Disabled
                                                    ? QStringLiteral("账号已停用")
                                                    : QStringLiteral("账号或密码错误"));
                             }
                             return Json {{"token", jsonText(std::get<QString>(result))}};
                         });
                 });

    server.route(Method::Post, QStringLiteral("/api/auth/logout"), Access::Bearer,
                 [&auth](ApiRequest &request) -> Reply {
                     auth.logout(request.session());
                     return Json::object();
                 });

    server.route(Method::Get, QStringLiteral("/api/auth/me"), Access::Bearer,
                 [](ApiRequest &request) -> Reply {
                     const Account &account = request.account();
                     return Json {{"username", jsonText(account.username)},
                                  {"development", account.development},
                                  {"admin", account.admin}};
                 });

    server.route(Method::Post, QStringLiteral("/api/auth/password"), Access::Bearer,
                 [&auth](ApiRequest &request) -> Reply {
                     const Json body = request.jsonObject();
                     const QString oldPassword = textMember(body, "old_password");
                     const QString newPassword = textMember(body, "new_password");
                     if (newPassword.toUcs4().size() < AuthService::minimumPasswordLength)
                         throw ApiError(400,
                                        QStringLiteral("新密码至少需要 %1 个字符")
                                            .arg(AuthService::minimumPasswordLength));
                     const Account account = request.account();
                     const QByteArray hash
                         = auth.passwordHash(account.username).value_or(QByteArray());
                     return afterSlowWork<std::optional<QByteArray>>(
                         [hash, oldPassword, newPassword]() -> std::optional<QByteArray> {
                             if (!AuthService::verifyPassword(hash, oldPassword))
                                 return std::nullopt;
                             return AuthService::hashPassword(newPassword);
                         },
                         [&auth, account, hash](const std::optional<QByteArray> &newHash) -> Reply {
                             if (auth.finishPasswordChange(account, hash, newHash)
                                 == PasswordChange::WrongOldPassword)
                                 throw ApiError(400, QStringLiteral("原密码不正确"));
                             return Json::object();
                         });
                 });

    server.route(Method::Post, QStringLiteral("/api/auth/ws-ticket"), Access::Bearer,
                 [&auth](ApiRequest &request) -> Reply {
                     return Json {{"ticket", jsonText(auth.issueTicket(request.account()))}};
                 });
}

} // namespace zhixiu::devserver
