#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace zhixiu {

// `text` with the code points that would take it past `limit` cut from the part a single edit
// inserted, between `prefix` and `text.size() - suffix` (UTF-16 offsets). A text that was
// already longer (an administrator may have written it) is kept at its old length: only
// further input is refused. Never splits a surrogate pair.
struct LimitedEdit
{
    QString text;
    // Where the cursor goes: after what was kept of the insertion.
    int cursor = 0;
};
LimitedEdit limitEdit(const QString &before, const QString &after, int limit);

// Keeps a text field within `limit` code points and shows "count/limit" in `counter`. Text an
// input method is still composing is not part of the field's text, so only committed input is
// cut. The limit is a child of the field.
class TextLimit : public QObject
{
    Q_OBJECT

public:
    TextLimit(QLineEdit *field, int limit, QLabel *counter);
    TextLimit(QPlainTextEdit *field, int limit, QLabel *counter);

    // Takes a text set by the program (a loaded record) as it is, whatever its length.
    void accept(const QString &text);

Q_SIGNALS:
    // The user changed the text (accept() does not count, nor input refused whole).
    void edited();

private:
    void changed(const QString &text);
    void showCount(const QString &text);

    QPointer<QLineEdit> m_line;
    QPointer<QPlainTextEdit> m_plain;
    int m_limit;
    QLabel *m_counter;
    QString m_before;
    bool m_applying = false;
};

} // namespace zhixiu
