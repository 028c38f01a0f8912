// FAT directory entries, the FAT directory reader and copier, and the
// listing helpers they share (safe names, local files, dates, log output).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "disklayer/fs/dir_listing.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_bpb.h"
#include "disklayer/fs/fat_dir.h"
#include "disklayer/image/le.h"
#include "tests/support/fat_support.h"
#include "tests/support/test_support.h"

using fattest::Disk;
using fattest::LogCapture;
using rvtest::TempDir;

namespace {

// The expected epoch values and the logged clock times further down hold when local time is UTC.
// As a namespace-scope object it needs no mention in a test: its constructor runs during static
// initialisation and its destructor at program exit.
const fattest::FixedImageEnvironment fixed_environment;

using Entry = std::array<uint8_t, 32>;

// Rotates an 8-bit sum right by one and adds the next name byte, modulo 256. "A" followed by a
// blank gives 0x41, then 0x80 + 0x20 + 0x20 = 0xC0. The sum covers the 11 raw bytes, blanks
// included, so it must be taken before a deletion mark replaces the first byte.
uint8_t name_checksum(const uint8_t *name11)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Packs years since 1980 into bits 9 to 15, the month into bits 5 to 8 and the day into bits 0 to
// 4. 2013-05-04 becomes 0x4200 | 0xA0 | 4 = 0x42A4. The seven year bits cover 1980 to 2107, and
// month and day count from 1.
uint16_t fat_date(int year, int month, int day)
{
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// Seconds are stored in steps of two, so an odd second is lost; the tests therefore use even
// seconds wherever a date must survive the round trip. 10:20:30 becomes 0x5000 | 0x280 | 15 =
// 0x528F.
uint16_t fat_time(int hour, int minute, int second)
{
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// Builds a 32-byte 8.3 entry. name11 must supply 11 bytes, padded with blanks and without a dot;
// memcpy takes them even across a zero byte, which one parser case relies on.
Entry short_entry(const char *name11, uint8_t attr, uint32_t cluster, uint32_t size,
                  uint16_t time = 0, uint16_t date = 0)
{
    Entry e{};
    memcpy(e.data(), name11, 11);
    e[11] = attr;
    // The cluster number is split: its high half goes to byte 20 and its low half to byte 26.
    // Cluster 0x123456 is stored as 0x0012 and 0x3456, which lets the FAT12 and FAT16 cases check
    // that the high half is ignored.
    put_le16(&e[20], static_cast<uint16_t>(cluster >> 16));
    put_le16(&e[22], time);
    put_le16(&e[24], date);
    put_le16(&e[26], static_cast<uint16_t>(cluster));
    put_le32(&e[28], size);
    return e;
}

// Deletion replaces the first name byte and leaves cluster, size and dates alone. The lost letter
// is why a deleted GONE.BIN without a long name is expected back as "_ONE.BIN". The entry is taken
// by value, so the caller's live one stays usable.
Entry deleted(Entry e)
{
    e[0] = 0xE5;
    return e;
}

// Long-name slots of name for a short entry, in disk order (highest first).
std::vector<Entry> lfn_slots(const std::u16string &name, uint8_t checksum)
{
    // Byte positions of the 13 UTF-16 units in a slot. They come in runs of five, six and two,
    // because the attribute, type and checksum at bytes 11 to 13 and the cluster field at bytes 26
    // and 27 lie between them.
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Rounds up to whole slots: 27 characters give 39 / 13 = 3 slots, 26 give 38 / 13 = 2. An
    // empty name gives none.
    const size_t count = (name.size() + 12) / 13;
    std::vector<Entry> slots;
    for (size_t k = count; k >= 1; k--) {
        Entry e{};
        // The ordinal counts from 1, and 0x40 marks the highest slot, which comes first on disk.
        // Three slots start with 0x43, 0x02 and 0x01. The ordinal lives in the byte that deletion
        // overwrites, so a deleted group has lost its numbering.
        e[0] = static_cast<uint8_t>(k | (k == count ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = checksum;
        for (int i = 0; i < 13; i++) {
            const size_t pos = (k - 1) * 13 + static_cast<size_t>(i);
            // One zero unit ends the name and 0xFFFF fills the rest of the slot. For 27 characters
            // the last slot holds one letter, the zero and eleven fillers. A name that is an exact
            // multiple of 13 long has no terminator at all, so a reader must stop by slot count.
            uint16_t c = 0xFFFF;
            if (pos < name.size())
                c = name[pos];
            else if (pos == name.size())
                c = 0;
            put_le16(&e[static_cast<size_t>(offsets[i])], c);
        }
        slots.push_back(e);
    }
    return slots;
}

// The checksum is taken from the short entry as passed in, so hand over a live entry and mark the
// result with all_deleted() afterwards. That is the state a real deletion leaves: the slots still
// carry the checksum of the name before it lost its first letter.
std::vector<Entry> with_long_name(const std::u16string &name, const Entry &short_e)
{
    std::vector<Entry> out = lfn_slots(name, name_checksum(short_e.data()));
    out.push_back(short_e);
    return out;
}

// Marks the long-name slots as well as the short entry, or just the slots when the caller appends
// the short entry later, as the half-deleted group does.
std::vector<Entry> all_deleted(std::vector<Entry> entries)
{
    for (auto &e : entries)
        e[0] = 0xE5;
    return entries;
}

// Lays the groups end to end as raw directory bytes. With pad_entries at 0 no zero entry follows
// the last one, so the parser has to stop at the buffer length it was given.
std::vector<uint8_t> join(const std::vector<std::vector<Entry>> &groups, size_t pad_entries = 0)
{
    std::vector<uint8_t> out;
    for (const auto &g : groups)
        for (const auto &e : g)
            out.insert(out.end(), e.begin(), e.end());
    out.resize(out.size() + pad_entries * 32, 0);
    return out;
}

// An owned copy of the node fields the tests compare. take_list() frees the nodes, so the results
// must not point into them. The status is 1 for a deleted entry and 0 for a live one.
struct Listed {
    std::string name;
    uint32_t inode;
    uint16_t mode;
    int32_t size;
    int32_t mtime;
    uint32_t status;
};

// Checks the links of a list, copies it out and frees it.
std::vector<Listed> take_list(listed_file *first)
{
    std::vector<Listed> out;
    // Starts at null, so the first node must have no predecessor; after that every back link has
    // to name the node just visited.
    const listed_file *prev = nullptr;
    for (const listed_file *n = first; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        // A name without a terminator inside its array is reported here, before the std::string
        // below is built from it.
        EXPECT_LT(strnlen(n->name, sizeof n->name), sizeof n->name);
        // The parser fills the three times from one date, so one of them is enough in Listed.
        EXPECT_EQ(n->access_time, n->modification_time);
        EXPECT_EQ(n->change_time, n->modification_time);
        out.push_back({n->name, n->inode, n->mode, n->size, n->modification_time, n->status});
        prev = n;
    }
    // Freeing reports how many nodes it released, and that must equal the number walked. An empty
    // list arrives as a null pointer and must give 0.
    EXPECT_EQ(free_file_list(first), out.size());
    return out;
}

// Turns a list into one line for failure messages, so that an unexpected count also shows which
// names were found.
std::string describe(const std::vector<Listed> &list)
{
    std::string s;
    for (const auto &l : list)
        s += "[" + l.name + " inode=" + std::to_string(l.inode) +
             " status=" + std::to_string(l.status) + "] ";
    return s;
}

// Letters a to z repeating, so a piece dropped or put in the wrong place changes the text. It
// starts with 'a', which a deleted group needs to match a short name starting with 'A'.
std::u16string long_text(size_t n)
{
    std::u16string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(static_cast<char16_t>('a' + i % 26));
    return s;
}

// ---- the entry parser ----

TEST(ParseFatDirEntries, NamesStatusAndClusters)
{
    // The short name and the long name both begin with L. Deletion wipes that letter from the
    // short entry, so the long name is where it can be taken from when the checksum of a deleted
    // group is verified.
    const Entry longfi = short_entry("LONGFI~1TXT", 0x20, 7, 5000);
    const Entry gone = short_entry("GONE    BIN", 0x20, 9, 300);
    const std::u16string long_name = u"Long File Name Document.txt";
    // Flipping one checksum bit gives slots that agree with each other but not with the short
    // entry after them. The long name must be dropped and the 8.3 name listed.
    std::vector<Entry> bad_sum = lfn_slots(long_name, name_checksum(longfi.data()) ^ 1);
    bad_sum.push_back(longfi);
    // 21 slots: longer than a name may be.
    std::vector<Entry> too_long = lfn_slots(long_text(21 * 13), name_checksum(longfi.data()));
    too_long.push_back(longfi);
    // Deleted groups of 25 slots have no ordinals to stop them.
    std::vector<Entry> deleted_long =
        all_deleted(lfn_slots(long_text(25 * 13), name_checksum(longfi.data())));
    deleted_long.push_back(deleted(longfi));
    // A deleted long name whose short entry is still in use.
    std::vector<Entry> half_deleted =
        all_deleted(lfn_slots(long_name, name_checksum(longfi.data())));
    half_deleted.push_back(longfi);
    // Slot 2 followed by a short entry instead of slot 1.
    std::vector<Entry> broken = lfn_slots(long_name, name_checksum(longfi.data()));
    // On disk the slots stand in the order 3, 2, 1, so index 2 is slot 1, the one holding the
    // start of the name. The group is left unfinished when the short entry arrives.
    broken.erase(broken.begin() + 2);
    broken.push_back(gone);

    // Each row is a raw directory and the entries expected from it, in order. Flag bit 1 asks for
    // deleted entries as well. A zero first byte or a name of eleven blanks ends the listing,
    // while a volume label, a deleted entry with cluster 0 and a deleted name holding a zero byte
    // are passed over. A deleted "." and ".." get their dots back, but a second ".." is shown as
    // "_.".
    struct Case {
        const char *what;
        std::vector<uint8_t> buffer;
        unsigned flags;
        std::vector<std::pair<std::string, uint32_t>> expected; // name, status
    } cases[] = {
        {"end marker first", std::vector<uint8_t>(64, 0), 1, {}},
        {"end marker stops", join({{gone}, {Entry{}}, {longfi}}), 1, {{"GONE.BIN", 0}}},
        {"live long name", join({with_long_name(long_name, longfi)}), 0, {{"Long File Name Document.txt", 0}}},
        {"checksum mismatch", join({bad_sum}), 0, {{"LONGFI~1.TXT", 0}}},
        {"21 slots ignored", join({too_long}), 0, {{"LONGFI~1.TXT", 0}}},
        {"deleted with group", join({all_deleted(with_long_name(long_name, longfi))}), 1,
         {{"Long File Name Document.txt", 1}}},
        {"deleted not asked", join({all_deleted(with_long_name(long_name, longfi)), {gone}}), 0,
         {{"GONE.BIN", 0}}},
        {"deleted 8.3 only", join({{deleted(gone)}}), 1, {{"_ONE.BIN", 1}}},
        {"deleted cluster 0", join({{deleted(short_entry("GONE    BIN", 0x20, 0, 300))}, {gone}}), 1,
         {{"GONE.BIN", 0}}},
        {"deleted group of 25 slots", join({deleted_long, {gone}}), 1,
         {{"_ONGFI~1.TXT", 1}, {"GONE.BIN", 0}}},
        {"deleted group, live short", join({half_deleted}), 1, {{"LONGFI~1.TXT", 0}}},
        {"group interrupted", join({broken}), 0, {{"GONE.BIN", 0}}},
        {"group past the end", join({{gone}, lfn_slots(long_name, 0x11)}), 0, {{"GONE.BIN", 0}}},
        {"volume label skipped", join({{short_entry("MY DISK    ", 0x08, 0, 0)}, {gone}}), 0,
         {{"GONE.BIN", 0}}},
        {"empty name stops", join({{gone}, {short_entry("           ", 0x20, 3, 1)}, {longfi}}), 0,
         {{"GONE.BIN", 0}}},
        {"extension only", join({{short_entry("        ABC", 0x20, 3, 1)}}), 0, {{".ABC", 0}}},
        {"deleted dot entries",
         join({{deleted(short_entry(".          ", 0x10, 5, 0))},
               {deleted(short_entry("..         ", 0x10, 4, 0))},
               {deleted(short_entry("..         ", 0x10, 4, 0))}}),
         1, {{".", 1}, {"..", 1}, {"_.", 1}}},
        {"deleted with zero name byte", join({{deleted(short_entry("AB\0DEFGHTXT", 0x20, 3, 1))}}), 1,
         {}},
    };
    for (const auto &c : cases) {
        const auto got = take_list(parse_fat_dir_entries(
            c.buffer.data(), static_cast<unsigned>(c.buffer.size()), 512, c.flags));
        // Fatal on purpose: the loop below indexes the expected list by the position in the
        // result, so the two counts must agree first.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what << ": " << describe(got);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, c.expected[i].first) << c.what;
            EXPECT_EQ(got[i].status, c.expected[i].second) << c.what;
        }
    }
}

// Checks how cluster, mode and size are derived. Flags 0, 2 and 4 select FAT32, FAT12 and FAT16,
// which keep 28, 12 and 16 bits of the cluster: 0x123456 becomes 0x123456, 0x456 and 0x3456.
// Attribute 0x01 clears the three write bits, turning 0x81ED into 0x816D. A size above 2 GiB keeps
// its bit pattern and reads as negative, 0xC0000000 as -1073741824.
TEST(ParseFatDirEntries, FieldsOfANode)
{
    struct Case {
        const char *what;
        Entry entry;
        unsigned flags;
        uint32_t inode;
        uint16_t mode;
        int32_t size;
    } cases[] = {
        {"FAT32 keeps the high word", short_entry("A       BIN", 0x20, 0x0123456, 10), 0, 0x0123456, 0x81ED, 10},
        {"FAT32 masks the top bits", short_entry("A       BIN", 0x20, 0xF0000010u, 10), 0, 0x10, 0x81ED, 10},
        {"FAT16 takes the low word", short_entry("A       BIN", 0x20, 0x0123456, 10), 4, 0x3456, 0x81ED, 10},
        {"FAT12 takes 12 bits", short_entry("A       BIN", 0x20, 0x0123456, 10), 2, 0x456, 0x81ED, 10},
        {"read-only file", short_entry("A       BIN", 0x21, 3, 7), 0, 3, 0x816D, 7},
        {"directory", short_entry("D          ", 0x10, 3, 0), 0, 3, 0x41ED, 0},
        {"read-only directory", short_entry("D          ", 0x11, 3, 0), 0, 3, 0x416D, 0},
        {"size above 2 GiB", short_entry("A       BIN", 0x20, 3, 0xC0000000u), 0, 3, 0x81ED,
         static_cast<int32_t>(0xC0000000u)},
    };
    for (const auto &c : cases) {
        // The buffer is exactly one entry with no end marker behind it, so the parser must finish
        // by length.
        const auto got = take_list(parse_fat_dir_entries(c.entry.data(), 32, 512, c.flags));
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].inode, c.inode) << c.what;
        EXPECT_EQ(got[0].mode, c.mode) << c.what;
        EXPECT_EQ(got[0].size, c.size) << c.what;
    }
}

// Each date goes through the converter directly and through a parsed entry, so a swap of the time
// and date fields in the parser shows even when the arithmetic is right. 2013-05-04 is day 15829
// after 1970, and 15829 * 86400 + 37230 = 1367662830.
TEST(ParseFatDirEntries, DatesBecomeUnixSeconds)
{
    struct Case {
        const char *what;
        uint16_t time, date;
        int32_t expected;
    } cases[] = {
        {"2000-03-01 00:00:00", 0, fat_date(2000, 3, 1), 951868800},
        {"1980-01-01 00:00:00", 0, fat_date(1980, 1, 1), 315532800},
        {"2000-02-29 12:00:00", fat_time(12, 0, 0), fat_date(2000, 2, 29), 951825600},
        {"2013-05-04 10:20:30", fat_time(10, 20, 30), fat_date(2013, 5, 4), 1367662830},
        {"2024-12-31 23:59:58", fat_time(23, 59, 58), fat_date(2024, 12, 31), 1735689598},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fat_date_to_unix(c.time, c.date), c.expected) << c.what;
        const Entry e = short_entry("A       BIN", 0x20, 3, 1, c.time, c.date);
        const auto got = take_list(parse_fat_dir_entries(e.data(), 32, 512, 0));
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].mtime, c.expected) << c.what;
    }
}

