/*
 * Decodes FAT directory tables held in memory into groups, each made of optional long-name entries
 * followed by their short entry. A scan cuts the buffer into raw runs, and a factory then
 * validates each entry's bytes, picks the long or short class and lets the new object decode
 * itself. Validation comes first because the decoding steps do not check their input. Sequence
 * numbers are tested twice: the scan falls back to the short entry alone, while building a group
 * refuses the whole run. Packed dates are also turned into calendar fields and seconds here.
 */
#include "librv_src/librv/fs/RVDirEntry.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>

#include <boost/locale/encoding_utf.hpp>
#include <boost/make_shared.hpp>

#include "base/RVError.h"
#include "disklayer/partition/fat_dirent.h"
#include "librv_src/librv/fs/FATUtils.h"

namespace {

const unsigned int kAttrArchive = 0x20;
const unsigned int kMaxCreateTenths = 199;

// Case-byte values: nothing, base name lower case, extension lower case, both.
bool is_known_case_byte(unsigned int value)
{
    return value == 0 || value == 0x08 || value == 0x10 || value == 0x18;
}

// Attributes of plain files: read-only, hidden and system in any mix
// (0x01 to 0x07), or any of these with the archive bit (0x20 to 0x2F).
bool is_file_attribute(unsigned int attr)
{
    return (attr >= 0x01 && attr <= 0x07) || (attr & 0xF0) == kAttrArchive;
}

// The low four bits are ignored, so a hidden, system or read-only folder still counts as a folder.
bool is_folder_attribute(unsigned int attr)
{
    return (attr & 0xF0) == FAT_ATTR_DIRECTORY;
}

void log_refused_entry(const uint8_t *raw, const char *reason)
{
    // The level is asked first so that the hex text is built only when it will be logged; a
    // damaged table can refuse many entries.
    if (DebugLogWanted(4))
        LogAtLevel4(std::string("Exception raised in directory entry init: ") + reason + "\n" +
                    HexBytesText(raw, FAT_DIRENT_SIZE));
}

// Bytes before the first blank (or the end of the field).
size_t blank_cut_size(const uint8_t *field, size_t size)
{
    size_t n = 0;
    while (n < size && field[n] != ' ')
        n++;
    return n;
}

// Unpacks without checking ranges. Date 0x5A21 holds year 45, month 1, day 1, giving tm_year 125,
// tm_mon 0, tm_mday 1; time 0x645C holds 12, 34 and 28, giving 12:34:56, as seconds are stored in
// steps of two. Date 0 gives tm_mon -1 and tm_mday 0, which FATLocalSeconds can still carry.
struct tm broken_down(unsigned int date, unsigned int time)
{
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_sec = static_cast<int>(2 * (time & 31));
    t.tm_min = static_cast<int>((time >> 5) & 63);
    t.tm_hour = static_cast<int>(time >> 11);
    t.tm_mday = static_cast<int>(date & 31);
    t.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
    t.tm_year = static_cast<int>(date >> 9) + 80;
    return t;
}

// Rounds toward minus infinity, where C++ division rounds toward zero: floor_div(-1, 12) is -1,
// not 0. Month carries and dates before 1970 depend on this.
int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    // Years are counted from March, which puts the leap day at the end and lets one formula give
    // the day of the year. 1970-01-01 becomes year 1969 with day of year 306, so era 4 and day of
    // era 135080; 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = floor_div(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The zone's offset (mktime less the fields read as UTC) on one day, taken
// at its noon. A new zone (tzset after a change of TZ) empties the cache.
int64_t zone_offset_on(int64_t day)
{
    struct DaySlot {
        int64_t day;
        int64_t offset;
        bool filled;
    };
    // One cache per thread, so no lock is needed for the slots. Days that are 64 apart share a
    // slot and replace each other, which is why the slot also stores its day.
    static thread_local DaySlot slots[64] = {};
    static thread_local long zoneOffset = 0;
    static thread_local const char *zoneNames[2] = {nullptr, nullptr};
    if (zoneOffset != timezone || zoneNames[0] != tzname[0] || zoneNames[1] != tzname[1]) {
        for (DaySlot &s : slots)
            s.filled = false;
        zoneOffset = timezone;
        zoneNames[0] = tzname[0];
        zoneNames[1] = tzname[1];
    }
    // The unsigned cast keeps the index within 0 to 63 for days before 1970 too.
    DaySlot &slot = slots[static_cast<uint64_t>(day) % 64];
    if (!slot.filled || slot.day != day) {
        const int64_t noon = day * 86400 + 12 * 3600;
        const time_t at = static_cast<time_t>(noon);
        struct tm fields;
        gmtime_r(&at, &fields);
        // With 0 here mktime reads the noon as standard time, so a summer day gets the standard
        // offset rather than the daylight saving one.
        fields.tm_isdst = 0;
        slot.day = day;
        slot.offset = static_cast<int64_t>(std::mktime(&fields)) - noon;
        slot.filled = true;
        zoneOffset = timezone;
        zoneNames[0] = tzname[0];
        zoneNames[1] = tzname[1];
    }
    return slot.offset;
}

} // namespace

