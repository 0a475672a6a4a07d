#include "settings/change_password.h"

#include "platform/awaiting.h"
#include "service/account.h"
#include "service/chat_client.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/announcer.h"
#include "ui/buttons.h"
#include "ui/code_points.h"
#include "ui/labels.h"
#include "ui/theme.h"

#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>

namespace zhixiu {

namespace {

QLineEdit *passwordEditor(const QString &name, const QString &label, QWidget *parent)
{
    auto *editor = new QLineEdit(parent);
    editor->setObjectName(name);
    editor->setEchoMode(QLineEdit::Password);
    editor->setAccessibleName(label);
    // U+2022, whatever the style would draw.
    editor->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    return editor;
}

} // namespace

ChangePasswordDialog::ChangePasswordDialog(ChatClient &client, QWidget *parent)
    : QDialog(parent)
    , m_client(&client)
    , m_old(passwordEditor(QStringLiteral("password-old"), QStringLiteral("原密码"), this))
    , m_new(passwordEditor(QStringLiteral("password-new"), QStringLiteral("新密码（至少 10 字）"),
                           this))
    , m_errorText(ui::plainLabel(QString(), this))
    , m_cancel(ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("取消"), this))
    , m_save(ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("保存"), this))
{
    setObjectName(QStringLiteral("change-password-dialog"));
    setWindowTitle(QStringLiteral("修改密码"));
    setModal(true);
    setMinimumWidth(360);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(0);
    QLabel *heading = ui::plainLabel(QStringLiteral("修改密码"), this, ui::TextRole::HeadlineSmall);
    column->addWidget(heading);
    column->addSpacing(16);
    column->addWidget(ui::plainLabel(QStringLiteral("原密码"), this, ui::TextRole::BodySmall));
    column->addWidget(m_old);
    column->addSpacing(16);
    column->addWidget(
        ui::plainLabel(QStringLiteral("新密码（至少 10 字）"), this, ui::TextRole::BodySmall));
    column->addWidget(m_new);
    m_errorText->setObjectName(QStringLiteral("password-error"));
    QPalette palette = m_errorText->palette();
    palette.setColor(QPalette::WindowText, ui::currentTheme().colors.error);
    m_errorText->setPalette(palette);
    column->addSpacing(12);
    column->addWidget(m_errorText);
    column->addSpacing(12);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("password-cancel"));
    m_save->setObjectName(QStringLiteral("password-save"));
    for (QPushButton *button : {m_cancel, m_save}) {
        button->setAutoDefault(false);
        row->addWidget(button);
    }
    column->addLayout(row);
    connect(m_cancel, &QPushButton::clicked, this, &ChangePasswordDialog::reject);
    connect(m_save, &QPushButton::clicked, this, [this] { runDetached(submit()); });
    connect(m_new, &QLineEdit::returnPressed, m_save, &QPushButton::click);
    m_old->setFocus();
    refresh();
}

void ChangePasswordDialog::reject()
{
    // Escape while the request runs would leave its answer without a dialog to show it in.
    if (!m_busy)
        QDialog::reject();
}

void ChangePasswordDialog::refresh()
{
    m_old->setEnabled(!m_busy);
    m_new->setEnabled(!m_busy);
    m_cancel->setEnabled(!m_busy);
    m_save->setEnabled(!m_busy);
    m_errorText->setText(m_error);
    m_errorText->setVisible(!m_error.isEmpty());
}

QCoro::Task<void> ChangePasswordDialog::submit()
{
    if (m_busy)
        co_return;
    const QString oldPassword = m_old->text();
    const QString newPassword = m_new->text();
    if (codePointCount(newPassword) < kMinimumLength) {
        m_error = QStringLiteral("新密码至少 10 字");
        refresh();
        ui::announce(this, m_error);
        co_return;
    }
    if (!m_client)
        co_return;
    QPointer<ChangePasswordDialog> self(this);
    m_busy = true;
    m_error.clear();
    refresh();
    std::optional<QString> failure;
    try {
        co_await changeAccountPassword(*m_client, oldPassword, newPassword);
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (!self || !isVisible())
        co_return;
    m_busy = false;
    if (!failure) {
        accept();
        co_return;
    }
    m_error = *failure;
    refresh();
    ui::announce(this, m_error);
}

QCoro::Task<bool> changePassword(QWidget *context, ChatClient &client)
{
    QPointer<ChangePasswordDialog> dialog = new ChangePasswordDialog(client, context);
    dialog->open();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    const bool finished = co_await closing;
    const bool changed = finished && dialog && dialog->result() == QDialog::Accepted;
    // Its closing animation.
    co_await QCoro::sleepFor(std::chrono::milliseconds(300));
    if (dialog)
        dialog->deleteLater();
    co_return changed;
}

} // namespace zhixiu
