#pragma once

#include "platform/desktop_services.h"
#include "platform/package_installer.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

#include <memory>

namespace zhixiu::platform {

// The platform facilities the app uses, injected so tests can give doubles.
struct Platform
{
    std::shared_ptr<SecureStore> secureStore;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<SecureRandom> random;
    std::shared_ptr<UrlOpener> urlOpener;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<FilePicker> filePicker;
    std::shared_ptr<TempDirectory> tempDirectory;
    std::shared_ptr<PackageInstaller> packageInstaller;
};

} // namespace zhixiu::platform
