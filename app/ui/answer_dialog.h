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

// Asks a question with a title, an optional text under it and one button per answer, without
// blocking the event loop; the main answer has the focus. Gives the chosen answer's id, or none
// when the dialog was dismissed or its parent went away. The dialog is `name` + "-dialog", its
// buttons `name` + "-" + id.
QCoro::Task<std::optional<QString>> askAnswer(QWidget *parent, QString name, QString title,
                                              QString text, std::vector<Answer> answers);

// What to do with unsaved edits on the way out.
enum class UnsavedChoice { Stay, Discard, Save };

// "要保存修改吗？" with `text` under it: "继续编辑", "放弃修改" or "保存并退出" (the dialog
// "exit-dialog"); dismissing it is Stay.
QCoro::Task<UnsavedChoice> askAboutUnsavedEdits(QWidget *parent, QString text);

} // namespace zhixiu::ui
