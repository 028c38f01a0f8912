// The search filters on their own: size classes with shared boundaries,
// age classes as rolling periods, times 0 and before 1970, names without
// regard to case.
#include <gtest/gtest.h>

#include <climits>

#include "librv_src/librv/core/RVFileDescriptor.h"
#include "ui/RVSearchFilter.h"

namespace {

// Sets just the three fields these tests work with; the other fields keep what RVFileDescriptor
// gives them on construction. A filter that reads one more field needs it set here too.
RVFileDescriptor fileOf(int64_t size, int32_t time)
{
    RVFileDescriptor file;
    file.IsDirectory = false;
    file.Size = size;
    file.ModifyTime = time;
    return file;
}

// Fixed, so that the bounds below don't move with the clock. The value fits in int32_t, which the
// cast in the age test relies on.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1700000000);

} // namespace

TEST(SearchFilter, SizeClassesIncludeBothBounds)
{
    // A size on a shared boundary belongs to both neighbours: 102400 is found by index 1 and by
    // index 2, while 102401 is already outside index 1.
    struct Case {
        int sizeIndex;
        int64_t size;
        bool found;
    } cases[] = {
        {1, 0, true},           {1, 102400, true},      {1, 102401, false},    {2, 102400, true},
        {2, 1048576, true},     {3, 1048576, true},     {3, 104857600, true},  {3, 104857601, false},
        {4, 104857601, true},   {4, 104857599, false},  {0, LLONG_MAX, true},  {0, 0, true},
        {4, -1, true}, // read as unsigned: the largest size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sizeIndex << " " << c.size);
        // Time index 0 and an empty name leave the size as the one thing that can reject the file.
        const RVSearchFilter filter = RVSearchFilter::fromChoices(0, c.sizeIndex, QString(), kNow);
        EXPECT_EQ(filter.matches("a.bin", fileOf(c.size, 1)), c.found);
    }
}

TEST(SearchFilter, AgeClassesAreRollingPeriodsAndAnyTimeHasNoBound)
{
    const int32_t now = static_cast<int32_t>(kNow.toSecsSinceEpoch());
    // Index 1 reaches back 86400 seconds from now, not to midnight: now - 86400 is found, one
    // second earlier is not. Indexes 3 and 4 step by calendar month and year, so their bounds come
    // from addMonths and addYears rather than from a fixed number of seconds.
    struct Case {
        int timeIndex;
        int32_t time;
        bool found;
    } cases[] = {
        {0, 0, true},
        {0, -86400, true}, // before 1970
        {0, INT32_MIN, true},
        {1, 0, false},
        {1, -86400, false},
        {1, now - 86400, true},
        {1, now - 86401, false},
        {2, now - 7 * 86400, true},
        {2, now - 7 * 86400 - 1, false},
        {3, static_cast<int32_t>(kNow.addMonths(-1).toSecsSinceEpoch()), true},
        {3, static_cast<int32_t>(kNow.addMonths(-1).toSecsSinceEpoch()) - 1, false},
        {4, static_cast<int32_t>(kNow.addYears(-1).toSecsSinceEpoch()), true},
        {4, static_cast<int32_t>(kNow.addYears(-1).toSecsSinceEpoch()) - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeIndex << " " << c.time);
        const RVSearchFilter filter = RVSearchFilter::fromChoices(c.timeIndex, 0, QString(), kNow);
        EXPECT_EQ(filter.matches("a.bin", fileOf(10, c.time)), c.found);
    }
}

TEST(SearchFilter, NamesMatchAnyPartWithoutCase)
{
    // Blanks around the filter don't count, and a filter of blanks alone lets every name through,
    // like an empty one.
    struct Case {
        const char *filter;
        const char *name;
        bool found;
    } cases[] = {
        {"JPG", "photo.jpg", true}, {"  Pho ", "PHOTO.JPG", true}, {"", "x", true},
        {"   ", "x", true},         {"照片", "我的照片.jpg", true}, {"png", "photo.jpg", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        const RVSearchFilter filter = RVSearchFilter::fromChoices(0, 0, QString::fromUtf8(c.filter), kNow);
        EXPECT_EQ(filter.matches(QString::fromUtf8(c.name), fileOf(10, 1)), c.found);
    }
}

TEST(SearchFilter, EntriesOfTheBoxes)
{
    // The order matters, because the position of an entry is the index used with fromChoices in
    // the tests above.
    EXPECT_EQ(timeFilterEntries(), QStringList({"不限", "今天", "本周", "本月", "今年"}));
    EXPECT_EQ(sizeFilterEntries(),
              QStringList({"不限", "小(0-100KB)", "中(100KB-1MB)", "大(1MB-100MB)", "特大(100MB以上)"}));
}
