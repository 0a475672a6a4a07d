#include "models/model_profile.h"

#include "service/json_fields.h"

#include <algorithm>

namespace zhixiu {

using json = nlohmann::ordered_json;

FormatError::FormatError(QString text)
    : ServiceError(std::move(text))
{ }

QString FormatError::kindName() const
{
    return QStringLiteral("FormatError");
}

StateError::StateError(QString text)
    : ServiceError(std::move(text))
{ }

QString StateError::kindName() const
{
    return QStringLiteral("StateError");
}

json ModelProfile::toJson() const
{
    json value = {{"base", base.toStdString()},
                  {"model", model.toStdString()},
                  {"key", key.toStdString()},
                  {"format", format.toStdString()}};
    if (dailyTokenLimit)
        value["daily_token_limit"] = *dailyTokenLimit;
    return value;
}

std::optional<ModelProfile> ModelProfile::fromJson(const json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto text = [&value](const char *name) -> std::optional<QString> {
        const auto it = value.find(name);
        if (it == value.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    const std::optional<QString> base = text("base");
    const std::optional<QString> model = text("model");
    if (!base || !model)
        return std::nullopt;
    ModelProfile profile {*base, *model, QString(), QStringLiteral("deepseek")};
    for (const auto &[name, field] :
         {std::pair {"key", &profile.key}, {"format", &profile.format}}) {
        if (!value.contains(name))
            continue;
        const std::optional<QString> found = text(name);
        if (!found)
            return std::nullopt;
        *field = *found;
    }
    const std::optional<std::int64_t> limit = json_fields::integerAt(value, "daily_token_limit");
    if (limit && *limit > 0)
        profile.dailyTokenLimit = *limit;
    return profile;
}

QUrl ModelProfile::endpoint() const
{
    const QUrl url(base.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme();
    const QString host = url.host();
    const bool loopback = host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
        || host == QLatin1String("::1");
    if (!url.isValid() || host.isEmpty() || !url.userInfo().isEmpty() || url.hasQuery()
        || url.hasFragment()
        || !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopback)))
        throw FormatError(QStringLiteral("接口请使用 HTTPS 地址，本地服务可使用 HTTP"));
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!path.endsWith(QLatin1String("/chat/completions")))
        path += QLatin1String("/chat/completions");
    QUrl endpoint = url;
    endpoint.setPath(path);
    return endpoint;
}

FormatError tokenLimitRefusal()
{
    return FormatError(QStringLiteral("每日 token 上限请填写正整数"));
}

std::optional<qint64> tokenLimitOf(const QString &text)
{
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return std::nullopt;
    bool whole = false;
    const qint64 limit = typed.toLongLong(&whole);
    // Digits only: no sign, no group separators, no other numerals.
    const bool digits = std::all_of(typed.cbegin(), typed.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (!whole || !digits || limit <= 0)
        throw tokenLimitRefusal();
    return limit;
}

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace zhixiu
