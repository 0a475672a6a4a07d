/*
 * Keeps one list of collectors for the process and runs them anew on each read, caching no
 * entries.
 */
#include "ui/licenses.h"

#include <vector>

namespace zhixiu::ui {
namespace {

std::vector<LicenseCollector> &collectors()
{
    // Created on first use, so registration also works during static initialisation.
    static std::vector<LicenseCollector> registered;
    return registered;
}

} // namespace

void addLicenses(LicenseCollector collector)
{
    collectors().push_back(std::move(collector));
}

QList<LicenseEntry> licenses()
{
    QList<LicenseEntry> entries;
    for (const LicenseCollector &collector : collectors())
        entries += collector();
    return entries;
}

} // namespace zhixiu::ui