// Does the calendar arithmetic itself and takes only the zone offset from the C library. Fields
// outside their usual range carry over: tm_mon -1 with tm_mday 0 in tm_year 80 becomes month 12 of
// 1979, day 0, which is 30 November 1979.
int64_t FATLocalSeconds(const struct tm &broken)
{
    const int64_t month = broken.tm_mon;
    const int64_t year = 1900 + static_cast<int64_t>(broken.tm_year) + floor_div(month, 12);
    const int64_t days = days_from_civil(year, month - 12 * floor_div(month, 12) + 1, 1) + broken.tm_mday - 1;
    const int64_t utc = days * 86400 + static_cast<int64_t>(broken.tm_hour) * 3600 +
                        static_cast<int64_t>(broken.tm_min) * 60 + broken.tm_sec;
    // The offset is added because it is mktime's result less the UTC reading: at eight hours east
    // of UTC it is -28800.
    return utc + zone_offset_on(floor_div(utc, 86400));
}

int64_t FATEntrySeconds(unsigned int date, unsigned int time)
{
    return FATLocalSeconds(broken_down(date, time));
}

// Bytes are not padded, so 5 prints as "0x5 ". A line break follows every sixteenth byte.
std::string HexBytesText(const uint8_t *bytes, size_t count)
{
    std::ostringstream out;
    out << std::hex;
    for (size_t i = 0; i < count; i++) {
        out << "0x" << static_cast<unsigned int>(bytes[i]) << " ";
        if (i % 16 == 15)
            out << "\n";
    }
    return out.str();
}

// Checks the packed fields one by one, not the day against its month: 31 February passes, and
// FATLocalSeconds carries it into March. The seconds limit is 29 because the field counts steps of
// two.
bool IsValidFATDateTime(unsigned int date, unsigned int time)
{
    const unsigned int month = (date >> 5) & 15;
    return month >= 1 && month <= 12 && (date & 31) != 0 && (time >> 11) <= 23 && ((time >> 5) & 63) <= 59 &&
           (time & 31) <= 29;
}