// 2100 is no leap year, and a local time takes the offset its own date had,
// not today's.
TEST(ParseFatDirEntries, DatesAcrossCenturiesAndSummerTime)
{
    // The two results lie two seconds apart because 28 February 2100 is followed directly by 1
    // March; a leap day would put 86402 seconds between them. Both values exceed 2^31 - 1, so this
    // function has to return more than 32 signed bits.
    EXPECT_EQ(fat_date_to_utc_seconds(fat_time(23, 59, 58), fat_date(2100, 2, 28)), 4107542398);
    EXPECT_EQ(fat_date_to_utc_seconds(0, fat_date(2100, 3, 1)), 4107542400);
    // In a POSIX TZ string the sign is reversed: CET-1 is one hour ahead of UTC, and CEST applies
    // from the last Sunday of March to the last Sunday of October. So 10:20:30 in July is 08:20:30
    // UTC, and noon in January is 11:00 UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    EXPECT_EQ(fat_date_to_unix(fat_time(10, 20, 30), fat_date(2013, 7, 4)), 1372926030);
    EXPECT_EQ(fat_date_to_unix(fat_time(12, 0, 0), fat_date(2013, 1, 4)), 1357297200);
    // TZ belongs to the whole process. Without putting UTC back, tests that run later would see
    // their file dates and logged times shifted.
    setenv("TZ", "UTC0", 1);
    tzset();
}

// Damaged or carved directory data must never take the parser outside its
// buffer or its name storage.
TEST(ParseFatDirEntries, SurvivesRandomAndOverlongEntries)
{
    // A fixed seed makes a failure repeatable: the standard defines the output of mt19937, so the
    // same buffers come up in each run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        const unsigned count = 1 + rng() % 48;
        std::vector<uint8_t> buf(count * 32);
        for (auto &b : buf)
            b = static_cast<uint8_t>(rng());
        for (unsigned i = 0; i < count; i++) {
            uint8_t *e = &buf[i * 32];
            // Pure noise would seldom form a long-name group, so the bytes are weighted. Half the
            // entries get the long-name attribute, and three in ten also a plausible ordinal from
            // 0 to 23, perhaps with the 0x40 mark.
            const unsigned pick = rng() % 10;
            if (pick < 5)
                e[11] = 0x0F;
            if (pick < 3)
                e[0] = static_cast<uint8_t>((rng() % 2 ? 0x40 : 0) | (rng() % 24));
            // Applied after the ordinals, so a third of the entries count as deleted whatever was
            // put there before.
            if (rng() % 3 == 0)
                e[0] = 0xE5;
            // A shared checksum value lets neighbouring slots appear to belong together, which
            // leads the parser further into its group handling.
            if (rng() % 4 == 0)
                e[13] = 0x5A;
        }
        // The exact buffer, so that a read past its end shows under ASan.
        std::vector<uint8_t> exact(buf);
        listed_file *list = parse_fat_dir_entries(exact.data(), static_cast<unsigned>(exact.size()),
                                                  512, rng() % 8);
        // Nothing is expected of the content; take_list() checks the links, that each name ends
        // within its array, and the number of nodes freed.
        take_list(list);
    }
    // Its first letter matches the long names, so deleted groups match too.
    const Entry s = short_entry("ABCDEF~1TXT", 0x20, 7, 5000);
    // The range straddles the limit of 20 slots, or 260 characters. Ordinals up to 40 fit below
    // the 0x40 mark, so the live groups stay consistently numbered however long they are.
    for (size_t slots = 19; slots <= 40; slots++) {
        // Live groups with consistent ordinals, and deleted groups.
        std::vector<Entry> live = lfn_slots(long_text(slots * 13), name_checksum(s.data()));
        live.push_back(s);
        std::vector<Entry> dead = all_deleted(live);
        for (const auto &group : {live, dead}) {
            std::vector<uint8_t> buf = join({group});
            const auto got = take_list(
                parse_fat_dir_entries(buf.data(), static_cast<unsigned>(buf.size()), 512, 1));
            // Read from the data: a live group starts with 0x40 plus its slot count, 0x53 to 0x68
            // here, which cannot be mistaken for the deletion mark.
            const bool dead = group[0][0] == 0xE5;
            // The slots of a refused long name must not turn into entries of their own, so one
            // group yields one node at any length.
            ASSERT_EQ(got.size(), 1u) << slots << " slots";
            EXPECT_EQ(got[0].status, dead ? 1u : 0u) << slots << " slots";
            const std::u16string text = long_text(slots * 13);
            // 260 characters must come back complete. From 21 slots on the 8.3 name is used, with
            // "_" for the first letter if the group was deleted, since the long name it could have
            // come from was refused.
            if (slots <= 20)
                EXPECT_EQ(got[0].name, std::string(text.begin(), text.end())) << slots << " slots";
            else
                EXPECT_EQ(got[0].name, dead ? "_BCDEF~1.TXT" : "ABCDEF~1.TXT") << slots << " slots";
        }
    }
}

