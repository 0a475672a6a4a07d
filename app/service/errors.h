#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace zhixiu {

// Every failure of a service call is one of the kinds below; screens show what() unchanged.
class ServiceError : public std::exception
{
public:
    QString text() const { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }
    // Stable name of the kind, reported as "error_type" in diagnostics.
    virtual QString kindName() const = 0;

protected:
    explicit ServiceError(QString text);

private:
    QString m_text;
    QByteArray m_utf8;
};

// The service no longer accepts the token.
class LoginRequired : public ServiceError
{
public:
    LoginRequired();
    QString kindName() const override;
};

// Sending was refused because the message quota is used up; carries the service's detail.
class MessageQuotaReached : public ServiceError
{
public:
    explicit MessageQuotaReached(QString detail);
    QString detail() const { return text(); }
    QString kindName() const override;
};

// Any other refusal by the service, as a finished user-facing text, with the HTTP status it
// came with (0 when it came with none).
class MessageError : public ServiceError
{
public:
    explicit MessageError(QString text, int status = 0);
    int status() const { return m_status; }
    QString kindName() const override;

private:
    int m_status;
};

// No usable response: time limit, connection failure, undecodable success body.
class TransportError : public ServiceError
{
public:
    explicit TransportError(QString description);
    QString kindName() const override;
};

// What a failure says to the user: its text without a leading "Exception: ".
QString failureText(const std::exception &error);

// The kind name of any caught failure: the service kinds by their own names, other exceptions
// by their type.
QString errorKindName(const std::exception &error);
// The kind name of the failure being handled in a catch block; "unknown" for a non-exception.
QString currentErrorKind();

} // namespace zhixiu
