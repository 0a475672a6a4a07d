#pragma once

#include "platform/desktop_services.h"

namespace zhixiu::ui {

// The system's file dialogs, opened without a nested event loop over the active window; a
// window that goes away while its dialog is open counts as cancelling it.
class DialogFilePicker : public platform::FilePicker
{
public:
    QCoro::Task<QStringList> pickFiles(QString title) override;
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) override;
};

} // namespace zhixiu::ui