// ---- images made by mkfs.vfat and mtools ----

struct SourceFile {
    std::string path; // inside the image, without "::"
    size_t size;
    const char *when; // for touch -d, local time (UTC here)
    // Deletion is done with mdel once the other files have been written, not right after the copy.
    bool remove;
};

// Covers the four ways a root file can appear, live or deleted and with or without a long name,
// plus a file in a folder. The seconds are even because FAT stores them in steps of two.
const SourceFile kSources[] = {
    {"/Long File Name Document.txt", 5000, "2013-05-04 10:20:30", false},
    {"/SHORT.TXT", 100, "2009-01-02 03:04:06", false},
    {"/GONE.BIN", 3000, "2011-11-11 11:11:10", true},
    {"/Deleted Long Name.dat", 7000, "2012-06-30 23:58:00", true},
    {"/Sub Folder/inner file.bin", 9000, "2014-02-28 08:00:00", false},
};

// Enough names to make the folder outgrow a cluster. Each takes two long-name slots and a short
// entry, so 40 files, "inner file.bin" and the two dot entries make 125 entries or 4000 bytes:
// eight clusters of 512 bytes on the FAT32 image.
const size_t kManyFiles = 40;

// The image together with what the readers are expected to find in it, gathered from mtools and
// the local source files rather than from the code under test.
struct FatImage {
    std::string path;
    unsigned bits;
    uint64_t size;
    std::map<std::string, uint32_t> first_cluster; // by image path, before deletion
    std::map<std::string, std::vector<uint8_t>> content;
    std::map<std::string, int32_t> mtime;
};

// Quotes a word for the shell, so that blanks in image paths survive. The text itself must not
// contain a single quote, because nothing is escaped.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Uses lstat, so a symbolic link counts as existing even when its target does not; a link left
// behind by mistake is noticed too.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Takes the number after the first '<' in the cluster ranges mshowfat prints; strtoul stops at the
// character after the digits. The result is 0 when there is no range.
uint32_t first_cluster_of(const std::string &image, const std::string &path)
{
    const std::string out = fattest::run_output("mshowfat -i " + q(image) + " " + q("::" + path));
    const size_t lt = out.find('<');
    return lt == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(out.c_str() + lt + 1, nullptr, 10));
}

// The image tests skip themselves when one of these programs is absent, so a machine without them
// reports skips instead of failures.
bool have_fat_tools()
{
    for (const char *tool : {"mkfs.vfat", "mcopy", "mmd", "mdel", "mshowfat"})
        if (!rvtest::have_tool(tool))
            return false;
    return true;
}

// Formats an image, fills it and records the truth about each file as it goes. Returns false as
// soon as an external command fails, leaving img partly filled, so callers must check the result
// before using it.
bool make_fat_image(const TempDir &dir, unsigned bits, FatImage &img)
{
    img.bits = bits;
    // The kind of FAT follows from the cluster count, and FAT32 needs at least 65525 clusters. 40
    // MiB holds 81920 sectors, which is enough with the one-sector clusters set below but would
    // not be with two-sector ones.
    img.size = bits == 12 ? (2u << 20) : bits == 16 ? (16u << 20) : (40u << 20);
    img.path = dir.file("fat" + std::to_string(bits) + ".img");
    std::string cmd = "truncate -s " + std::to_string(img.size) + " " + q(img.path) +
                      " && mkfs.vfat -F " + std::to_string(bits) + (bits == 32 ? " -s 1" : "") +
                      " " + q(img.path) + " >/dev/null";
    // The folder has to exist before mcopy can put files into it.
    if (rvtest::run(cmd) != 0 || rvtest::run("mmd -i " + q(img.path) + " '::/Sub Folder'") != 0)
        return false;
    std::vector<SourceFile> sources(std::begin(kSources), std::end(kSources));
    for (size_t i = 0; i < kManyFiles; i++)
        sources.push_back({"/Sub Folder/file number " + std::to_string(i) + ".txt", 10 + i,
                           "2010-10-10 10:10:10", false});
    // Files get different seeds, so that a copy taken from another file's clusters does not pass
    // for the right one.
    uint32_t seed = bits;
    for (const auto &s : sources) {
        const std::string local = dir.file("source.bin");
        const auto data = rvtest::pattern_bytes(s.size, seed++);
        rvtest::write_file(local, data);
        // The order matters: touch sets the local date first, and mcopy -m then carries that date
        // into the directory entry.
        if (rvtest::run("touch -d " + q(s.when) + " " + q(local)) != 0 ||
            rvtest::run("mcopy -m -i " + q(img.path) + " " + q(local) + " " + q("::" + s.path)) != 0)
            return false;
        struct stat st;
        stat(local.c_str(), &st);
        img.content[s.path] = data;
        img.mtime[s.path] = static_cast<int32_t>(st.st_mtime);
        // Must be asked while the file is live, because deletion gives up the chain that mshowfat
        // reads.
        img.first_cluster[s.path] = first_cluster_of(img.path, s.path);
    }
    img.first_cluster["/Sub Folder"] = first_cluster_of(img.path, "/Sub Folder");
    // Deletion comes last. Had it been done earlier, a later mcopy could have reused the freed
    // clusters or the directory slots, and the deleted files would no longer be there to find.
    for (const auto &s : sources)
        if (s.remove && rvtest::run("mdel -i " + q(img.path) + " " + q("::" + s.path)) != 0)
            return false;
    return true;
}

// The image has no partition table, so the record starts at offset 0 and covers the whole file.
// The type is set by hand to match the way the image was formatted.
part_record fat_partition(const FatImage &img)
{
    part_record p = fattest::make_record(0, img.size);
    p.upart_type = img.bits == 12 ? UP_FAT12 : img.bits == 16 ? UP_FAT16 : UP_FAT32;
    return p;
}

// Returns the first entry with that name, or null. The pointer leads into the caller's vector and
// is valid as long as that is neither changed nor destroyed.
const Listed *find(const std::vector<Listed> &list, const std::string &name)
{
    for (const auto &l : list)
        if (l.name == name)
            return &l;
    return nullptr;
}

// The parameter is the width of a FAT entry in bits: 12, 16 or 32.
class FatImageTest : public ::testing::TestWithParam<unsigned> {};

// Lists the root and a folder through the function pointers fat_dir_init() sets, and compares
// names, states, clusters, sizes and dates with what was recorded while the image was made.
TEST_P(FatImageTest, ListsLiveAndDeletedEntries)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat_image(dir, GetParam(), img));
    Disk disk = fattest::open_image(img.path);
    ASSERT_TRUE(disk);
    part_record part = fat_partition(img);
    dir_listing listing;
    // dir_listing is a plain C struct, so it is zeroed before the initialiser fills in its part;
    // local_dir, for one, is set by the tests themselves.
    memset(&listing, 0, sizeof listing);
    ASSERT_EQ(fat_dir_init(disk.get(), &part, &listing, 0), 0);
    // Bit 1 for deleted entries is set for each kind; 2 is added for FAT12 and 4 for FAT16, and
    // FAT32 has no bit of its own. These are the values the parser takes as its flags.
    EXPECT_EQ(listing.flags, GetParam() == 12 ? 3u : GetParam() == 16 ? 5u : 1u);
    EXPECT_STREQ(listing.current_directory, "/");
    EXPECT_EQ(listing.current_inode, 0u);
    EXPECT_EQ(listing.capabilities, 1u);

    // Inode 0 stands for the root directory, also on FAT32, where the root occupies an ordinary
    // cluster chain.
    const auto root = take_list(listing.get_dir(disk.get(), &part, &listing, 0));
    struct Expect {
        const char *listed;
        const char *source; // image path, or nullptr for the folder
        uint32_t status;
    } expected[] = {
        {"Long File Name Document.txt", "/Long File Name Document.txt", 0},
        {"SHORT.TXT", "/SHORT.TXT", 0},
        {"_ONE.BIN", "/GONE.BIN", 1},
        {"Deleted Long Name.dat", "/Deleted Long Name.dat", 1},
        {"Sub Folder", nullptr, 0},
    };
    // Not fatal, so a wrong count still lets the loop below say which entry is missing.
    EXPECT_EQ(root.size(), std::size(expected)) << describe(root);
    for (const auto &e : expected) {
        const Listed *l = find(root, e.listed);
        ASSERT_NE(l, nullptr) << e.listed << " in " << describe(root);
        EXPECT_EQ(l->status, e.status) << e.listed;
        if (e.source == nullptr) {
            EXPECT_EQ(l->mode, 0x41ED) << e.listed;
            EXPECT_EQ(l->size, 0) << e.listed;
            EXPECT_EQ(l->inode, img.first_cluster["/Sub Folder"]) << e.listed;
        } else {
            EXPECT_EQ(l->mode, 0x81ED) << e.listed;
            // A deleted entry keeps its size, first cluster and date, so it is held to the same
            // values as a live one.
            EXPECT_EQ(l->size, static_cast<int32_t>(img.content[e.source].size())) << e.listed;
            EXPECT_EQ(l->inode, img.first_cluster[e.source]) << e.listed;
            EXPECT_EQ(l->mtime, img.mtime[e.source]) << e.listed;
        }
    }

    // The sub-folder spans several clusters.
    const auto sub = take_list(listing.get_dir(disk.get(), &part, &listing,
                                               img.first_cluster["/Sub Folder"]));
    // The three extra entries are ".", ".." and "inner file.bin".
    ASSERT_EQ(sub.size(), 3 + kManyFiles) << describe(sub);
    EXPECT_EQ(sub[0].name, ".");
    EXPECT_EQ(sub[0].inode, img.first_cluster["/Sub Folder"]);
    EXPECT_EQ(sub[1].name, "..");
    // The parent is the root, which ".." names as cluster 0 rather than by a real cluster number.
    EXPECT_EQ(sub[1].inode, 0u);
    EXPECT_EQ(sub[2].name, "inner file.bin");
    for (size_t i = 0; i < kManyFiles; i++) {
        const std::string name = "file number " + std::to_string(i) + ".txt";
        // Compared by position: the files must come in the order they were written, so a directory
        // cluster read twice, left out or out of order breaks the sequence.
        EXPECT_EQ(sub[3 + i].name, name);
        EXPECT_EQ(sub[3 + i].inode, img.first_cluster["/Sub Folder/" + name]) << name;
    }
    listing.close(&listing);
}

