#pragma once

#include "service/errors.h"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace zhixiu {

// A profile or setting the user has to correct; the text says how.
class FormatError : public ServiceError
{
public:
    explicit FormatError(QString text);
    QString kindName() const override;
};

// The worker cannot do this now; the text says why.
class StateError : public ServiceError
{
public:
    explicit StateError(QString text);
    QString kindName() const override;
};

// One OpenAI-style chat endpoint as the user typed it.
struct ModelProfile
{
    QString base;
    QString model;
    QString key;
    // Thinking protocol: "deepseek", "openai", "qwen" or "none".
    QString format = QStringLiteral("deepseek");
    // Tokens the endpoint may report in one local day before the worker pauses; none: no limit.
    std::optional<qint64> dailyTokenLimit;

    ModelProfile copy() const { return *this; }
    nlohmann::ordered_json toJson() const;
    // None unless "base" and "model" are texts; "key" and "format" fall back when absent and
    // make the profile unusable when of another type. A "daily_token_limit" that is not a
    // positive whole number is no limit.
    static std::optional<ModelProfile> fromJson(const nlohmann::ordered_json &value);

    // The address requests go to; throws FormatError when the base is not acceptable.
    QUrl endpoint() const;

    bool operator==(const ModelProfile &) const = default;
};

// The daily token limit as typed: none when blank, else a positive whole number; FormatError
// otherwise.
std::optional<qint64> tokenLimitOf(const QString &text);
FormatError tokenLimitRefusal();

// Whether a text holds a control character; such a key or model name would end up inside an
// HTTP header or request line.
bool hasControlCharacter(const QString &text);

} // namespace zhixiu
