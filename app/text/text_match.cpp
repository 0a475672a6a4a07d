#include "text/text_match.h"

#include "ui/theme.h"

namespace zhixiu {

QString foldedForMatch(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

QList<std::pair<int, int>> matchRanges(const QString &text, const QString &needle)
{
    if (needle.isEmpty())
        return {};
    // Folds one code point at a time, remembering where each folded unit came from, so that a
    // match in the folded text maps back onto the characters the user sees.
    QString folded;
    // The source code point of each folded unit: where it starts and where it ends.
    QList<std::pair<int, int>> origin;
    folded.reserve(text.size());
    origin.reserve(text.size());
    for (int i = 0; i < text.size();) {
        const int width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString unit = foldedForMatch(text.mid(i, width));
        folded += unit;
        for (qsizetype k = 0; k < unit.size(); ++k)
            origin.append({i, i + width});
        i += width;
    }
    QList<std::pair<int, int>> ranges;
    qsizetype from = 0;
    while ((from = folded.indexOf(needle, from)) >= 0) {
        const qsizetype end = from + needle.size();
        ranges.append({origin.at(from).first, origin.at(end - 1).second});
        from = end;
    }
    return ranges;
}

QList<QTextLayout::FormatRange> markRanges(const QString &text, const QString &needle)
{
    QList<QTextLayout::FormatRange> ranges;
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    for (const auto &[start, end] : matchRanges(text, needle)) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = end - start;
        range.format.setBackground(colors.tertiaryContainer);
        range.format.setForeground(colors.onTertiaryContainer);
        ranges << range;
    }
    return ranges;
}

} // namespace zhixiu