TEST_P(FatImageTest, CopiesFilesOutWithTheirDates)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat_image(dir, GetParam(), img));
    // The hash is compared again at the end, to show that listing and copying leave the image file
    // unchanged.
    const std::string before = rvtest::sha256_of(img.path);
    Disk disk = fattest::open_image(img.path);
    ASSERT_TRUE(disk);
    part_record part = fat_partition(img);
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    ASSERT_EQ(fat_dir_init(disk.get(), &part, &listing, 0), 0);
    const std::string target = dir.file("target");
    // Allocated with strdup because it is released with free() further down; after that the field
    // is cleared so that close() does not meet a stale pointer.
    listing.local_dir = strdup(target.c_str());

    const auto root = take_list(listing.get_dir(disk.get(), &part, &listing, 0));
    const auto sub = take_list(listing.get_dir(disk.get(), &part, &listing,
                                               img.first_cluster["/Sub Folder"]));
    // The deleted file is the hard case. mdel has freed its FAT entries, so there is no chain left
    // to follow, and its 7000 bytes span several clusters that must still be collected in full.
    struct Case {
        const char *what;
        const std::vector<Listed> *list;
        const char *listed;
        const char *source;
    } cases[] = {
        {"live, long name", &root, "Long File Name Document.txt", "/Long File Name Document.txt"},
        {"live, 8.3 name", &root, "SHORT.TXT", "/SHORT.TXT"},
        {"deleted, free clusters", &root, "Deleted Long Name.dat", "/Deleted Long Name.dat"},
        {"in a folder", &sub, "inner file.bin", "/Sub Folder/inner file.bin"},
        {"small in a folder", &sub, "file number 7.txt", "/Sub Folder/file number 7.txt"},
    };
    for (const auto &c : cases) {
        const Listed *l = find(*c.list, c.listed);
        ASSERT_NE(l, nullptr) << c.what;
        // take_list() has already freed the real nodes, so a node with the fields needed for
        // copying is rebuilt from the saved values.
        listed_file node;
        memset(&node, 0, sizeof node);
        snprintf(node.name, sizeof node.name, "%s", l->name.c_str());
        node.inode = l->inode;
        node.mode = l->mode;
        node.size = l->size;
        node.access_time = l->mtime;
        node.modification_time = l->mtime;
        // For a copy, current_directory holds the file's complete path inside the image, name
        // included. The output path is local_dir followed by this text, as the check below
        // assumes.
        snprintf(listing.current_directory, sizeof listing.current_directory, "%s%s",
                 c.list == &sub ? "/Sub Folder/" : "/", c.listed);
        ASSERT_EQ(listing.copy_file(disk.get(), &part, &listing, &node), 0) << c.what;
        const std::string out = target + listing.current_directory;
        EXPECT_EQ(rvtest::read_file(out), img.content[c.source]) << c.what;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mtime, img.mtime[c.source]) << c.what;
    }
    free(listing.local_dir);
    listing.local_dir = nullptr;

    // Without a target folder nothing is written anywhere.
    listed_file node;
    // A bare node is enough here, since the copy has to be refused for want of a target folder.
    memset(&node, 0, sizeof node);
    node.inode = img.first_cluster["/SHORT.TXT"];
    node.size = 100;
    strcpy(listing.current_directory, "/SHORT.TXT");
    EXPECT_EQ(listing.copy_file(disk.get(), &part, &listing, &node), -1);
    listing.close(&listing);
    EXPECT_EQ(rvtest::sha256_of(img.path), before);
}

INSTANTIATE_TEST_SUITE_P(FatKinds, FatImageTest, ::testing::Values(12u, 16u, 32u),
                         [](const ::testing::TestParamInfo<unsigned> &info) {
                             // Names the instances by kind, so a failure reads FAT12, FAT16 or
                             // FAT32 instead of an index.
                             return "FAT" + std::to_string(info.param);
                         });

// Clusters are numbered 2 to count + 1; nothing past the data area is read.
TEST(FatReader, StaysInsideTheDataArea)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat_image(dir, 16, img));
    const auto bytes = rvtest::read_file(img.path);
    const uint8_t *bs = bytes.data();
    // The layout is worked out here from the raw boot sector, independently of the reader's own
    // decoder, so that a mistake there cannot hide itself.
    const unsigned bps = le16(bs + 11), spc = bs[13];
    const uint64_t fat_len = le16(bs + 22);
    // A volume too large for the 16-bit sector count has zero there and uses the 32-bit field at
    // byte 32.
    const uint64_t sectors = le16(bs + 19) ? le16(bs + 19) : le32(bs + 32);
    // The data area follows the reserved sectors, the FATs and the root directory, whose 32-byte
    // entries are rounded up to whole sectors: 512 entries take (16384 + 511) / 512 = 32 sectors.
    const uint64_t data_start = le16(bs + 14) + bs[16] * fat_len + (32u * le16(bs + 17) + bps - 1) / bps;
    // Integer division drops sectors at the end that do not fill a cluster. As numbering starts at
    // 2, the last valid cluster is count + 1.
    const uint32_t count = static_cast<uint32_t>((sectors - data_start) / spc);
    const uint32_t cluster_size = bps * spc;
    // The image must have bytes behind its last cluster, or the read of
    // one more cluster would fail anyway.
    std::vector<uint8_t> padded(bytes);
    padded.resize(bytes.size() + 4 * cluster_size, 0xAB);
    Disk disk = fattest::memory_disk(padded);
    rvtest::FakeDisk *fake = rvtest::fake_of(disk.get());
    // The record still has the size of the original image, so the padding lies behind the
    // partition although the disk can deliver it.
    part_record part = fat_partition(img);
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    ASSERT_EQ(fat_dir_init(disk.get(), &part, &listing, 0), 0);
    const std::string target = dir.file("target");
    listing.local_dir = strdup(target.c_str());
    const uint64_t data_end = (data_start + uint64_t(count) * spc) * bps;

    // A file of two clusters from each of these is cut short or has no
    // cluster at all: its copy fails and leaves nothing.
    struct Case {
        const char *what;
        uint32_t cluster;
    } cases[] = {
        {"last cluster", count + 1},
        {"one past the last", count + 2},
        {"far beyond", 0x7FFFFFF0},
        {"below 2", 1},
    };
    for (const auto &c : cases) {
        // The record of reads is emptied, so the checks below see what this one copy asked for.
        fake->reads.clear();
        listed_file node;
        memset(&node, 0, sizeof node);
        node.inode = c.cluster;
        // Two clusters long, so that starting at the last valid cluster still requires a next one,
        // which does not exist.
        node.size = static_cast<int32_t>(2 * cluster_size);
        snprintf(listing.current_directory, sizeof listing.current_directory, "/c%u", c.cluster);
        EXPECT_EQ(fat_copy(disk.get(), &part, &listing, &node), -1) << c.what;
        struct stat st;
        EXPECT_NE(stat((target + listing.current_directory).c_str(), &st), 0) << c.what;
        for (const auto &r : fake->reads) {
            // Data is read a whole cluster at a time, so the length singles out data reads;
            // requests of other lengths, such as those for the FAT, are passed over.
            if (r.count == cluster_size) {
                EXPECT_LE(r.offset + r.count, data_end) << c.what;
            }
        }
        fake->reads.clear();
        // The same start clusters are tried as directories, since listing and copying each have to
        // respect the limit. The list may be empty, and freeing null is fine.
        free_file_list(fat_get_dir(disk.get(), &part, &listing, c.cluster));
        for (const auto &r : fake->reads) {
            if (r.count == cluster_size) {
                EXPECT_LE(r.offset + r.count, data_end) << c.what;
            }
        }
    }
    free(listing.local_dir);
    listing.local_dir = nullptr;
    listing.close(&listing);
}

// A small FAT12 image made by mkfs.vfat and mcopy, with the layout its boot
// sector gives and helpers that damage it the way a failing disk does.
struct SmallFat {
    std::vector<uint8_t> bytes;
    // Positions in this layout are counted in sectors. The helpers below multiply by a fixed 512,
    // which make_small_fat() guarantees by turning down any other sector size.
    fat_layout layout;
    std::map<std::string, std::vector<uint8_t>> content; // by image name

