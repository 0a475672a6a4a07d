#include "ui/answer_dialog.h"

#include "platform/awaiting.h"
#include "ui/buttons.h"
#include "ui/theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zhixiu::ui {

QCoro::Task<std::optional<QString>> askAnswer(QWidget *parent, QString name, QString title,
                                              QString text, std::vector<Answer> answers)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(name + QStringLiteral("-dialog"));
    dialog->setWindowTitle(title);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(20);
    auto *heading = new QLabel(title, dialog);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(currentTheme().font(TextRole::HeadlineSmall));
    column->addWidget(heading);
    if (!text.isEmpty()) {
        auto *body = new QLabel(text, dialog);
        body->setTextFormat(Qt::PlainText);
        body->setWordWrap(true);
        column->addWidget(body);
    }
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto *button = makeButton(answers[i].filled ? ButtonVariant::Filled : ButtonVariant::Text,
                                  answers[i].text, dialog);
        button->setObjectName(name + QLatin1Char('-') + answers[i].id);
        button->setAutoDefault(false);
        // 0 is what a dismissed dialog finishes with.
        QObject::connect(button, &QPushButton::clicked, dialog,
                         [dialog = dialog.data(), code = int(i) + 1] { dialog->done(code); });
        row->addWidget(button);
        if (answers[i].filled)
            button->setFocus();
    }
    column->addLayout(row);
    dialog->open();
    QCoro::Task<bool> closing = platform::emittedOrGone(dialog.data(), &QDialog::finished);
    const bool finished = co_await closing;
    if (!finished || !dialog)
        co_return std::nullopt;
    const int code = dialog->result();
    dialog->deleteLater();
    if (code < 1 || code > int(answers.size()))
        co_return std::nullopt;
    co_return answers[std::size_t(code) - 1].id;
}

QCoro::Task<UnsavedChoice> askAboutUnsavedEdits(QWidget *parent, QString text)
{
    std::vector<Answer> answers {{QStringLiteral("stay"), QStringLiteral("继续编辑")},
                                 {QStringLiteral("discard"), QStringLiteral("放弃修改")},
                                 {QStringLiteral("save"), QStringLiteral("保存并退出"), true}};
    QCoro::Task<std::optional<QString>> asking
        = askAnswer(parent, QStringLiteral("exit"), QStringLiteral("要保存修改吗？"),
                    std::move(text), std::move(answers));
    const std::optional<QString> answer = co_await asking;
    if (answer == QLatin1String("save"))
        co_return UnsavedChoice::Save;
    co_return answer == QLatin1String("discard") ? UnsavedChoice::Discard : UnsavedChoice::Stay;
}

} // namespace zhixiu::ui
