/*
 * Turns the combo box indexes and the typed text into bounds once, in fromChoices, so that matches
 * needs only a substring test and plain comparisons for each file.
 */
#include "ui/RVSearchFilter.h"

#include <QObject>

#include "librv_src/librv/core/RVFileDescriptor.h"

// Both ends count as inside in matches, so a file of exactly 102400 bytes is found by size index 1
// and by index 2.
const double sizeClassMin[4] = {0, 102400, 1048576, 104857600};
const double sizeClassMax[4] = {102400, 1048576, 104857600, 1e31};

QStringList timeFilterEntries()
{
    return {QObject::tr("不限"), QObject::tr("今天"), QObject::tr("本周"), QObject::tr("本月"), QObject::tr("今年")};
}

QStringList sizeFilterEntries()
{
    return {QStringLiteral("不限"), QStringLiteral("小(0-100KB)"), QStringLiteral("中(100KB-1MB)"),
            QStringLiteral("大(1MB-100MB)"), QStringLiteral("特大(100MB以上)")};
}

RVSearchFilter RVSearchFilter::fromChoices(int timeIndex, int sizeIndex, const QString &nameText,
                                           const QDateTime &now)
{
    RVSearchFilter filter;
    filter.name = nameText.trimmed().toUpper();
    if (sizeIndex >= 1 && sizeIndex <= 4) {
        filter.minSize = sizeClassMin[sizeIndex - 1];
        filter.maxSize = sizeClassMax[sizeIndex - 1];
    }
    QDateTime bound;
    switch (timeIndex) {
    // The age classes reach back from now, not to a calendar start: at 15:00 on a Wednesday, index
    // 2 begins at 15:00 the Wednesday before.
    case 1: bound = now.addDays(-1); break;
    case 2: bound = now.addDays(-7); break;
    case 3: bound = now.addMonths(-1); break;
    case 4: bound = now.addYears(-1); break;
    default: break;
    }
    if (bound.isValid()) {
        filter.hasAgeBound = true;
        filter.ageBound = bound.toSecsSinceEpoch();
    }
    return filter;
}

bool RVSearchFilter::matches(const QString &displayName, const RVFileDescriptor &file) const
{
    if (!displayName.toUpper().contains(name))
        return false;
    // A directory counts as size 0, so it passes size index 0 and 1 and fails 2 to 4.
    const double size = file.IsDirectory ? 0.0 : static_cast<double>(static_cast<uint64_t>(file.Size));
    if (size < minSize || size > maxSize)
        return false;
    return !hasAgeBound || static_cast<int64_t>(file.ModifyTime) >= ageBound;
}