// Converts UTF-16 units to UTF-8 text. Pure ASCII names, and the empty name, are copied directly.
std::string LongNameToLocal(const std::u16string &characters)
{
    std::string text;
    if (std::all_of(characters.begin(), characters.end(), [](char16_t c) { return c < 0x80; })) {
        text.assign(characters.begin(), characters.end());
        return text;
    }
    std::u32string points;
    // Converts the code points gathered so far. It must run before bytes are appended to the text
    // directly, or the characters would come out in the wrong order.
    const auto flush = [&text, &points]() {
        text += boost::locale::conv::utf_to_utf<char>(points, boost::locale::conv::skip);
        points.clear();
    };
    for (size_t i = 0; i < characters.size(); i++) {
        const char32_t c = characters[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < characters.size() && characters[i + 1] >= 0xDC00 &&
            characters[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of i then skips the second half.
            points.push_back(0x10000 + ((c - 0xD800) << 10) + (characters[i + 1] - 0xDC00));
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // No character of its own: kept as the three bytes UTF-8 would
            // give it, so that names differing only here stay apart.
            flush();
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            points.push_back(c);
        }
    }
    flush();
    return text;
}

// ---- base ----

void RVDirEntry::ReportUnsupported() const
{
    // The message depends on mKind, which Init sets, so it names the right kind only after Init
    // has run.
    RVError::Error(mKind == KIND_SHORT ? "短目录项没有相应属性\n" : "长目录项没有相应属性\n", true, true,
                   RV_REPORT_ERROR);
}

const std::string &RVDirEntry::GetExtension() const
{
    // Static because the caller receives a reference, which must outlive this call.
    static const std::string empty;
    ReportUnsupported();
    return empty;
}

uint32_t RVDirEntry::GetFirstCluster() const
{
    ReportUnsupported();
    return 0;
}

uint32_t RVDirEntry::GetFileSize() const
{
    ReportUnsupported();
    return 0;
}

bool RVDirEntry::IsDirectory() const
{
    ReportUnsupported();
    return false;
}

struct tm *RVDirEntry::GetModifyTime()
{
    ReportUnsupported();
    return nullptr;
}

struct tm *RVDirEntry::GetCreateTime()
{
    ReportUnsupported();
    return nullptr;
}

struct tm *RVDirEntry::GetAccessDate()
{
    ReportUnsupported();
    return nullptr;
}

bool RVDirEntry::IsLastLFN() const
{
    ReportUnsupported();
    return false;
}

int RVDirEntry::GetSequenceNumber() const
{
    ReportUnsupported();
    return 0;
}

// Returns an empty pointer for null input, a refused entry or an Init that throws. Callers must
// test the result before using it.
RVDirEntryPtr RVDirEntry::Create(const uint8_t *raw)
{
    if (raw == nullptr)
        return RVDirEntryPtr();
    const bool isLong = fat_dirent_is_long_name(raw);
    if (!(isLong ? RVDirEntryLong::IsValidEntry(raw) : RVDirEntryShort::IsValidEntry(raw))) {
        log_refused_entry(raw, "invalid input buffer");
        return RVDirEntryPtr();
    }
    RVDirEntryPtr entry = isLong ? RVDirEntryPtr(boost::make_shared<RVDirEntryLong>(raw))
                                 : RVDirEntryPtr(boost::make_shared<RVDirEntryShort>(raw));
    try {
        // The constructors only set defaults. The fields have their decoded values after this
        // call, so an entry is handed out only once it succeeds.
        entry->Init();
    } catch (const std::exception &e) {
        log_refused_entry(raw, e.what());
        return RVDirEntryPtr();
    }
    return entry;
}

namespace {

void log_out_of_sequence(int wanted, int actual)
{
    LogAtLevel3(">>> RVDirEntry: InitEntriesGroup: wrong sequence number for LFNs.");
    if (DebugLogWanted(3))
        LogAtLevel3("Wanted: " + std::to_string(wanted) + "\tActual: " + std::to_string(actual));
}

void log_group_refused()
{
    LogAtLevel3(">>> RVDirEntry: InitEntriesGroup: unrecognized entry group, process interrupted by error.");
}

} // namespace

// Builds all the entries or none: one refused entry or wrong number gives an empty pointer. A
// count of 0 or less gives a group without entries instead, so callers need to test for both.
RVDirEntryGroupPtr RVDirEntry::InitEntriesGroup(const uint8_t *raw, int count)
{
    RVDirEntryGroupPtr group(new RVDirEntryGroup());
    group->reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; i++) {
        RVDirEntryPtr entry = Create(raw + static_cast<size_t>(FAT_DIRENT_SIZE) * static_cast<size_t>(i));
        if (!entry) {
            LogAtLevel3("RVDirEnty::InitEntriesGroup: unrecognized item in the entries group");
            LogAtLevel3("create entry group failed.");
            group.reset();
            break;
        }
        group->push_back(entry);
        // Long-name entries count down to 1 just before the short entry: with a count of 3 the
        // first two must carry 2 and 1. The last entry is not tested, and deleted ones are skipped
        // because the deletion mark has overwritten their number.
        if (i < count - 1 && !entry->IsDeleted()) {
            const int wanted = count - 1 - i;
            // A short entry counts as 0, which never matches since wanted is at least 1 here. A
            // live short entry before the last place therefore refuses the group.
            const int actual = entry->GetKind() == RVDirEntry::KIND_LONG ? entry->GetSequenceNumber() : 0;
            if (actual != wanted) {
                log_out_of_sequence(wanted, actual);
                group.reset();
                break;
            }
        }
    }
    if (!group)
        log_group_refused();
    return group;
}

