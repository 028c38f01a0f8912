#include "librv_src/librv/fs/RVDirEntry.h"

#include <cstring>
#include <exception>
#include <sstream>

#include <boost/locale/encoding_utf.hpp>
#include <boost/make_shared.hpp>

#include "disklayer/fat_dirent.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "librv_src/librv/services/RVError.h"

namespace {

const unsigned int kAttrSystemHidden = 0x06;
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

bool is_folder_attribute(unsigned int attr)
{
    return (attr & 0xF0) == FAT_ATTR_DIRECTORY;
}

void log_refused_entry(const uint8_t *raw, const char *reason)
{
    if (DebugLogWanted(4))
        LogAtLevel4(std::string("Exception raised in directory entry init: ") + reason + "\n" +
                    HexBytesText(raw, FAT_DIRENT_SIZE));
}

// Bytes up to the first blank (or the end of the field).
std::string cut_at_blank(const uint8_t *field, size_t size)
{
    size_t n = 0;
    while (n < size && field[n] != ' ')
        n++;
    return std::string(reinterpret_cast<const char *>(field), n);
}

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

int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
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
    DaySlot &slot = slots[static_cast<uint64_t>(day) % 64];
    if (!slot.filled || slot.day != day) {
        const int64_t noon = day * 86400 + 12 * 3600;
        const time_t at = static_cast<time_t>(noon);
        struct tm fields;
        gmtime_r(&at, &fields);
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

int64_t FATLocalSeconds(const struct tm &broken)
{
    const int64_t month = broken.tm_mon;
    const int64_t year = 1900 + static_cast<int64_t>(broken.tm_year) + floor_div(month, 12);
    const int64_t days = days_from_civil(year, month - 12 * floor_div(month, 12) + 1, 1) + broken.tm_mday - 1;
    const int64_t utc = days * 86400 + static_cast<int64_t>(broken.tm_hour) * 3600 +
                        static_cast<int64_t>(broken.tm_min) * 60 + broken.tm_sec;
    return utc + zone_offset_on(floor_div(utc, 86400));
}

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

bool IsValidFATDateTime(unsigned int date, unsigned int time)
{
    const unsigned int month = (date >> 5) & 15;
    return month >= 1 && month <= 12 && (date & 31) != 0 && (time >> 11) <= 23 && ((time >> 5) & 63) <= 59 &&
           (time & 31) <= 29;
}

std::string LongNameToLocal(const std::u16string &characters)
{
    std::string text;
    std::u32string points;
    const auto flush = [&text, &points]() {
        text += boost::locale::conv::utf_to_utf<char>(points, boost::locale::conv::skip);
        points.clear();
    };
    for (size_t i = 0; i < characters.size(); i++) {
        const char32_t c = characters[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < characters.size() && characters[i + 1] >= 0xDC00 &&
            characters[i + 1] <= 0xDFFF) {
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
    RVError::Error(mKind == KIND_SHORT ? "短目录项没有相应属性\n" : "长目录项没有相应属性\n", true, true,
                   RV_REPORT_ERROR);
}

const std::string &RVDirEntry::GetExtension() const
{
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
        entry->Init();
    } catch (const std::exception &e) {
        log_refused_entry(raw, e.what());
        return RVDirEntryPtr();
    }
    return entry;
}

namespace {

// The group of count entries from raw; made, when given, holds the entries
// already created from these bytes (creation depends on the bytes alone).
RVDirEntryGroupPtr assemble_group(const uint8_t *raw, int count, const RVDirEntryPtr *made)
{
    RVDirEntryGroupPtr group(new RVDirEntryGroup());
    group->reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; i++) {
        RVDirEntryPtr entry = made != nullptr ? made[i]
                                              : RVDirEntry::Create(raw + static_cast<size_t>(FAT_DIRENT_SIZE) *
                                                                             static_cast<size_t>(i));
        if (!entry) {
            LogAtLevel3("RVDirEnty::InitEntriesGroup: unrecognized item in the entries group");
            LogAtLevel3("create entry group failed.");
            group.reset();
            break;
        }
        group->push_back(entry);
        if (i < count - 1 && !entry->IsDeleted()) {
            const int wanted = count - 1 - i;
            const int actual = entry->GetKind() == RVDirEntry::KIND_LONG ? entry->GetSequenceNumber() : 0;
            if (actual != wanted) {
                LogAtLevel3(">>> RVDirEntry: InitEntriesGroup: wrong sequence number for LFNs.");
                LogAtLevel3("Wanted: " + std::to_string(wanted) + "\tActual: " + std::to_string(actual));
                group.reset();
                break;
            }
        }
    }
    if (!group)
        LogAtLevel3(">>> RVDirEntry: InitEntriesGroup: unrecognized entry group, process interrupted by error.");
    return group;
}

} // namespace

RVDirEntryGroupPtr RVDirEntry::InitEntriesGroup(const uint8_t *raw, int count)
{
    return assemble_group(raw, count, nullptr);
}

// ---- short entry ----

RVDirEntryShort::RVDirEntryShort(const uint8_t *raw)
    : RVDirEntry(raw), mFirstCluster(0), mFileSize(0), mIsDirectory(false)
{
    std::memset(&mModifyTime, 0, sizeof mModifyTime);
    std::memset(&mCreateTime, 0, sizeof mCreateTime);
    std::memset(&mAccessDate, 0, sizeof mAccessDate);
}

bool RVDirEntryShort::IsValidEntry(const uint8_t *raw)
{
    if (raw == nullptr)
        return false;
    const unsigned int attr = fat_dirent_attr(raw);
    if (!is_file_attribute(attr) && attr != FAT_ATTR_VOLUME && !is_folder_attribute(attr))
        return false;
    if (!is_known_case_byte(fat_dirent_case(raw)))
        return false;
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
        if (is_file_attribute(attr))
            return true;
    } else if (fat_dirent_cluster_high(raw) != 0 || fat_dirent_cluster_low(raw) != 0) {
        return false;
    }
    const unsigned int marker = fat_dirent_marker(raw);
    return fat_dirent_size(raw) == 0 || marker == FAT_DIRENT_E5_ESCAPE || marker == FAT_DIRENT_DELETED;
}

void RVDirEntryShort::Init()
{
    mKind = KIND_SHORT;
    mName = cut_at_blank(fat_dirent_name(mpRaw), FAT_DIRENT_NAME_SIZE);
    mExtension = cut_at_blank(fat_dirent_ext(mpRaw), FAT_DIRENT_EXT_SIZE);
    if (!mName.empty()) {
        const unsigned char first = static_cast<unsigned char>(mName[0]);
        if (first == FAT_DIRENT_E5_ESCAPE) {
            // A live name whose first byte really is 0xE5.
            mName[0] = static_cast<char>(FAT_DIRENT_DELETED);
        } else if (first == FAT_DIRENT_DELETED) {
            mDeleted = true;
            mName.erase(0, 1);
            // The deletion mark may have replaced the lead byte of a
            // two-byte character: its trail byte goes too.
            if (!mName.empty() && (static_cast<unsigned char>(mName[0]) < 0x20 ||
                                   static_cast<unsigned char>(mName[0]) > 0x7E))
                mName.erase(0, 1);
        }
    }
    mFirstCluster = (static_cast<uint32_t>(fat_dirent_cluster_high(mpRaw)) << 16) | fat_dirent_cluster_low(mpRaw);
    mFileSize = fat_dirent_size(mpRaw);
    const unsigned int attr = fat_dirent_attr(mpRaw);
    mIsDirectory = attr == FAT_ATTR_VOLUME || is_folder_attribute(attr);
    mModifyTime = broken_down(fat_dirent_date(mpRaw), fat_dirent_time(mpRaw));
    mCreateTime = broken_down(fat_dirent_create_date(mpRaw), fat_dirent_create_time(mpRaw));
    mAccessDate = broken_down(fat_dirent_access_date(mpRaw), 0);
}

// ---- long-name entry ----

RVDirEntryLong::RVDirEntryLong(const uint8_t *raw) : RVDirEntry(raw), mIsLast(false), mSequenceNumber(0) {}

bool RVDirEntryLong::IsValidEntry(const uint8_t *raw)
{
    if (raw == nullptr)
        return false;
    const unsigned int marker = fat_dirent_marker(raw);
    return fat_dirent_attr(raw) == FAT_ATTR_LONG_NAME && fat_lfn_cluster(raw) == 0 &&
           (marker == FAT_DIRENT_DELETED || (marker & 0x20) == 0) && fat_lfn_type(raw) == 0;
}

void RVDirEntryLong::Init()
{
    mKind = KIND_LONG;
    mCharacters.clear();
    for (unsigned int i = 0; i < FAT_LFN_CHARS_PER_SLOT; i++) {
        const char16_t c = fat_lfn_char(mpRaw, i);
        if (c == 0)
            break;
        mCharacters.push_back(c);
    }
    mName = LongNameToLocal(mCharacters);
    const unsigned int marker = fat_dirent_marker(mpRaw);
    if (marker == FAT_DIRENT_DELETED) {
        mDeleted = true;
        mSequenceNumber = 0;
        mIsLast = false;
    } else {
        mSequenceNumber = static_cast<int>(marker & FAT_LFN_SEQUENCE_MASK);
        mIsLast = (marker & FAT_LFN_LAST) != 0;
    }
}

// ---- a buffer of entries ----

namespace {

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// The group from start to the short entry at end (inclusive); when its long
// part does not fit together, the short entry alone, so that the file stays.
// made holds the entries already created from the buffer, by index.
RVDirEntryGroupPtr close_group(const uint8_t *buffer, size_t start, size_t end, const std::vector<RVDirEntryPtr> &made)
{
    const int count = static_cast<int>(end - start + 1);
    RVDirEntryGroupPtr group = assemble_group(buffer + start * FAT_DIRENT_SIZE, count, &made[start]);
    if ((!group || group->empty()) && count > 1)
        group = assemble_group(buffer + end * FAT_DIRENT_SIZE, 1, &made[end]);
    return group;
}

} // namespace

namespace FATUtils {

RVDirEntriesTablePtr ReadEntriesTable(const uint8_t *buffer, uint64_t size, RVDirEntriesTablePtr &table)
{
    if (buffer == nullptr || size % FAT_DIRENT_SIZE != 0) {
        LogAtLevel3(">>> FATUtils::ReadEntriesTable: empty buffer pointer or wrong bytes_count.");
        return table;
    }
    if (!table)
        table.reset(new RVDirEntriesTable());
    const size_t count = static_cast<size_t>(size / FAT_DIRENT_SIZE);
    std::vector<RVDirEntryPtr> made(count);
    size_t start = 0;
    bool newGroup = true;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *raw = buffer + i * FAT_DIRENT_SIZE;
        if (all_zero(raw, FAT_DIRENT_SIZE))
            break;
        const RVDirEntryPtr &entry = made[i] = RVDirEntry::Create(raw);
        if (!entry) {
            LogAtLevel3(">>> FATUtils::ReadEntriesTable: Skipping an directory entry due to unrecognized format.");
            // The group being collected ends here: the next entry starts
            // afresh, so a refused entry never costs the file behind it.
            start = i + 1;
            newGroup = true;
            continue;
        }
        if (entry->GetKind() == RVDirEntry::KIND_SHORT) {
            RVDirEntryGroupPtr group = close_group(buffer, start, i, made);
            if (group && !group->empty())
                table->push_back(group);
            else
                LogAtLevel3(">>> RVDirEntry: ReadEntriesTable: skip an entry group.");
            start = i + 1;
            newGroup = true;
        } else if (newGroup || (!entry->IsDeleted() && entry->IsLastLFN())) {
            // The entry holding a name's last part always opens that name,
            // also behind long-name entries that no short entry closed.
            start = i;
            newGroup = false;
        }
    }
    RVDirEntriesTablePtr result;
    result.swap(table);
    return result;
}

} // namespace FATUtils
