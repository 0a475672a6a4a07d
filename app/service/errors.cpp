/*
 * Gives failures a user-facing text and a kind name for diagnostics, which service errors supply
 * themselves and other exceptions get from their runtime type.
 */
#include "service/errors.h"

#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace zhixiu {

// what() hands out a pointer into m_utf8, so the UTF-8 bytes are stored in the exception and stay
// valid as long as it lives.
ServiceError::ServiceError(QString text)
    : m_text(std::move(text))
    , m_utf8(m_text.toUtf8())
{ }

LoginRequired::LoginRequired()
    : ServiceError(QStringLiteral("登录已过期，请重新登录"))
{ }

QString LoginRequired::kindName() const
{
    return QStringLiteral("LoginRequired");
}

MessageQuotaReached::MessageQuotaReached(QString detail)
    : ServiceError(std::move(detail))
{ }

QString MessageQuotaReached::kindName() const
{
    return QStringLiteral("MessageQuotaReached");
}

MessageError::MessageError(QString text, int status)
    : ServiceError(std::move(text))
    , m_status(status)
{ }

QString MessageError::kindName() const
{
    return QStringLiteral("MessageError");
}

TransportError::TransportError(QString description)
    : ServiceError(std::move(description))
{ }

QString TransportError::kindName() const
{
    return QStringLiteral("TransportError");
}

QString failureText(const std::exception &error)
{
    QString text = QString::fromUtf8(error.what());
    if (text.startsWith(QLatin1String("Exception: ")))
        text.remove(0, 11);
    return text;
}

QString errorKindName(const std::exception &error)
{
    if (const auto *service = dynamic_cast<const ServiceError *>(&error))
        return service->kindName();
    const char *name = typeid(error).name();
#if __has_include(<cxxabi.h>)
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. It turns
    // St13runtime_error into std::runtime_error; when it fails, the raw name is returned below.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && readable)
        return QString::fromLatin1(readable.get());
#endif
    return QString::fromLatin1(name);
}

QString currentErrorKind()
{
    try {
        // Rethrows the exception being handled to regain its type. With none active, a bare throw
        // terminates the program, so this may be called only while a catch block is handling one.
        throw;
    } catch (const std::exception &error) {
        return errorKindName(error);
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace zhixiu