// ---- short entry ----

RVDirEntryShort::RVDirEntryShort(const uint8_t *raw)
    : RVDirEntry(raw), mFirstCluster(0), mFileSize(0), mIsDirectory(false)
{
    std::memset(&mModifyTime, 0, sizeof mModifyTime);
    std::memset(&mCreateTime, 0, sizeof mCreateTime);
    std::memset(&mAccessDate, 0, sizeof mAccessDate);
}

// Decides whether the bytes look like a real short entry before anything is decoded. The access
// date is not tested, so its decoded fields may be out of range.
bool RVDirEntryShort::IsValidEntry(const uint8_t *raw)
{
    if (raw == nullptr)
        return false;
    const unsigned int attr = fat_dirent_attr(raw);
    if (!is_file_attribute(attr) && attr != FAT_ATTR_VOLUME && !is_folder_attribute(attr))
        return false;
    if (!is_known_case_byte(fat_dirent_case(raw)))
        return false;
    // Volume labels skip the date checks but must have no first cluster.
    if (attr != FAT_ATTR_VOLUME) {
        // Writers that keep no creation time leave all its fields 0.
        const bool noCreation = fat_dirent_create_tenths(raw) == 0 && fat_dirent_create_time(raw) == 0 &&
                                fat_dirent_create_date(raw) == 0;
        if (fat_dirent_create_tenths(raw) > kMaxCreateTenths)
            return false;
        if (!noCreation && !IsValidFATDateTime(fat_dirent_create_date(raw), fat_dirent_create_time(raw)))
            return false;
        if (!IsValidFATDateTime(fat_dirent_date(raw), fat_dirent_time(raw)))
            return false;
        // Files leave here because their size may be anything. Folders and labels go on to the
        // size test below, which is waived when the name starts with the deletion mark or its
        // escape.
        if (is_file_attribute(attr))
            return true;
    } else if (fat_dirent_cluster_high(raw) != 0 || fat_dirent_cluster_low(raw) != 0) {
        return false;
    }
    const unsigned int marker = fat_dirent_marker(raw);
    return fat_dirent_size(raw) == 0 || marker == FAT_DIRENT_E5_ESCAPE || marker == FAT_DIRENT_DELETED;
}

// Writes at most FAT_DIRENT_NAME_SIZE bytes, without a terminator, and returns their number. A
// deleted name loses its first byte: 0xE5, 'B', 'C' and blanks give "BC" and 2. A name holding
// only the mark gives 0.
size_t RVDirEntryShort::CopyBaseName(const uint8_t *raw, char *out)
{
    const size_t size = blank_cut_size(fat_dirent_name(raw), FAT_DIRENT_NAME_SIZE);
    const uint8_t *name = fat_dirent_name(raw);
    size_t from = 0;
    if (size != 0 && name[0] == FAT_DIRENT_DELETED) {
        from = 1;
        // The deletion mark may have replaced the lead byte of a two-byte
        // character: its trail byte goes too.
        if (size > 1 && (name[1] < 0x20 || name[1] > 0x7E))
            from = 2;
    }
    std::memcpy(out, name + from, size - from);
    // A live name whose first byte really is 0xE5.
    if (size != 0 && name[0] == FAT_DIRENT_E5_ESCAPE)
        out[0] = static_cast<char>(FAT_DIRENT_DELETED);
    return size - from;
}

size_t RVDirEntryShort::CopyExtension(const uint8_t *raw, char *out)
{
    const size_t size = blank_cut_size(fat_dirent_ext(raw), FAT_DIRENT_EXT_SIZE);
    std::memcpy(out, fat_dirent_ext(raw), size);
    return size;
}

