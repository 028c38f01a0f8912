// The result page's search filters: size classes, age classes and the name
// test, apart from the widgets so that they can be checked on their own.
#ifndef RV_SEARCH_FILTER_H
#define RV_SEARCH_FILTER_H

#include <cstdint>

#include <QDateTime>
#include <QString>
#include <QStringList>

class RVFileDescriptor;

extern const double sizeClassMin[4];
extern const double sizeClassMax[4];

// The entries of the two combo boxes, in index order.
QStringList timeFilterEntries();
QStringList sizeFilterEntries();

struct RVSearchFilter {
    // Upper-cased, trimmed part of the name; empty matches every name.
    QString name;
    double minSize = 0;
    double maxSize = 1e31;
    // Without an age bound every time matches, before 1970 too.
    bool hasAgeBound = false;
    int64_t ageBound = 0;

    // The filter of the boxes' indexes and the name text, with now as the
    // end of the age classes.
    static RVSearchFilter fromChoices(int timeIndex, int sizeIndex, const QString &nameText, const QDateTime &now);
    // displayName is the file's name as the table shows it.
    bool matches(const QString &displayName, const RVFileDescriptor &file) const;
};

#endif
