#pragma once

#include <QList>
#include <QStringList>

#include <functional>

namespace zhixiu::ui {

// One licence shown by the about screen: the packages it covers and its text in paragraphs.
struct LicenseEntry
{
    QStringList packages;
    QStringList paragraphs;
};

using LicenseCollector = std::function<QList<LicenseEntry>()>;

// Registers a collector; it runs only when the registry is read.
void addLicenses(LicenseCollector collector);
// Every collector's entries, in the order the collectors were added.
QList<LicenseEntry> licenses();

} // namespace zhixiu::ui
