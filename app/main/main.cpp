#include "main/main.h"

#include "main/zhixiu_app.h"

#include <QLayout>
#include <QPointer>
#include <QWidget>

namespace zhixiu {

QCoro::Task<ZhixiuApp *> main(ZhixiuHost host, platform::Platform platform)
{
    QPointer<QWidget> slot = host.contentSlot;
    if (!slot)
        co_return nullptr;
    auto *root = new ZhixiuApp(std::move(platform), host.messenger, slot);
    slot->layout()->addWidget(root);
    co_return root;
}

} // namespace zhixiu
