#include "settings/text_limit.h"

#include "ui/code_points.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <algorithm>
#include <utility>

namespace zhixiu {

namespace {

// The first `count` code points of `text`, in UTF-16 units.
qsizetype unitsOf(const QString &text, qsizetype count)
{
    qsizetype at = 0;
    for (qsizetype i = 0; i < count && at < text.size(); ++i)
        at += (text.at(at).isHighSurrogate() && at + 1 < text.size()
               && text.at(at + 1).isLowSurrogate())
            ? 2
            : 1;
    return at;
}

} // namespace

LimitedEdit limitEdit(const QString &before, const QString &after, int limit)
{
    const qsizetype allowed = std::max<qsizetype>(limit, codePointCount(before));
    if (codePointCount(after) <= allowed)
        return {after, -1};
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < shorter && before.at(prefix) == after.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix
           && before.at(before.size() - 1 - suffix) == after.at(after.size() - 1 - suffix))
        ++suffix;
    // The insertion's edges never fall inside a surrogate pair.
    if (prefix > 0 && after.at(prefix - 1).isHighSurrogate())
        --prefix;
    if (suffix > 0 && after.at(after.size() - suffix).isLowSurrogate())
        --suffix;
    const QString head = after.left(prefix);
    const QString tail = after.right(suffix);
    const QString inserted = after.mid(prefix, after.size() - prefix - suffix);
    const qsizetype room
        = std::max<qsizetype>(0, allowed - codePointCount(head) - codePointCount(tail));
    const QString kept = inserted.left(unitsOf(inserted, room));
    return {head + kept + tail, int(head.size() + kept.size())};
}

TextLimit::TextLimit(QLineEdit *field, int limit, QLabel *counter)
    : QObject(field)
    , m_line(field)
    , m_limit(limit)
    , m_counter(counter)
{
    connect(field, &QLineEdit::textChanged, this, &TextLimit::changed);
    showCount(QString());
}

TextLimit::TextLimit(QPlainTextEdit *field, int limit, QLabel *counter)
    : QObject(field)
    , m_plain(field)
    , m_limit(limit)
    , m_counter(counter)
{
    connect(field, &QPlainTextEdit::textChanged, this, [this] { changed(m_plain->toPlainText()); });
    showCount(QString());
}

void TextLimit::accept(const QString &text)
{
    m_applying = true;
    if (m_line)
        m_line->setText(text);
    if (m_plain)
        m_plain->setPlainText(text);
    m_applying = false;
    m_before = text;
    showCount(text);
}

void TextLimit::changed(const QString &text)
{
    if (m_applying)
        return;
    const LimitedEdit limited = limitEdit(m_before, text, m_limit);
    if (limited.text != text) {
        m_applying = true;
        if (m_line) {
            m_line->setText(limited.text);
            m_line->setCursorPosition(limited.cursor);
        }
        if (m_plain) {
            // Only the cut part goes, so the rest of the document and its undo steps stay.
            QTextCursor cursor(m_plain->document());
            cursor.setPosition(limited.cursor);
            cursor.setPosition(limited.cursor + int(text.size() - limited.text.size()),
                               QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            m_plain->setTextCursor(cursor);
        }
        m_applying = false;
    }
    // A refused keystroke leaves the text as it was: nothing was edited.
    if (std::exchange(m_before, limited.text) == limited.text)
        return;
    showCount(limited.text);
    Q_EMIT edited();
}

void TextLimit::showCount(const QString &text)
{
    if (m_counter)
        m_counter->setText(QStringLiteral("%1/%2").arg(codePointCount(text)).arg(m_limit));
}

} // namespace zhixiu
