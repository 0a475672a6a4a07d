#pragma once

#include "platform/desktop_services.h"

namespace zhixiu::platform {

class SystemRandom : public SecureRandom
{
public:
    QByteArray bytes(int count) override;
};

class DesktopUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &url) override;
};

class SystemClipboard : public Clipboard
{
public:
    void setText(const QString &text) override;
    QString text() const override;
    QImage image() const override;
};

class SystemTempDirectory : public TempDirectory
{
public:
    QString path() const override;
};

} // namespace zhixiu::platform
