#pragma once

#include <QString>

namespace zhixiu::devserver {

class ApiServer;

// The regular files of `folder` (release descriptions and packages) at "/downloads/NAME", read
// when asked for. With test control, "/api/test/download-fault" makes the packages (every file
// but the ".json" ones) go out wrong.
void registerDownloadsApi(ApiServer &server, const QString &folder, bool testControl);

} // namespace zhixiu::devserver