// Joins the two 16-bit halves: high 1 and low 2 give 0x10002. The cast to 32 bits comes before the
// shift.
uint32_t RVDirEntryShort::FirstClusterOf(const uint8_t *raw)
{
    return (static_cast<uint32_t>(fat_dirent_cluster_high(raw)) << 16) | fat_dirent_cluster_low(raw);
}

// Volume labels count as directories here as well, so a true result alone does not mean a folder.
bool RVDirEntryShort::IsDirectoryEntry(const uint8_t *raw)
{
    const unsigned int attr = fat_dirent_attr(raw);
    return attr == FAT_ATTR_VOLUME || is_folder_attribute(attr);
}

void RVDirEntryShort::Init()
{
    mKind = KIND_SHORT;
    char text[FAT_DIRENT_NAME_SIZE];
    mName.assign(text, CopyBaseName(mpRaw, text));
    mExtension.assign(text, CopyExtension(mpRaw, text));
    // The deletion mark is the name's first byte, never a blank.
    mDeleted = fat_dirent_marker(mpRaw) == FAT_DIRENT_DELETED;
    mFirstCluster = FirstClusterOf(mpRaw);
    mFileSize = fat_dirent_size(mpRaw);
    mIsDirectory = IsDirectoryEntry(mpRaw);
    mModifyTime = broken_down(fat_dirent_date(mpRaw), fat_dirent_time(mpRaw));
    // An entry without a creation time passes validation with a date of 0, which leaves tm_mon at
    // -1 and tm_mday at 0 here. Check for that before showing the fields.
    mCreateTime = broken_down(fat_dirent_create_date(mpRaw), fat_dirent_create_time(mpRaw));
    // Only a date is stored for the last access, so the time is given as midnight.
    mAccessDate = broken_down(fat_dirent_access_date(mpRaw), 0);
}

// ---- long-name entry ----

RVDirEntryLong::RVDirEntryLong(const uint8_t *raw) : RVDirEntry(raw), mIsLast(false), mSequenceNumber(0) {}

// A live marker must have bit 0x20 clear. The deletion mark 0xE5 has that bit set, so it needs its
// own exemption.
bool RVDirEntryLong::IsValidEntry(const uint8_t *raw)
{
    if (raw == nullptr)
        return false;
    const unsigned int marker = fat_dirent_marker(raw);
    return fat_dirent_attr(raw) == FAT_ATTR_LONG_NAME && fat_lfn_cluster(raw) == 0 &&
           (marker == FAT_DIRENT_DELETED || (marker & 0x20) == 0) && fat_lfn_type(raw) == 0;
}

// Appends without clearing, so one string can gather several pieces. Copying stops at the zero
// that ends the name, leaving out what follows it; a piece that fills its slot has no such zero.
void RVDirEntryLong::AppendCharacters(const uint8_t *raw, std::u16string &characters)
{
    for (unsigned int i = 0; i < FAT_LFN_CHARS_PER_SLOT; i++) {
        const char16_t c = fat_lfn_char(raw, i);
        if (c == 0)
            break;
        characters.push_back(c);
    }
}

void RVDirEntryLong::Init()
{
    mKind = KIND_LONG;
    mCharacters.clear();
    AppendCharacters(mpRaw, mCharacters);
    // Converts this entry's piece alone. A surrogate pair split across two entries comes out as
    // two separate halves in their names, while mCharacters keeps the original units.
    mName = LongNameToLocal(mCharacters);
    const unsigned int marker = fat_dirent_marker(mpRaw);
    if (marker == FAT_DIRENT_DELETED) {
        mDeleted = true;
        mSequenceNumber = 0;
        mIsLast = false;
    } else {
        // A marker of 0x42 means number 2 and the last part of the name, which is stored first.
        mSequenceNumber = static_cast<int>(marker & FAT_LFN_SEQUENCE_MASK);
        mIsLast = (marker & FAT_LFN_LAST) != 0;
    }
}

// ---- a buffer of entries ----

RVDirEntryGroups::RVDirEntryGroups(const uint8_t *buffer, uint64_t size)
    : mBuffer(buffer), mCount(buffer != nullptr ? static_cast<size_t>(size / FAT_DIRENT_SIZE) : 0)
{
}

