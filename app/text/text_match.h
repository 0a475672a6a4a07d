#pragma once

#include <QList>
#include <QString>
#include <QTextLayout>

#include <utility>

namespace zhixiu {

// `text` as it is compared when searching: compatibility forms composed (full-width Latin and
// digits become their ASCII forms), then case folded.
QString foldedForMatch(const QString &text);

// Where `needle` (already folded) occurs in `text`, as [start, end) offsets of `text` itself;
// matches do not overlap. Empty for an empty needle.
QList<std::pair<int, int>> matchRanges(const QString &text, const QString &needle);

// The occurrences of `needle` in `text` as ranges to draw in the search mark's colours.
QList<QTextLayout::FormatRange> markRanges(const QString &text, const QString &needle);

} // namespace zhixiu
