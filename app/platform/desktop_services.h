#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace zhixiu::platform {

class SecureRandom
{
public:
    virtual ~SecureRandom() = default;
    virtual QByteArray bytes(int count) = 0;
};

class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    // False when no handler could open the address.
    virtual bool open(const QUrl &url) = 0;
};

class Clipboard
{
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString &text) = 0;
    virtual QString text() const = 0;
    virtual QImage image() const = 0;
};

class FilePicker
{
public:
    virtual ~FilePicker() = default;
    // Paths of the chosen files; empty when cancelled.
    virtual QCoro::Task<QStringList> pickFiles(QString title) = 0;
    // Where to save a file with the suggested name; nullopt when cancelled.
    virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) = 0;
};

class TempDirectory
{
public:
    virtual ~TempDirectory() = default;
    virtual QString path() const = 0;
};

} // namespace zhixiu::platform
