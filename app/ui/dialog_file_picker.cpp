#include "ui/dialog_file_picker.h"

#include "platform/awaiting.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>

namespace zhixiu::ui {

namespace {

// The chosen paths, empty when cancelled or gone.
QCoro::Task<QStringList> run(QFileDialog *dialog)
{
    QPointer<QFileDialog> guard(dialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    co_await platform::emittedOrGone(dialog, &QFileDialog::finished);
    if (!guard)
        co_return QStringList();
    const QStringList chosen
        = guard->result() == QDialog::Accepted ? guard->selectedFiles() : QStringList();
    guard->deleteLater();
    co_return chosen;
}

} // namespace

QCoro::Task<QStringList> DialogFilePicker::pickFiles(QString title)
{
    auto *dialog = new QFileDialog(QApplication::activeWindow(), title);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    co_return co_await run(dialog);
}

QCoro::Task<std::optional<QString>> DialogFilePicker::saveFile(QString title, QString suggestedName)
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    auto *dialog = new QFileDialog(QApplication::activeWindow(), title, dir);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(suggestedName);
    const QStringList chosen = co_await run(dialog);
    if (chosen.isEmpty() || chosen.front().isEmpty())
        co_return std::nullopt;
    co_return chosen.front();
}

} // namespace zhixiu::ui