    uint64_t root_offset() const { return layout.fat1_start * 512 + layout.fats * layout.fat_length * 512; }
    uint64_t cluster_offset(uint32_t c) const
    {
        // Cluster 2 is the first one in the data area, hence the subtraction; c must be at least
        // 2, or the unsigned difference wraps.
        return (layout.data_start + uint64_t(c - 2) * layout.sectors_per_cluster) * 512;
    }
    // The short entry named name11 in the root directory.
    uint8_t *root_entry(const char *name11)
    {
        // Walks the fixed root area in 32-byte steps up to the start of the data. The pointer
        // returned leads into bytes, so it lasts only while that vector is not resized; it is null
        // when the name is absent.
        for (uint64_t off = root_offset(); off < layout.data_start * 512; off += 32)
            if (memcmp(&bytes[off], name11, 11) == 0)
                return &bytes[off];
        return nullptr;
    }
    // The 16 bits at byte 26 hold any FAT12 cluster number in full. The name must exist in the
    // root.
    uint32_t first_cluster(const char *name11) { return le16(root_entry(name11) + 26); }
    // Sets a FAT12 entry in every FAT.
    void set_fat(uint32_t cluster, uint32_t value)
    {
        for (unsigned f = 0; f < layout.fats; f++) {
            // FAT12 entries are one and a half bytes long. Cluster 4 starts at byte 6 and cluster
            // 5 at byte 7, so they share byte 7.
            uint8_t *p = &bytes[(layout.fat1_start + f * layout.fat_length) * 512 + cluster + cluster / 2];
            uint16_t word = le16(p);
            // An odd cluster owns the upper 12 bits of the word and an even one the lower 12. The
            // remaining four bits belong to the neighbouring entry and are kept, or the damage
            // would spread to a second chain.
            word = (cluster & 1) ? static_cast<uint16_t>((word & 0x000F) | (value << 4))
                                 : static_cast<uint16_t>((word & 0xF000) | (value & 0x0FFF));
            put_le16(p, word);
        }
    }
};

// Files go in one after another on a fresh volume and their bytes are kept for comparison. Returns
// false when a command fails or the layout is not the 512-byte kind that SmallFat calculates with.
bool make_small_fat(const TempDir &dir, const std::vector<std::pair<std::string, size_t>> &files, SmallFat &fat)
{
    const std::string image = dir.file("small.img");
    if (rvtest::run("truncate -s 2M " + q(image) + " && mkfs.vfat -F 12 " + q(image) + " >/dev/null") != 0)
        return false;
    uint32_t seed = 77;
    for (const auto &f : files) {
        const std::string local = dir.file("source.bin");
        fat.content[f.first] = rvtest::pattern_bytes(f.second, seed++);
        rvtest::write_file(local, fat.content[f.first]);
        if (rvtest::run("mcopy -i " + q(image) + " " + q(local) + " " + q("::/" + f.first)) != 0)
            return false;
    }
    fat.bytes = rvtest::read_file(image);
    return fat_decode_layout(fat.bytes.data(), &fat.layout) == 0 && fat.layout.bytes_per_sector == 512;
}

// Copies the root entry listed as name out of the image; the result, and the
// copy's bytes (empty when no file is left).
struct CopyResult {
    // What copy_file returned: 0 for success and -1 for failure in these tests.
    int result;
    bool exists;
    std::vector<uint8_t> data;
    std::string log;
    // Sum of the lengths requested during the copy, used to show that a false file size does not
    // lead to endless reading.
    uint64_t bytes_read;
};

// Runs one copy on a fresh in-memory disk made from fat.bytes, so a case cannot influence the next
// one through the disk. bad_sectors takes sector numbers, not byte offsets.
CopyResult copy_root_file(const TempDir &dir, const SmallFat &fat, const std::string &name,
                          const std::set<uint64_t> &bad_sectors = {})
{
    CopyResult r{};
    Disk disk = fattest::memory_disk(fat.bytes);
    rvtest::FakeDisk *fake = rvtest::fake_of(disk.get());
    part_record part = fattest::make_record(0, fat.bytes.size());
    part.upart_type = UP_FAT12;
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    EXPECT_EQ(fat_dir_init(disk.get(), &part, &listing, 0), 0);
    const std::string target = dir.file("target");
    listing.local_dir = strdup(target.c_str());
    listed_file *list = listing.get_dir(disk.get(), &part, &listing, 0);
    const listed_file *node = list;
    // The node is found by its listed name and stays part of the list, which therefore must not be
    // freed until the copy is done.
    while (node != nullptr && name != node->name)
        node = node->next;
    // A fatal gtest assertion needs a function returning void, so this one is non-fatal and the
    // copy is guarded by the test below.
    EXPECT_NE(node, nullptr) << name;
    if (node != nullptr) {
        const std::string current = "/" + name;
        snprintf(listing.current_directory, sizeof listing.current_directory, "%s", current.c_str());
        // The bad sectors are set after the listing was made, so the failure meets the copy and
        // not the preparation for it. Clearing the reads keeps the listing out of bytes_read.
        fake->bad_sectors = bad_sectors;
        fake->reads.clear();
        LogCapture log;
        r.result = listing.copy_file(disk.get(), &part, &listing, node);
        r.log = log.text();
        for (const auto &read : fake->reads)
            r.bytes_read += read.count;
    }
    free_file_list(list);
    free(listing.local_dir);
    listing.local_dir = nullptr;
    listing.close(&listing);
    const std::string out = target + "/" + name;
    struct stat st;
    r.exists = stat(out.c_str(), &st) == 0;
    if (r.exists)
        r.data = rvtest::read_file(out);
    // Several cases copy the same name into the same folder. A file left here would make the next
    // copy choose a numbered name such as "THREE (1).BIN", and its result would be missed.
    unlink(out.c_str());
    return r;
}

// A chain is copied no further than its end and never round a loop; a chain
// that ends before the file's size, a cluster that cannot be read or an
// entry no FAT copy gives fails the copy, so no file cut short or put
// together from guesses is delivered as whole.
TEST(FatCopy, DamagedChainsAndUnreadableClusters)
{
    TempDir dir;
    SmallFat fat;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    // mkfs.vfat gives a 2 MiB FAT12 volume 2 KiB clusters.
    ASSERT_TRUE(make_small_fat(dir, {{"SMALL.BIN", 699}, {"THREE.BIN", 3 * 2048 - 10}}, fat));
    const uint32_t cs = fat.layout.cluster_size;
    ASSERT_EQ(cs, 2048u);
    const uint32_t small = fat.first_cluster("SMALL   BIN");
    const uint32_t three = fat.first_cluster("THREE   BIN");
    ASSERT_GE(small, 2u);
    ASSERT_GE(three, 2u);
    const auto &small_data = fat.content["SMALL.BIN"];
    const auto &three_data = fat.content["THREE.BIN"];
    // Makes the chain run three, three + 8, three + 2 and fills the old place with 0x5A. The two
    // files take four clusters in all, so the new one is free. Copying consecutive clusters by
    // guesswork would deliver the 0x5A bytes, which makes a wrong success visible.
    const auto move_second = [&](SmallFat &f) {
        const uint32_t away = three + 8;
        const auto second = f.bytes.begin() + static_cast<long>(f.cluster_offset(three + 1));
        std::copy(second, second + cs, f.bytes.begin() + static_cast<long>(f.cluster_offset(away)));
        std::fill(second, second + cs, 0x5A);
        f.set_fat(three, away);
        f.set_fat(away, three + 2);
        f.set_fat(three + 1, 0);
    };

    // A row damages a copy of the image, marks sectors as unreadable or does both. The "unreadable
    // last cluster" row picks the final sector of the cluster, so a read that fails partway must
    // count as a failed cluster.
    struct Case {
        const char *what;
        const char *name;
        std::function<void(SmallFat &)> damage;
        std::set<uint64_t> bad_sectors;
        int result;
        const std::vector<uint8_t> *expected; // nullptr: no file is left
        const char *logged;
    } cases[] = {
        {"intact small file", "SMALL.BIN", [](SmallFat &) {}, {}, 0, &small_data, ""},
        {"intact three clusters", "THREE.BIN", [](SmallFat &) {}, {}, 0, &three_data, ""},
        {"cluster points at itself, size 0xFFFFFFFF", "SMALL.BIN",
         [&](SmallFat &f) {
             // The entry leads back to its own cluster while the size claims almost 4 GiB, so
             // neither the end of the chain nor the end of the file would stop the copy.
             f.set_fat(small, small);
             put_le32(f.root_entry("SMALL   BIN") + 28, 0xFFFFFFFFu);
         },
         {}, -1, nullptr, "fat_copy: the cluster chain loops.\n"},
        {"third cluster leads back to the first", "THREE.BIN",
         [&](SmallFat &f) {
             // A loop over three clusters: comparing a cluster with its direct predecessor would
             // not detect it.
             f.set_fat(three + 2, three);
             put_le32(f.root_entry("THREE   BIN") + 28, 0xFFFFFFFFu);
         },
         {}, -1, nullptr, "fat_copy: the cluster chain loops.\n"},
        {"size beyond the end of chain", "SMALL.BIN",
         [&](SmallFat &f) { put_le32(f.root_entry("SMALL   BIN") + 28, 10 * cs); }, {}, -1, nullptr,
         "fat_copy: the cluster chain ends before the file's end.\n"},
        {"unreadable first cluster", "SMALL.BIN", [](SmallFat &) {},
         {fat.cluster_offset(small) / 512}, -1, nullptr, "fat_copy: Can't read cluster "},
        {"unreadable last cluster", "THREE.BIN", [](SmallFat &) {},
         {fat.cluster_offset(three + 2) / 512 + fat.layout.sectors_per_cluster - 1}, -1, nullptr,
         "fat_copy: Can't read cluster "},
        // THREE.BIN's second cluster moved away, another file's bytes where it
        // was: only the chain leads to it.
        {"first FAT's sector unreadable: the second gives the chain", "THREE.BIN", move_second, {fat.layout.fat1_start},
         0, &three_data, "read from FAT2"},
        {"the chain's sector unreadable in both FATs", "THREE.BIN", move_second,
         {fat.layout.fat1_start, fat.layout.fat1_start + fat.layout.fat_length}, -1, nullptr,
         "fat_copy: no FAT copy gives the entries the file needs.\n"},
    };
    for (const auto &c : cases) {
        // Damage is done to a copy, so each case starts from the intact image that the captured
        // cluster numbers belong to.
        SmallFat damaged = fat;
        c.damage(damaged);
        const CopyResult r = copy_root_file(dir, damaged, c.name, c.bad_sectors);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.exists, c.expected != nullptr) << c.what;
        if (c.expected != nullptr) {
            EXPECT_EQ(r.data, *c.expected) << c.what;
        }
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << c.what << ": " << r.log;
        // Nothing near the 4 GiB the size claims is read.
        EXPECT_LE(r.bytes_read, 64u * cs) << c.what;
    }
}

