#include "main/zhixiu_app.h"

#include <QLabel>
#include <QVBoxLayout>

namespace zhixiu {

ZhixiuApp::ZhixiuApp(platform::Platform platform, channel::Messenger *messenger, QWidget *parent)
    : QWidget(parent)
    , m_platform(std::move(platform))
    , m_deviceChannel(messenger->channel(channel::Messenger::Side::App,
                                         QString::fromLatin1(channel::deviceChannelName)))
{
    setObjectName(QStringLiteral("app-root"));
    auto *layout = new QVBoxLayout(this);
    auto *placeholder = new QLabel(QStringLiteral("芷岫"), this);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    placeholder->setAlignment(Qt::AlignCenter);
    layout->addWidget(placeholder);
}

} // namespace zhixiu
