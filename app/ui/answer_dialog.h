#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <vector>

class QWidget;

namespace zhixiu::ui {

struct Answer
{
    QString id;
    QString text;
    // The main answer, drawn as a filled button.
    bool filled = false;
};

// Asks a question with a title and one button per answer, without blocking the event loop.
// Gives the chosen answer's id, or none when the dialog was dismissed or its parent went away.
// The dialog is "answer-dialog", its buttons "answer-" + id.
QCoro::Task<std::optional<QString>> askAnswer(QWidget *parent, QString title,
                                              std::vector<Answer> answers);

} // namespace zhixiu::ui