// A long name holding "/" is copied as one file, not into a folder.
TEST(FatCopy, SlashInALongNameStaysOneFile)
{
    TempDir dir;
    SmallFat fat;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_small_fat(dir, {{"slash here.txt", 1500}}, fat));
    // "slash" fills characters 1 to 5 of the slot; character 6 (the blank)
    // sits at byte 14 of the slot.
    const char16_t word[] = u"slash";
    // Searches for the characters as they lie in memory, ten bytes without the terminator. This
    // matches the little-endian units on disk when the test runs on a little-endian machine.
    const uint8_t *w = reinterpret_cast<const uint8_t *>(word);
    auto at = std::search(fat.bytes.begin() + static_cast<long>(fat.root_offset()), fat.bytes.end(), w, w + 10);
    ASSERT_NE(at, fat.bytes.end());
    // The first character of a slot sits at byte 1, so the slot begins one byte before the match.
    const size_t slot = static_cast<size_t>(at - fat.bytes.begin()) - 1;
    ASSERT_EQ(le16(&fat.bytes[slot + 14]), ' ');
    // mcopy cannot be asked for a name containing "/", so the slot is edited directly. The
    // checksum covers the short name alone and therefore still matches.
    put_le16(&fat.bytes[slot + 14], '/');

    Disk disk = fattest::memory_disk(fat.bytes);
    part_record part = fattest::make_record(0, fat.bytes.size());
    part.upart_type = UP_FAT12;
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    ASSERT_EQ(fat_dir_init(disk.get(), &part, &listing, 0), 0);
    const std::string target = dir.file("target");
    listing.local_dir = strdup(target.c_str());
    listed_file *list = listing.get_dir(disk.get(), &part, &listing, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_STREQ(list->name, "slash/here.txt");
    // The listed name is appended to the folder as it stands, so the path seems to contain a
    // folder "slash". The copier has to tell from the node's name that both parts are one
    // component.
    strcpy(listing.current_directory, "/slash/here.txt");
    EXPECT_EQ(listing.copy_file(disk.get(), &part, &listing, list), 0);
    EXPECT_EQ(rvtest::read_file(target + "/slash_here.txt"), fat.content["slash here.txt"]);
    EXPECT_FALSE(exists(target + "/slash"));
    free_file_list(list);
    free(listing.local_dir);
    listing.local_dir = nullptr;
    listing.close(&listing);
}

// Unusable geometry is accepted by fat_dir_init() and refused when a listing is requested, with a
// null list and a message. A boot sector that cannot be read already fails the initialisation.
TEST(FatReader, RefusesUnusableBootSectors)
{
    struct Case {
        const char *what;
        unsigned bps, spc;
        const char *message;
    } cases[] = {
        {"no sectors per cluster", 512, 0, "FAT: Can't list files, bad cluster size.\n"},
        {"three sectors per cluster", 512, 3, "FAT: Can't list files, bad cluster size.\n"},
        {"no bytes per sector", 0, 1, "FAT: Can't list files, bad sector size.\n"},
        {"huge sectors", 65024, 128, "FAT: Can't list files, bad sector size.\n"},
    };
    for (const auto &c : cases) {
        // A made-up FAT32 boot sector in otherwise empty space: one reserved sector, two FATs and
        // root cluster 2 are reasonable, so the field under test is what stops the listing.
        std::vector<uint8_t> image(64 * 1024, 0);
        put_le16(&image[11], static_cast<uint16_t>(c.bps));
        image[13] = static_cast<uint8_t>(c.spc);
        put_le16(&image[14], 1);
        image[16] = 2;
        put_le32(&image[44], 2);
        Disk disk = fattest::memory_disk(image);
        part_record part = fattest::make_record(0, image.size());
        part.upart_type = UP_FAT32;
        dir_listing listing;
        memset(&listing, 0, sizeof listing);
        ASSERT_EQ(fat_dir_init(disk.get(), &part, &listing, 0), 0) << c.what;
        LogCapture log;
        EXPECT_EQ(fat_get_dir(disk.get(), &part, &listing, 0), nullptr) << c.what;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.what << ": " << log.text();
        fat_dir_close(&listing);
    }
    // A boot sector that cannot be read.
    Disk empty = fattest::memory_disk(std::vector<uint8_t>(100, 0));
    part_record part = fattest::make_record(0, 0);
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    LogCapture log;
    EXPECT_EQ(fat_dir_init(empty.get(), &part, &listing, 0), -1);
    EXPECT_NE(log.text().find("Can't read FAT boot sector.\n"), std::string::npos);
}

TEST(DirPartition, LogsTheListingOfAFatPartition)
{
    TempDir dir;
    FatImage img;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    ASSERT_TRUE(make_fat_image(dir, 16, img));
    Disk disk = fattest::open_image(img.path);
    ASSERT_TRUE(disk);
    part_record part = fat_partition(img);

    // consumed is how far the command cursor must move. ",recursive,fullpathname rest" gives 1 + 9
    // + 1 + 12 = 23: the words and commas are taken, and the blank before "rest" is left for the
    // caller.
    struct Case {
        const char *what;
        const char *command;
        size_t consumed;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"current directory", "", 0,
         {"Directory /\n", " Long File Name Document.txt\n", "X ", "Deleted Long Name.dat\n"},
         {"inner file.bin"}},
        {"recursive with full names", ",recursive,fullpathname rest", 23,
         {"Directory /Sub Folder\n", " /Sub Folder/inner file.bin\n", " /SHORT.TXT\n"},
         {}},
        {"full names only", "fullpathname", 12, {" /SHORT.TXT\n"}, {"inner file.bin"}},
    };
    for (const auto &c : cases) {
        std::string command = c.command;
        // dir_partition() advances the caller's pointer through the text, so it needs a writable
        // buffer that outlives the call.
        char *cursor = &command[0];
        LogCapture log;
        EXPECT_EQ(dir_partition(disk.get(), &part, 0, &cursor), 0) << c.what;
        EXPECT_EQ(static_cast<size_t>(cursor - &command[0]), c.consumed) << c.what;
        const std::string text = log.text();
        for (const auto &p : c.present)
            EXPECT_NE(text.find(p), std::string::npos) << c.what << ": " << p << "\n" << text;
        for (const auto &a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << c.what << ": " << a;
    }
    // A partition no reader knows.
    part_record unknown = fattest::make_record(0, img.size);
    std::string command = "recursive";
    char *cursor = &command[0];
    EXPECT_EQ(dir_partition(disk.get(), &unknown, 0, &cursor), -3);
    EXPECT_EQ(cursor, &command[0]);
}

// K folders, each holding two entries ("A" and "B") for the next one: a
// walk that forgets what it has listed lists the last folder 2^K times.
TEST(DirPartition, FoldersReachedTwiceAreListedOnce)
{
    TempDir dir;
    if (!have_fat_tools())
        GTEST_SKIP() << "mkfs.vfat or mtools unavailable";
    // Doubling over 30 levels means about a billion listings for a walk without memory, so such a
    // walk would show as a test that does not finish. With memory there are 31.
    const unsigned kDepth = 30;
    const std::string image = dir.file("dag.img");
    std::string folders;
    std::string path = "::";
    // Builds ::/A, ::/A/A and so on as arguments for a single mmd call, where each folder must
    // come after the one that holds it.
    for (unsigned i = 0; i < kDepth; i++) {
        path += "/A";
        folders += " " + q(path);
    }
    ASSERT_EQ(rvtest::run("truncate -s 2M " + q(image) + " && mkfs.vfat -F 12 " + q(image) +
                          " >/dev/null && mmd -i " + q(image) + folders),
              0);
    std::vector<uint8_t> bytes = rvtest::read_file(image);
    fat_layout layout;
    ASSERT_EQ(fat_decode_layout(bytes.data(), &layout), 0u);
    const uint64_t root = (layout.fat1_start + uint64_t(layout.fats) * layout.fat_length) * 512;
    uint64_t folder = root;
    uint64_t folder_end = layout.data_start * 512;
    for (unsigned level = 0; level < kDepth; level++) {
        // Zero can serve as "not found", because offset 0 is the boot sector and never a directory
        // entry.
        uint64_t a = 0;
        for (uint64_t off = folder; off < folder_end && a == 0; off += 32)
            if (memcmp(&bytes[off], "A          ", 11) == 0)
                a = off;
        ASSERT_NE(a, 0u) << "level " << level;
        uint64_t free_slot = a + 32;
        // A zero first byte marks the unused rest of a directory. The check below makes sure that
        // the slot still lies within this folder's area.
        while (bytes[free_slot] != 0)
            free_slot += 32;
        ASSERT_LT(free_slot, folder_end) << "level " << level;
        std::copy(bytes.begin() + static_cast<long>(a), bytes.begin() + static_cast<long>(a + 32),
                  bytes.begin() + static_cast<long>(free_slot));
        // The copy keeps the first cluster, so B leads to the same folder as A. Changing the first
        // byte is enough, as the other ten are blanks.
        bytes[free_slot] = 'B';
        // Moves on to the folder that A names. From the second level on, a folder is taken to be a
        // single cluster, whereas the root has its fixed area.
        folder = (layout.data_start + uint64_t(le16(&bytes[a + 26]) - 2) * layout.sectors_per_cluster) * 512;
        folder_end = folder + layout.cluster_size;
    }
    Disk disk = fattest::memory_disk(bytes);
    part_record part = fattest::make_record(0, bytes.size());
    part.upart_type = UP_FAT12;
    std::string command = "recursive";
    char *cursor = &command[0];
    LogCapture log;
    EXPECT_EQ(dir_partition(disk.get(), &part, 0, &cursor), 0);
    const std::string text = log.text();
    size_t listings = 0;
    for (size_t at = text.find("Directory "); at != std::string::npos; at = text.find("Directory ", at + 1))
        listings++;
    // The root and the 30 folders below it, each listed once.
    EXPECT_EQ(listings, kDepth + 1);
    std::string deepest = "Directory ";
    for (unsigned i = 0; i < kDepth; i++)
        deepest += "/A";
    EXPECT_NE(text.find(deepest + "\n"), std::string::npos);
    // A comes before B in each folder, so by the time B is reached its cluster has been listed and
    // no path starting with /B may appear.
    EXPECT_EQ(text.find("Directory /B"), std::string::npos);
}