// Checks the long-name entries from start up to, but not including, end, where the short entry
// stands. For start 4 and end 6, entries 4 and 5 must carry 2 and 1. An empty range passes, as for
// a file without a long name.
bool RVDirEntryGroups::InSequence(size_t start, size_t end) const
{
    for (size_t i = start; i < end; i++) {
        const unsigned int marker = fat_dirent_marker(mBuffer + i * FAT_DIRENT_SIZE);
        if (marker == FAT_DIRENT_DELETED)
            continue;
        const size_t wanted = end - i;
        const unsigned int actual = marker & FAT_LFN_SEQUENCE_MASK;
        if (actual != wanted) {
            log_out_of_sequence(static_cast<int>(wanted), static_cast<int>(actual));
            log_group_refused();
            return false;
        }
    }
    return true;
}

// Hands out the next run, ending at a short entry, and returns false when none is left. Position
// and group start persist between calls: long entries 0x42 and 0x01 followed by a short one give a
// run of 3 from the first. Long entries with no short entry after them are not handed out.
bool RVDirEntryGroups::Next(const uint8_t *&raw, int &count)
{
    while (mNext < mCount) {
        const size_t i = mNext++;
        const uint8_t *entry = mBuffer + i * FAT_DIRENT_SIZE;
        // An all-zero entry ends the table. Moving mNext to the end makes later calls return false
        // too.
        if (all_zero(entry, FAT_DIRENT_SIZE)) {
            mNext = mCount;
            break;
        }
        const bool isLong = fat_dirent_is_long_name(entry);
        if (!(isLong ? RVDirEntryLong::IsValidEntry(entry) : RVDirEntryShort::IsValidEntry(entry))) {
            log_refused_entry(entry, "invalid input buffer");
            LogAtLevel3(">>> FATUtils::ReadEntriesTable: Skipping an directory entry due to unrecognized format.");
            // The group being collected ends here: the next entry starts
            // afresh, so a refused entry never costs the file behind it.
            mStart = i + 1;
            mNewGroup = true;
            continue;
        }
        const unsigned int marker = fat_dirent_marker(entry);
        if (!isLong) {
            // When its long part does not fit together, the short entry
            // alone, so that the file stays.
            const size_t start = InSequence(mStart, i) ? mStart : i;
            mStart = i + 1;
            mNewGroup = true;
            raw = mBuffer + start * FAT_DIRENT_SIZE;
            count = static_cast<int>(i - start + 1);
            return true;
        }
        // The deletion mark must be ruled out first: 0xE5 also has bit 0x40 set, so each deleted
        // entry would otherwise look like the last part of a name and split its group.
        if (mNewGroup || (marker != FAT_DIRENT_DELETED && (marker & FAT_LFN_LAST) != 0)) {
            // The entry holding a name's last part always opens that name,
            // also behind long-name entries that no short entry closed.
            mStart = i;
            mNewGroup = false;
        }
    }
    return false;
}

namespace FATUtils {

// Appends to the given table, creating it if empty. On bad input the table is returned and left as
// it was; a size of 0 is accepted if the buffer is not null.
RVDirEntriesTablePtr ReadEntriesTable(const uint8_t *buffer, uint64_t size, RVDirEntriesTablePtr &table)
{
    if (buffer == nullptr || size % FAT_DIRENT_SIZE != 0) {
        LogAtLevel3(">>> FATUtils::ReadEntriesTable: empty buffer pointer or wrong bytes_count.");
        return table;
    }
    if (!table)
        table.reset(new RVDirEntriesTable());
    RVDirEntryGroups groups(buffer, size);
    const uint8_t *raw = nullptr;
    int count = 0;
    while (groups.Next(raw, count)) {
        RVDirEntryGroupPtr group = RVDirEntry::InitEntriesGroup(raw, count);
        if (group && !group->empty())
            table->push_back(group);
        else
            LogAtLevel3(">>> RVDirEntry: ReadEntriesTable: skip an entry group.");
    }
    RVDirEntriesTablePtr result;
    // The swap leaves the caller's pointer empty, so after a successful read the groups are
    // reachable through the returned pointer, not through the argument.
    result.swap(table);
    return result;
}

} // namespace FATUtils