// ---- listing helpers ----

TEST(ListingHelpers, ModeText)
{
    struct Case {
        unsigned mode;
        const char *text;
    } cases[] = {
        {0x41ED, "drwxr-xr-x"}, {0x416D, "dr-xr-xr-x"}, {0x816D, "-r-xr-xr-x"},
        {0x8124, "-r--r--r--"}, {0x8000 | 04755, "-rwsr-xr-x"}, {0x8000 | 04644, "-rwSr--r--"},
        {0x8000 | 02644, "-rw-r-Sr--"}, {0x8000 | 02654, "-rw-r-sr--"}, {0x4000 | 01777, "drwxrwxrwt"},
        {0x4000 | 01776, "drwxrwxrwT"}, {0x1000, "p---------"}, {0x2000 | 0600, "crw-------"},
        {0x6000 | 0660, "brw-rw----"}, {0xA000 | 0777, "lrwxrwxrwx"}, {0xC000 | 0755, "srwxr-xr-x"},
        {0x0000, "?---------"},
    };
    for (const auto &c : cases) {
        char out[11];
        // Filled with a letter that cannot occur in the result, so a position left unwritten or a
        // missing terminator shows in the comparison.
        memset(out, 'Z', sizeof out);
        mode_text(c.mode, out);
        EXPECT_STREQ(out, c.text) << std::hex << c.mode;
    }
}

// Characters that are awkward in file names become "_", while "/" is kept because the input may be
// a path. Dots and blanks at the end are removed after the cut to length: "ab..cd" limited to 4 is
// "ab.." and then "ab". If nothing is left, the name is "_".
TEST(ListingHelpers, SafeFileNames)
{
    struct Case {
        const char *in;
        unsigned length;
        const char *out;
    } cases[] = {
        {"plain name.txt", 100, "plain name.txt"},
        {"a:b*c?d", 100, "a_b_c_d"},
        {"x|y[z]\\w\"", 100, "x_y_z__w_"},
        {"+,;<=>", 100, "______"},
        {"tab\there\x1f", 100, "tab_here_"},
        {"name. . ", 100, "name"},
        {"...", 100, "_"},
        {" . ", 100, "_"},
        {"", 100, "_"},
        {"abcdef", 3, "abc"},
        {"ab..cd", 4, "ab"},
        {"/slash/", 100, "/slash/"},
    };
    for (const auto &c : cases) {
        char out[128];
        const unsigned n = make_safe_file_name(out, c.in, c.length);
        EXPECT_STREQ(out, c.out) << c.in;
        // The returned length must describe the final text, after trimming and after the "_" that
        // replaces an empty result.
        EXPECT_EQ(n, strlen(c.out)) << c.in;
    }
}

// Checks an opening of a local file: created at path, "data" written, or
// (for an empty expected path) refused with no path. Closes and frees.
void expect_created(FILE *f, char *path, const std::string &expected, const char *what)
{
    if (expected.empty()) {
        EXPECT_EQ(f, nullptr) << what;
        // A refusal has to reset the caller's pointer too, not just return a null file.
        EXPECT_EQ(path, nullptr) << what;
    } else {
        EXPECT_NE(f, nullptr) << what;
        EXPECT_EQ(std::string(path != nullptr ? path : ""), expected) << what;
        EXPECT_TRUE(exists(expected)) << what;
    }
    if (f != nullptr) {
        fputs("data", f);
        fclose(f);
    }
    // The path belongs to the caller once the file is opened; after a refusal it is null, which
    // free() accepts.
    free(path);
}

TEST(ListingHelpers, LocalFilesStayInsideTheTarget)
{
    TempDir dir;
    const std::string target = dir.file("target");
    const std::vector<uint8_t> keep = {'k', 'e', 'e', 'p'};
    rvtest::write_file(dir.file("outside.txt"), keep);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    // A link to a file outside the target: opening it by name would overwrite that file, so the
    // case expects a new name beside the link.
    ASSERT_EQ(symlink(dir.file("outside.txt").c_str(), (target + "/link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (target + "/folder link").c_str()), 0);
    rvtest::write_file(target + "/taken.txt", keep);
    rvtest::write_file(target + "/taken (1).txt", keep);
    rvtest::write_file(target + "/.profile", keep);

    // The rows run in order and share the folder: "same name again" gets its "(1)" because the
    // first row created a.txt. An existing name is never overwritten but numbered before the
    // extension; the dot at the start of ".profile" does not begin an extension, so the number
    // goes at the end.
    struct Case {
        const char *what;
        const char *local_dir;
        const char *name;
        const char *created; // below dir, or nullptr for a refusal
    } cases[] = {
        {"plain", "target", "/a.txt", "target/a.txt"},
        {"folders made", "target", "/x/y/z.txt", "target/x/y/z.txt"},
        {"slash added", "target", "b.txt", "target/b.txt"},
        {"dot dot", "target", "/../escape.txt", nullptr},
        {"dot dot deeper", "target", "/x/../../escape.txt", nullptr},
        {"dot dot alone", "target", "..", nullptr},
        {"backslash", "target", "/..\\escape.txt", nullptr},
        {"control character", "target", "/a\nb.txt", nullptr},
        {"no target folder", nullptr, "/a.txt", nullptr},
        {"empty target folder", "", "/a.txt", nullptr},
        {"symbolic link kept, a new name used", "target", "/link", "target/link (1)"},
        {"taken names kept", "target", "/taken.txt", "target/taken (2).txt"},
        {"number before the extension only", "target", "/.profile", "target/.profile (1)"},
        {"same name again", "target", "/a.txt", "target/a (1).txt"},
        {"folder through a link", "target", "/folder link/x.txt", nullptr},
        {"file where a folder goes", "target", "/taken.txt/x.txt", nullptr},
        {"target folders made", "new/deeper", "/a.txt", "new/deeper/a.txt"},
    };
    for (const auto &c : cases) {
        const std::string local = c.local_dir == nullptr ? "" : (c.local_dir[0] ? dir.file(c.local_dir) : "");
        // A pointer that is neither null nor usable, so a refusal passes only if the function
        // itself stores null.
        char *path = reinterpret_cast<char *>(1);
        FILE *f = open_local_file(&path, c.local_dir == nullptr ? nullptr : local.c_str(), c.name);
        expect_created(f, path, c.created == nullptr ? "" : dir.file(c.created), c.what);
    }
    EXPECT_FALSE(exists(dir.file("escape.txt")));
    EXPECT_FALSE(exists(dir.file("elsewhere/x.txt")));
    // The protected files still hold "keep", so neither a taken name nor a link led to a write.
    for (const char *kept : {"outside.txt", "target/taken.txt", "target/taken (1).txt", "target/.profile"})
        EXPECT_EQ(rvtest::read_file(dir.file(kept)), keep) << kept;
    EXPECT_EQ(rvtest::read_file(dir.file("target/a.txt")), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
}

// A found name is one entry of its folder, whatever bytes it holds.
TEST(ListingHelpers, ListedNamesBecomeOneComponent)
{
    TempDir dir;
    const std::string target = dir.file("target");
    // current ends with the listed name, and that tail is turned into one component: "/Sub/" +
    // "a/b.txt" becomes "/Sub/a_b.txt". A path that does not end with the name is used as it is,
    // and the folder part is still checked for "..". The control character literals are split in
    // two because \x would otherwise take the following d as a hex digit.
    struct Case {
        const char *what;
        const char *current;
        const char *name;
        const char *created; // below target, or nullptr for a refusal
    } cases[] = {
        {"slash", "/Sub/a/b.txt", "a/b.txt", "/Sub/a_b.txt"},
        {"leading slash", "/Sub//x", "/x", "/Sub/_x"},
        {"backslash", "/Sub/..\\up", "..\\up", "/Sub/.._up"},
        {"control character", "/c\x01" "d", "c\x01" "d", "/c_d"},
        {"dot dot", "/Sub/..", "..", "/Sub/__"},
        {"dot", "/Sub/.", ".", "/Sub/_"},
        {"plain", "/Sub/plain.txt", "plain.txt", "/Sub/plain.txt"},
        {"path without the name", "/Other/other.txt", "unrelated", "/Other/other.txt"},
        {"folder still checked", "/../a/b", "a/b", nullptr},
    };
    for (const auto &c : cases) {
        dir_listing listing;
        memset(&listing, 0, sizeof listing);
        // The field is a plain char pointer, hence the cast. The text stays owned by target and
        // must not be freed through the listing.
        listing.local_dir = const_cast<char *>(target.c_str());
        snprintf(listing.current_directory, sizeof listing.current_directory, "%s", c.current);
        listed_file node;
        memset(&node, 0, sizeof node);
        snprintf(node.name, sizeof node.name, "%s", c.name);
        char *path = reinterpret_cast<char *>(1);
        FILE *f = open_listed_file(&path, &listing, &node);
        expect_created(f, path, c.created == nullptr ? "" : target + c.created, c.what);
    }
    EXPECT_FALSE(exists(dir.file("a")));

    char out[LISTED_NAME_SIZE];
    // An empty component would name the folder itself, so it becomes "_".
    safe_path_component(out, "");
    EXPECT_STREQ(out, "_");
    safe_path_component(out, "del\x7f/x");
    EXPECT_STREQ(out, "del__x");
}

// Gives -1 for a file that cannot be examined, a value that none of the expected dates has.
time_t mtime_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

TEST(ListingHelpers, DatesOnlyOnFilesTheCopierCreated)
{
    TempDir dir;
    const std::string target = dir.file("target");
    char *path = nullptr;
    FILE *f = open_local_file(&path, target.c_str(), "/made.bin");
    ASSERT_NE(f, nullptr);
    fclose(f);

    // A carved name: an in-memory file, perhaps named like a real file in the
    // working directory.
    char cwd[4096];
    // The directory is saved first, because the working directory belongs to the process and must
    // be put back for the tests that follow.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Makes the bare carved name resolve to the real file written below, so that stamping it by
    // mistake would change that file's date.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string carved = "f0001234.jpg";
    rvtest::write_file(carved, {1, 2, 3});
    const time_t carved_before = mtime_of(carved);
    // A copied file replaced by another one before it was stamped.
    char *replaced_path = nullptr;
    f = open_local_file(&replaced_path, target.c_str(), "/replaced.bin");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The created file moves aside and another takes its path. A match by name alone would accept
    // it, so this row requires that the file itself be recognised.
    ASSERT_EQ(rename(replaced_path, (std::string(replaced_path) + ".old").c_str()), 0);
    rvtest::write_file(replaced_path, {9});
    const time_t replaced_before = mtime_of(replaced_path);

    struct Case {
        const char *what;
        const char *path;
        int result;
        time_t mtime_after;
        bool logged;
    } cases[] = {
        {"created by the copier", path, 1, 1367662830, false},
        {"carved name", carved.c_str(), 0, carved_before, true},
        {"replaced file", replaced_path, 0, replaced_before, true},
        {"null path", nullptr, 0, 0, false},
    };
    for (const auto &c : cases) {
        LogCapture log;
        // The two numbers are 30 seconds apart, and the later one, passed last, has to arrive as
        // the modification time. Swapping them would be noticed.
        EXPECT_EQ(set_file_date(c.path, 1367662800, 1367662830), c.result) << c.what;
        if (c.path != nullptr) {
            EXPECT_EQ(mtime_of(c.path), c.mtime_after) << c.what;
        }
        const std::string expected =
            std::string("ERROR: Couldn't set the file's date and time for ") + (c.path ? c.path : "") + "\n";
        if (c.logged)
            EXPECT_NE(log.text().find(expected), std::string::npos) << c.what;
        else
            EXPECT_EQ(log.text(), "") << c.what;
    }
    // Back to the saved directory while the temporary one still exists.
    EXPECT_EQ(chdir(cwd), 0);
    free(path);
    free(replaced_path);
}

TEST(ListingHelpers, LogFileList)
{
    listed_file a;
    memset(&a, 0, sizeof a);
    strcpy(a.name, "a.txt");
    a.inode = 2;
    a.mode = 0x81ED;
    a.size = 5000;
    a.modification_time = 1367662830;
    a.status = LISTED_FILE_DELETED;
    listed_file b;
    memset(&b, 0, sizeof b);
    strcpy(b.name, "sub");
    b.inode = 1234567;
    b.mode = 0x41ED;
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    strcpy(listing.current_directory, "/d");

    // Checks the text to the character. A deleted entry starts with "X", a node without a date
    // leaves blanks of the same width, and a null listing leaves out the heading. With full paths
    // the root must give "/sub", not "//sub".
    struct Case {
        const char *what;
        const listed_file *first;
        bool with_listing;
        uint32_t flags;
        const char *root;
        int result;
        const char *text;
    } cases[] = {
        {"one node", &a, false, 0, "/d", 1,
         "X      2 -rwxr-xr-x     0      0      5000  4-May-2013 10:20 a.txt\n"},
        {"no date", &b, true, 0, "/d", 0,
         "Directory /d\n 1234567 drwxr-xr-x     0      0         0                   sub\n"},
        {"full path", &a, true, DIR_FLAG_FULL_PATH, "/d", 1,
         "Directory /d\nX      2 -rwxr-xr-x     0      0      5000  4-May-2013 10:20 /d/a.txt\n"},
        {"full path at the root", &b, true, DIR_FLAG_FULL_PATH, "/", 0,
         "Directory /\n 1234567 drwxr-xr-x     0      0         0                   /sub\n"},
    };
    for (const auto &c : cases) {
        listing.flags = c.flags;
        strcpy(listing.current_directory, c.root);
        LogCapture log;
        EXPECT_EQ(log_file_list(c.with_listing ? &listing : nullptr, c.first), c.result) << c.what;
        EXPECT_EQ(log.text(), c.text) << c.what;
    }
    // These dates sit on the edges of the range that makes the result 1: from the first second of
    // 2000 to the last second of 2014, in UTC. One second beyond either end, or a negative time,
    // gives 0.
    const struct {
        int32_t when;
        int result;
    } years[] = {{946684800, 1}, {946684799, 0}, {1420070399, 1}, {1420070400, 0}, {-5, 0}};
    for (const auto &y : years) {
        a.modification_time = y.when;
        LogCapture log;
        EXPECT_EQ(log_file_list(nullptr, &a), y.result) << y.when;
    }
}

// A fake reader whose every directory holds one sub-directory.
struct FakeTree {
    // Length of each generated name. It must stay below the size of the name array, because the
    // terminator comes from the zeroed memory after it.
    size_t name_length = 1;
    unsigned calls = 0;
};
// The reader callback has no parameter for private data, so the running test puts its state here
// before it starts a walk. It points to a local object of that test.
FakeTree *fake_tree;

listed_file *fake_get_dir(disk_record *, part_record *, dir_listing *, uint32_t inode)
{
    fake_tree->calls++;
    listed_file *n = static_cast<listed_file *>(calloc(1, sizeof(listed_file)));
    // Each folder has a new number, so the memory of visited folders cannot end the walk; the
    // depth or path limit has to.
    n->inode = inode + 1;
    n->mode = 0x41ED;
    memset(n->name, 'n', fake_tree->name_length);
    return n;
}

// Every folder but the last holds two entries naming the next one.
struct FakeDag {
    // Number of the folder that is empty and ends the chain.
    uint32_t last = 0;
    unsigned calls = 0;
};
// Set by the test before its first walk, for the same reason as fake_tree.
FakeDag *fake_dag;

listed_file *fake_dag_get_dir(disk_record *, part_record *, dir_listing *, uint32_t inode)
{
    fake_dag->calls++;
    if (inode >= fake_dag->last)
        return nullptr;
    listed_file *a = static_cast<listed_file *>(calloc(1, sizeof(listed_file)));
    listed_file *b = static_cast<listed_file *>(calloc(1, sizeof(listed_file)));
    // Both entries have the same number, so each level doubles the number of paths but adds a
    // single folder.
    a->inode = b->inode = inode + 1;
    a->mode = b->mode = 0x41ED;
    strcpy(a->name, "a");
    strcpy(b->name, "b");
    // Linked in both directions, as a real reader's list would be. The nodes come from calloc, and
    // the walker takes them over.
    a->next = b;
    b->prev = a;
    return a;
}

TEST(ListingHelpers, DirectoryTreeVisitsEachFolderOnce)
{
    FakeDag dag;
    dag.last = 2 + 60; // 2^60 paths lead to the last folder
    fake_dag = &dag;
    dir_listing listing;
    memset(&listing, 0, sizeof listing);
    strcpy(listing.current_directory, "/");
    listing.get_dir = fake_dag_get_dir;
    LogCapture log;
    EXPECT_EQ(log_directory_tree(nullptr, nullptr, &listing, 2), 0);
    // Folders 2 to 62 are read once each, the empty last one included, which makes 61 calls.
    EXPECT_EQ(dag.calls, 61u);
    EXPECT_STREQ(listing.current_directory, "/");
    // A second walk starts afresh.
    dag.calls = 0;
    EXPECT_EQ(log_directory_tree(nullptr, nullptr, &listing, 2), 0);
    EXPECT_EQ(dag.calls, 61u);
}

TEST(ListingHelpers, DirectoryTreeLimits)
{
    // The nesting limit stops after 256 folders and returns 1, while an overlong path is passed
    // over and returns 0. With 600 characters the first folder's path has 601 and the next would
    // need 1202, so two folders are read. With 340 the paths reach 341 and 682, and the next,
    // 1023, is no longer entered, so three are read.
    struct Case {
        const char *what;
        size_t name_length;
        int result;
        unsigned calls;
    } cases[] = {
        {"nesting limit", 1, 1, 256},
        {"path length limit", 600, 0, 2},
        {"path just fits", 340, 0, 3},
    };
    for (const auto &c : cases) {
        FakeTree tree;
        tree.name_length = c.name_length;
        fake_tree = &tree;
        dir_listing listing;
        memset(&listing, 0, sizeof listing);
        strcpy(listing.current_directory, "/");
        listing.get_dir = fake_get_dir;
        LogCapture log;
        EXPECT_EQ(log_directory_tree(nullptr, nullptr, &listing, 2), c.result) << c.what;
        EXPECT_EQ(tree.calls, c.calls) << c.what;
        // The walk appends names to current_directory as it descends, so the text must be restored
        // even when a limit cut the walk short.
        EXPECT_STREQ(listing.current_directory, "/") << c.what;
    }
}

} // namespace
