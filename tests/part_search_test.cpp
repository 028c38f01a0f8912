/*
 * Exercises the partition search on disks whose contents are known in advance: the position tables
 * and probe list are driven directly, and the whole search runs on image files made with sfdisk,
 * mkfs.vfat and mkntfs or on disks held in memory. The usual path is to build or copy an image,
 * damage chosen sectors, open it behind the read cache, call run_search_part and flatten the
 * returned list into values that can be compared and printed. Progress, notices and the stop
 * request are process-wide state, so the fixture clears the stop before its tests. Reads are
 * intercepted by swapping a record's pread pointer, on the cache to watch requests or below it to
 * make sectors fail. Disk records and result lists are owned separately and each is released by
 * its own function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/TaskProgress.h"
#include "disklayer/image/disk_cache.h"
#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_search.h"
#include "disklayer/partition/part_table_types.h"
#include "tests/support/test_support.h"

using rvtest::run;
using rvtest::TempDir;

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t S = 512; // sector size of every image here

// ---- helpers --------------------------------------------------------------

struct Found {
    // Bytes. offset counts from the start of the disk, but second counts from the start of the
    // volume: an NTFS volume of 20 MiB found through its last sector has second = 20,971,520 - 512
    // = 20,971,008.
    uint64_t offset, size, second;
    // upart is the file system that was recognised and mbr the type byte for a table entry. They
    // can disagree: a logical partition known from its EBR alone has upart UP_UNK and mbr 0x06.
    uint32_t upart, mbr, status;
    std::string description;
};

// Copies the values out in list order, description text included, so the result stays usable after
// the list is freed. A null list, which is what a search without hits gives, becomes an empty
// vector.
std::vector<Found> found_of(const part_list_node *list)
{
    std::vector<Found> out;
    for (const part_list_node *n = list; n; n = n->next)
        out.push_back({n->part->part_offset, n->part->part_size, n->part->second_superblock_offset,
                       n->part->upart_type, n->part->mbr_type_id, n->part->status,
                       n->part->description_text});
    return out;
}

// Serves as failure text and also as a comparison key: the unreadable-sector test compares two
// searches through this string, so what is left out here (second, status, description) is not
// compared there.
std::string describe(const std::vector<Found> &v)
{
    std::string s;
    for (const Found &f : v)
        s += "[" + std::to_string(f.offset) + "+" + std::to_string(f.size) + " upart " +
             std::to_string(f.upart) + " mbr " + std::to_string(f.mbr) + "] ";
    return s;
}

// Opens an image read-only, behind the read cache, as the disk list does.
disk_record *open_image(const std::string &path, const part_table_type *type)
{
    // The cache is put on top only after the open has succeeded; a null result goes back to the
    // caller, which has to check it before use.
    disk_record *d = file_test_availability(path.c_str(), 0, type, 0);
    if (!d)
        return nullptr;
    // From here d is the cache's own record, with the file's record reachable only through its
    // backend data. The table type is therefore set on this outer record too, since it is the one
    // handed to the search.
    d = new_disk_cache(d, 8);
    d->table_type = type;
    return d;
}

// Lets a unique_ptr release the record through disk_record_free instead of delete. The deleter is
// not called for a null pointer, so a failed open can be held in a DiskPtr and tested.
struct DiskCloser {
    void operator()(disk_record *d) const { disk_record_free(d); }
};
using DiskPtr = std::unique_ptr<disk_record, DiskCloser>;

// Gives the result of run_search_part an owner, so that a failing ASSERT, which returns from the
// test early, still frees the list.
struct ListFree {
    void operator()(part_list_node *l) const { free_part_list(l); }
};
using ListPtr = std::unique_ptr<part_list_node, ListFree>;

// Returns a copy made while the lock is held, so the text compared later cannot change under the
// test. The three readers below follow the same pattern, each with the mutex that belongs to its
// own field.
std::string current_item()
{
    boost::mutex::scoped_lock lock(task_progress.item_mutex);
    return task_progress.current_item;
}

std::string stage_text()
{
    boost::mutex::scoped_lock lock(task_progress.stage_mutex);
    return task_progress.stage_text;
}

uint64_t progress_done()
{
    boost::mutex::scoped_lock lock(task_progress.done_mutex);
    return task_progress.done;
}

uint64_t progress_total()
{
    boost::mutex::scoped_lock lock(task_progress.total_mutex);
    return task_progress.total;
}

// Reads the file directly, past the disk record and its cache, which gives an independent view of
// what the disk holds. Bytes that could not be read stay zero: a missing file or a range past its
// end yields zeros, not a shorter vector.
std::vector<uint8_t> read_at(const std::string &path, uint64_t offset, size_t count)
{
    std::vector<uint8_t> out(count, 0);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    fseeko(f, static_cast<off_t>(offset), SEEK_SET);
    size_t got = fread(out.data(), 1, count, f);
    (void)got;
    fclose(f);
    return out;
}

// Captures the engine log for the lifetime of the object.
using LogCapture = rvtest::CapturedLog;

// ---- read hook: progress seen during the search, stop on a chosen read ----

int (*g_inner_pread)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
// The progress value at each hooked read, in call order; the progress test checks that this
// sequence does not go backwards.
std::vector<uint64_t> g_done_seen;
// UINT64_MAX means that no stop is wanted, as no real offset reaches it.
uint64_t g_stop_at = UINT64_MAX;
unsigned int g_reads = 0;

// Notes the progress before the read is carried out, then passes the call on unchanged. The read
// that triggers the stop is still served, so the search sees a stop request and not a read error.
int hook_pread(disk_record *d, void *b, uint32_t c, uint64_t o)
{
    g_done_seen.push_back(progress_done());
    g_reads++;
    if (o >= g_stop_at) {
        task_set_stop(1);
        // Disarms the trigger, so the stop is requested once and later reads at higher offsets do
        // not set it again.
        g_stop_at = UINT64_MAX;
    }
    return g_inner_pread(d, b, c, o);
}

// Hooks one record at a time, because the original function is kept in a single global. A second
// call on the same record would save hook_pread as its own inner function and recurse without end,
// so each case opens a fresh disk first.
void install_hook(disk_record *d, uint64_t stop_at)
{
    g_inner_pread = d->pread;
    d->pread = hook_pread;
    g_done_seen.clear();
    g_stop_at = stop_at;
    g_reads = 0;
}

// ---- fixture images --------------------------------------------------------

// Two volumes on an MBR disk of 85 MiB whose sector 0 is then wiped:
//   FAT32 at 1 MiB (40 MiB), NTFS at 41 MiB (20 MiB), 24 MiB free behind.
constexpr uint64_t FAT32_AT = 2048 * S, FAT32_SIZE = 40 * MiB;
// Sector 83968 is where the FAT32 volume ends: 2048 + 81920. The NTFS volume has 40960 sectors and
// ends at sector 124928, exactly 61 MiB, which puts its last sector at a MiB boundary minus 512.
constexpr uint64_t NTFS_AT = 83968 * S, NTFS_SIZE = 20 * MiB;

// Builds the two-volume image once for the whole suite, since formatting is slow, and gives each
// test its own directory for copies it may damage. The shared image itself is only read after it
// has been built.
class SearchImages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A machine without these tools skips the tests, while tools that are present but fail
        // make them fail; two flags are kept so that SetUp can tell the cases apart.
        sTools = rvtest::have_tool("sfdisk") && rvtest::have_tool("mkfs.vfat") &&
                 rvtest::have_tool("mkntfs");
        if (!sTools)
            return;
        sDir = new TempDir();
        const std::string img = sDir->file("two.img");
        const std::string ntfs = sDir->file("ntfs.part");
        // The chain stops at the first command that fails. The order matters: sfdisk writes the
        // table into the empty file before the volumes are placed behind it, and mkfs.vfat counts
        // in KiB, so 40960 blocks are the 81920 sectors of the first entry. NTFS is formatted in a
        // file of its own and copied in, with -p telling mkntfs the start sector it will have on
        // the disk.
        sBuilt =
            run("truncate -s 85M '" + img + "'") == 0 &&
            run("printf 'label: dos\\nstart=2048, size=81920, type=c\\nstart=83968, size=40960, "
                "type=7\\n' | sfdisk -q '" + img + "'") == 0 &&
            run("mkfs.vfat -F 32 --offset 2048 '" + img + "' 40960") == 0 &&
            run("truncate -s 20M '" + ntfs + "'") == 0 &&
            run("mkntfs -F -Q -p 83968 -H 255 -S 63 '" + ntfs + "'") == 0 &&
            run("dd if='" + ntfs + "' of='" + img +
                "' bs=512 seek=83968 conv=notrunc status=none") == 0;
    }
    static void TearDownTestSuite()
    {
        // Removes the shared directory after the last test. If the tools were missing sDir is
        // still null, and deleting null does nothing.
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override
    {
        if (!sTools)
            GTEST_SKIP() << "sfdisk, mkfs.vfat or mkntfs missing";
        ASSERT_TRUE(sBuilt) << "fixture image could not be made";
        // The stop flag outlives a search, so one left over from an earlier test would end the
        // next search before its first position.
        task_set_stop(0);
    }
    // A private copy of the two-volume image, table already on it.
    std::string copy_of_two(const std::string &name)
    {
        const std::string path = mDir.file(name);
        EXPECT_EQ(run("cp --sparse=always '" + sDir->file("two.img") + "' '" + path + "'"), 0);
        return path;
    }
    // conv=notrunc keeps dd from cutting the image off behind the sectors it writes. The ASSERT
    // returns from this helper only; the calling test goes on, marked as failed.
    static void zero_sectors(const std::string &path, uint64_t sector, unsigned count = 1)
    {
        ASSERT_EQ(run("dd if=/dev/zero of='" + path + "' bs=512 seek=" + std::to_string(sector) +
                      " count=" + std::to_string(count) + " conv=notrunc status=none"),
                  0);
    }

    static bool sTools;
    static bool sBuilt;
    static TempDir *sDir;
    // A new fixture object is made for each test, so this directory, unlike sDir, is not shared
    // between tests.
    TempDir mDir;
};

bool SearchImages::sTools = false;
bool SearchImages::sBuilt = false;
TempDir *SearchImages::sDir = nullptr;

// ---- search locations and probes ---------------------------------------------

TEST(SearchLocations, MergeRules)
{
    // adds is fed to the table in order and table is what must be left, as pairs of start and step
    // in bytes. An entry stands for start, start + step, start + 2 * step and so on, so a pair can
    // be dropped when another progression already reaches its positions: 0 + 1536k lies on 0 +
    // 512k, but 1 MiB is no multiple of a 32,256-byte track, so those two both stay.
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, uint64_t>> adds;
        std::vector<std::pair<uint64_t, uint64_t>> table;
    };
    const Case cases[] = {
        {"equal pair", {{0, 512}, {0, 512}}, {{0, 512}}},
        {"later start in phase moves the entry back", {{1024, 512}, {0, 512}}, {{0, 512}}},
        {"earlier start in phase covers", {{0, 512}, {1024, 512}}, {{0, 512}}},
        {"other phase kept", {{0, 512}, {100, 512}}, {{0, 512}, {100, 512}}},
        {"same start finer step replaces", {{0, 1024}, {0, 512}}, {{0, 512}}},
        {"same start multiple step absorbed", {{0, 512}, {0, 1536}}, {{0, 512}}},
        {"same start unrelated steps", {{0, 32256}, {0, MiB}}, {{0, 32256}, {0, MiB}}},
        {"step 0 appended", {{0, 512}, {0, 0}}, {{0, 512}, {0, 0}}},
        {"entry of step 0 divides nothing", {{5, 0}, {5, 512}}, {{5, 0}, {5, 512}}},
    };
    for (const Case &c : cases) {
        // Value-initialised, because adding relies on the count starting at 0.
        search_locations t{};
        for (auto &a : c.adds)
            EXPECT_EQ(add_search_location(&t, a.first, a.second), 0) << c.name;
        // The size is asserted before the entries are read, so the loop below cannot run past what
        // the table really holds.
        ASSERT_EQ(t.count, c.table.size()) << c.name;
        for (size_t i = 0; i < c.table.size(); i++) {
            EXPECT_EQ(t.entry[i].start, c.table[i].first) << c.name << " entry " << i;
            EXPECT_EQ(t.entry[i].step, c.table[i].second) << c.name << " entry " << i;
        }
    }
}

TEST(SearchLocations, TableIsBoundedAndOwnedBySearch)
{
    // Filled to the brim first, to show that a full table refuses a new pair with -1 and keeps its
    // count, also for a step of 0, which is otherwise appended without any merging.
    search_locations t{};
    // Pairwise unrelated: distinct starts, distinct steps.
    for (unsigned i = 0; i < SEARCH_LOCATION_MAX; i++)
        ASSERT_EQ(add_search_location(&t, 7 + i, 1000003 + 2 * i), 0) << i;
    EXPECT_EQ(t.count, static_cast<unsigned>(SEARCH_LOCATION_MAX));
    EXPECT_EQ(add_search_location(&t, 5, 999), -1);
    EXPECT_EQ(add_search_location(&t, 5, 0), -1);
    EXPECT_EQ(t.count, static_cast<unsigned>(SEARCH_LOCATION_MAX));
    // A merge still works on a full table.
    EXPECT_EQ(add_search_location(&t, 7, 1000003), 0);

    disk_record *d = rvtest::make_fake_disk(std::vector<uint8_t>(4096));
    d->table_type = &part_table_i386;
    // Run on the table that is still full from above. Had the old entries been kept, the new ones
    // would not have fitted and the count would have stayed at SEARCH_LOCATION_MAX instead of 4.
    init_search_locations(&t, d, 512, 1);
    EXPECT_EQ(t.count, 4u) << "a new search starts from an empty table";
    disk_record_free(d);

    search_locations empty{};
    EXPECT_EQ(next_search_location(&empty, 0), SEARCH_LOCATION_NONE);
}

// The positions an MBR disk of 255 heads and 63 sectors is probed at, and a
// second initialisation giving them again.
TEST(SearchLocations, IntelPositions)
{
    disk_record *d = rvtest::make_fake_disk(std::vector<uint8_t>(4096));
    d->table_type = &part_table_i386;
    // 63 * 512 = 32,256 bytes for a track and 255 * 32,256 = 8,225,280 for a cylinder. Tracks and
    // MiB boundaries do not coincide near 1 MiB: track 32 starts at 1,032,192 and track 33 at
    // 1,064,448, with 1,048,576 in between.
    const uint64_t track = 63 * S, cylinder = 255 * track;
    struct Case {
        int align;
        uint64_t from, next;
    };
    // Each row asks for the position that follows from. With align the sector before a MiB
    // boundary is visited as well as the boundary, so the walk from track 32 goes 1,032,192, then
    // 1,048,064, then 1,048,576, then 1,064,448. Without align it goes straight from track 32 to
    // track 33.
    const Case cases[] = {
        {1, 512, track},
        {1, 31 * track, 32 * track},
        {1, 32 * track, MiB - 512}, // 32 tracks = 1,032,192
        {1, MiB - 512, MiB},
        {1, MiB, 33 * track},
        {1, 254 * track + 1, cylinder - S}, // last sector of cylinder 0
        {1, cylinder - S, cylinder},
        {0, 32 * track, 33 * track}, // no MiB boundaries without align
        {0, 254 * track + 1, cylinder - S},
    };
    for (const Case &c : cases) {
        search_locations t{};
        init_search_locations(&t, d, S, c.align);
        uint64_t p = 0;
        // Walk to the position as the search does, then ask for the next one.
        while (p < c.from) {
            uint64_t n = next_search_location(&t, p);
            // The walk is cut off at from, because from need not be a position of its own: 254 *
            // track + 1 lies one byte past a track start and would otherwise be jumped over.
            p = n > c.from ? c.from : n;
        }
        EXPECT_EQ(next_search_location(&t, c.from), c.next)
            << "align " << c.align << " from " << c.from;
    }
    std::vector<uint64_t> first, second;
    for (std::vector<uint64_t> *v : {&first, &second}) {
        search_locations t{};
        init_search_locations(&t, d, S, 1);
        uint64_t p = S;
        // 300 steps take the walk past the first cylinder, so the comparison covers track,
        // cylinder and MiB positions together.
        for (int i = 0; i < 300; i++)
            v->push_back(p = next_search_location(&t, p));
    }
    EXPECT_EQ(first, second);
    disk_record_free(d);
}

TEST(ProbeList, OrderedDistinctBounded)
{
    // Sized to exactly SEARCH_PROBE_MAX, so the bound that insert_probe_offset keeps is also the
    // bound of this buffer. The function returns the new count, which the caller has to pass back
    // in on the next call.
    std::vector<uint64_t> a(SEARCH_PROBE_MAX);
    unsigned n = 0;
    for (uint64_t v : {300, 100, 200, 100, 300})
        n = insert_probe_offset(a.data(), v, n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(a[0], 100u);
    EXPECT_EQ(a[1], 200u);
    EXPECT_EQ(a[2], 300u);
    n = 0;
    // Falling values, 5000 down to 3001, so each accepted one belongs in front of those already
    // stored and the rest have to move up. There are more of them than the list can take, and the
    // surplus must leave the count where it is.
    for (uint64_t v = 0; v < 2000; v++)
        n = insert_probe_offset(a.data(), 5000 - v, n);
    EXPECT_EQ(n, static_cast<unsigned>(SEARCH_PROBE_MAX));
    // A value smaller than those stored does not push one out of a full list either; the count
    // comes back unchanged.
    EXPECT_EQ(insert_probe_offset(a.data(), 1, n), n);
    for (unsigned i = 1; i < n; i++)
        ASSERT_LT(a[i - 1], a[i]);
}

// ---- Hint ----------------------------------------------------------------------

TEST(Hint, Texts)
{
    struct Case {
        const char *name;
        uint64_t shown;
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        int result;
        bool lba48;
        const char *last_line;
    };
    // 2^28 sectors of 512 bytes, 137,438,953,472 bytes, the limit of 28-bit LBA. A disk that shows
    // exactly this size while a partition ends beyond it is the case in which the LBA48 line is
    // expected.
    const uint64_t lba28 = 268435456ULL * 512;
    const Case cases[] = {
        {"empty list", MiB, {}, 1, false, nullptr},
        {"one", MiB, {{512, 2 * MiB}}, 0, false, "The following partition can't be recovered:\n"},
        {"two", MiB, {{512, 2 * MiB}, {MiB, 3 * MiB}}, 0, false,
         "The following partitions can't be recovered:\n"},
        {"cut at 28-bit LBA", lba28, {{MiB, lba28}}, 0, true,
         "The following partition can't be recovered:\n"},
    };
    for (const Case &c : cases) {
        disk_record *d = rvtest::make_fake_disk(std::vector<uint8_t>(4096));
        d->shown_size = c.shown;
        part_list_node *list = nullptr;
        uint64_t largest = c.shown;
        for (auto &p : c.parts) {
            part_record *r = new_part_record(&part_table_i386);
            r->part_offset = p.first;
            r->part_size = p.second;
            r->mbr_type_id = static_cast<uint32_t>(p.first); // keep them apart
            int merged = 0;
            list = insert_part_sorted(list, r, 0, &merged);
            // The log names the last byte used, not the first one behind it: offset 512 with 2 MiB
            // ends at 512 + 2,097,152 - 1 = 2,097,663. Starting from the shown size keeps the
            // value meaningful for an empty list.
            largest = std::max(largest, p.first + p.second - 1);
        }
        std::string log;
        {
            LogCapture cap;
            EXPECT_EQ(Hint(d, list), c.result) << c.name;
            log = cap.text();
        }
        if (!c.last_line) {
            // An empty list gives result 1 and not a single line of log, not even the disk's name.
            EXPECT_EQ(log, "") << c.name;
        } else {
            char shown[64], end[64];
            size_to_text(c.shown, shown);
            size_to_text(largest, end);
            // The whole text is compared, so the order of the lines counts too: disk, advice,
            // sizes, the optional LBA48 hint and last the heading, in the singular or plural to
            // match the number of partitions.
            std::string want = "Fake fake\nCheck the harddisk size: HD jumpers settings, BIOS "
                               "detection...\nThe harddisk (" +
                               std::string(shown) + ") seems too small! (< " + end + ")\n";
            if (c.lba48)
                want += "Hint: update Windows to support LBA48 (minimum: W2K SP4 or XP SP1)\n";
            want += c.last_line;
            EXPECT_EQ(log, want) << c.name;
        }
        free_part_list(list);
        disk_record_free(d);
    }
}

// ---- the search on real images -----------------------------------------------

TEST_F(SearchImages, FindsBothVolumesOfAWipedTable)
{
    struct Case {
        const char *name;
        const char *wipe;      // shell command run on the copy, %s = path
        bool zero_ntfs_boot;   // NTFS found only through its backup boot sector
    };
    // Holds a %s for the path and is used as the format string of snprintf below, as is the sfdisk
    // command; a wipe command needs exactly one %s and any other percent sign doubled.
    const char *zero_mbr = "dd if=/dev/zero of='%s' bs=512 count=1 conv=notrunc status=none";
    // The first two rows lose the table in different ways: one clears all of sector 0, the other
    // lets sfdisk remove the entries. The last row also removes the NTFS boot sector, so the
    // volume has to be worked out backwards from the copy in its last sector.
    const Case cases[] = {
        {"sector 0 zeroed", zero_mbr, false},
        {"entries deleted", "sfdisk -q --delete '%s'", false},
        {"NTFS boot sector zeroed", zero_mbr, true},
    };
    for (const Case &c : cases) {
        const std::string path = copy_of_two("wiped.img");
        char cmd[512];
        snprintf(cmd, sizeof cmd, c.wipe, path.c_str());
        ASSERT_EQ(run(cmd), 0) << c.name;
        if (c.zero_ntfs_boot)
            zero_sectors(path, NTFS_AT / S);
        DiskPtr disk(open_image(path, &part_table_i386));
        ASSERT_TRUE(disk) << c.name;
        ListPtr list(run_search_part(disk.get(), nullptr, 0, 0, 0, 0, 1));
        const std::vector<Found> v = found_of(list.get());
        ASSERT_EQ(v.size(), 2u) << c.name << ": " << describe(v);
        EXPECT_EQ(v[0].offset, FAT32_AT) << c.name;
        EXPECT_EQ(v[0].size, FAT32_SIZE) << c.name;
        EXPECT_EQ(v[0].upart, static_cast<uint32_t>(UP_FAT32)) << c.name;
        EXPECT_EQ(v[0].status, static_cast<uint32_t>(PART_STATUS_DELETED)) << c.name;
        EXPECT_EQ(v[1].offset, NTFS_AT) << c.name;
        EXPECT_EQ(v[1].size, NTFS_SIZE) << c.name;
        EXPECT_EQ(v[1].upart, static_cast<uint32_t>(UP_NTFS)) << c.name;
        EXPECT_EQ(v[1].mbr, 0x07u) << c.name;
        EXPECT_EQ(v[1].status, static_cast<uint32_t>(PART_STATUS_DELETED)) << c.name;
        if (c.zero_ntfs_boot) {
            // The backup lies 20,971,008 bytes into the volume. The offset checked above is still
            // that of the volume, so the search has moved the start back from the sector where it
            // made the hit.
            EXPECT_EQ(v[1].second, NTFS_SIZE - S) << c.name;
            EXPECT_EQ(v[1].description, "NTFS found using backup sector!") << c.name;
        } else {
            // Its boot sector was found first; the backup hit merged into it.
            EXPECT_EQ(v[1].second, 0u) << c.name;
            EXPECT_EQ(v[1].description, "NTFS") << c.name;
        }
        for (const part_list_node *n = list.get(); n; n = n->next)
            EXPECT_EQ(n->part->table_type, &part_table_i386) << c.name;
    }
}

// Fails, below the read cache, the reads that touch sectors [from, to).
struct FailingSectors {
    static uint64_t from;
    static uint64_t to;
    static int (*inner)(disk_record *, void *, uint32_t, uint64_t);
    static int pread(disk_record *d, void *buffer, uint32_t count, uint64_t offset)
    {
        // Overlap of two half-open byte ranges. With sectors 2049 to 2056 failing, a 512-byte read
        // at 1,048,576 ends at 1,049,088 and still passes, but a 4096-byte read from the same
        // place fails as a whole. With from and to both 0 the test matches no read.
        if (offset < to * S && offset + count > from * S) {
            // The buffer is cleared before the failure is reported, so stale bytes from an earlier
            // read cannot be mistaken for the sector.
            memset(buffer, 0, count);
            return -1;
        }
        return inner(d, buffer, count, offset);
    }
    static void hook(disk_record *cache)
    {
        // Relies on the record being a cache made by open_image; the backend data of another kind
        // of record must not be cast this way. inner holds one function, so one record is hooked
        // at a time.
        disk_record *record = static_cast<disk_cache *>(cache->backend_data)->inner;
        inner = record->pread;
        record->pread = &pread;
    }
};
uint64_t FailingSectors::from = 0;
uint64_t FailingSectors::to = 0;
int (*FailingSectors::inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;

// A volume whose sectors right after its boot sector cannot be read (the
// FAT32 one's FSInfo and backup, the NTFS one's boot code) is found as on
// the healthy disk: the tests judge its boot sector.
TEST_F(SearchImages, UnreadableSectorsAfterTheBootSectorKeepTheVolume)
{
    const struct {
        const char *name;
        uint64_t boot;
    } cases[] = {
        {"FAT32", FAT32_AT / S},
        {"NTFS", NTFS_AT / S},
    };
    const std::string path = copy_of_two("failing.img");
    zero_sectors(path, 0);
    // The result on the undamaged copy becomes the reference for both cases, so the test asks for
    // equal results, not just for a hit. It is required to have two volumes, since two empty
    // results would also compare equal.
    std::string healthy;
    {
        DiskPtr disk(open_image(path, &part_table_i386));
        ASSERT_TRUE(disk);
        ListPtr list(run_search_part(disk.get(), nullptr, 0, 0, 0, 0, 1));
        healthy = describe(found_of(list.get()));
        ASSERT_EQ(found_of(list.get()).size(), 2u) << healthy;
    }
    for (const auto &c : cases) {
        DiskPtr disk(open_image(path, &part_table_i386));
        ASSERT_TRUE(disk) << c.name;
        FailingSectors::hook(disk.get());
        // Seven sectors starting right behind the boot sector. For FAT32 this takes in sector
        // 2054, the backup six sectors in, so the volume cannot be rescued through its copy.
        FailingSectors::from = c.boot + 1;
        FailingSectors::to = c.boot + 8;
        ListPtr list;
        {
            LogCapture cap;
            list.reset(run_search_part(disk.get(), nullptr, 0, 0, 0, 0, 1));
        }
        FailingSectors::from = FailingSectors::to = 0;
        EXPECT_EQ(describe(found_of(list.get())), healthy) << c.name;
    }
}

// A backup boot sector is not taken for a second volume starting where it
// lies: the NTFS one in the volume's last sector (a MiB boundary minus 512,
// with 20 MiB of disk behind it), whether the boot sector survives or not, and
// the FAT32 one six sectors in, which a search of a disk without a table
// visits (8 MiB of disk behind the volume).
TEST_F(SearchImages, BackupBootSectorIsNotASecondVolume)
{
    const std::string fat32 = mDir.file("fat32.img");
    ASSERT_EQ(run("truncate -s 48M '" + fat32 + "' && mkfs.vfat -F 32 '" + fat32 + "' 40960"), 0);
    struct Case {
        const char *name;
        const part_table_type *type;
        bool whole_disk_fat32;
        bool zero_ntfs_boot;
        std::vector<uint64_t> offsets;
    };
    // In both layouts a volume wrongly started at the backup would still fit on the disk: NTFS
    // from 61 MiB - 512 would end below 85 MiB, and FAT32 from byte 3072 would end below 48 MiB. A
    // check against the disk size could therefore not hide the mistake.
    const Case cases[] = {
        {"NTFS intact", &part_table_i386, false, false, {FAT32_AT, NTFS_AT}},
        {"NTFS boot sector zeroed", &part_table_i386, false, true, {FAT32_AT, NTFS_AT}},
        {"FAT32 at the start of a disk without table", &part_table_none, true, false, {0}},
    };
    for (const Case &c : cases) {
        // The FAT32 image is only read and can be used as it is; the rows that zero sectors switch
        // to a fresh copy.
        std::string path = fat32;
        if (!c.whole_disk_fat32) {
            path = copy_of_two("backup.img");
            zero_sectors(path, 0);
            if (c.zero_ntfs_boot)
                zero_sectors(path, NTFS_AT / S);
        }
        DiskPtr disk(open_image(path, c.type));
        ASSERT_TRUE(disk) << c.name;
        std::string log;
        ListPtr list;
        {
            LogCapture cap;
            list.reset(run_search_part(disk.get(), nullptr, 0, 0, 0, 0, 1));
            log = cap.text();
        }
        const std::vector<Found> v = found_of(list.get());
        EXPECT_EQ(v.size(), c.offsets.size()) << c.name << ": " << describe(v);
        for (size_t i = 0; i < v.size() && i < c.offsets.size(); i++)
            EXPECT_EQ(v[i].offset, c.offsets[i]) << c.name;
        // A false volume might be taken for one running off the disk and leave only this line
        // behind, so the log is checked in addition to the list.
        EXPECT_EQ(log.find("ends after the disk limits"), std::string::npos) << c.name << "\n"
                                                                             << log;
    }
}

TEST_F(SearchImages, BootSectorTests)
{
    const std::string path = copy_of_two("type0.img");
    zero_sectors(path, 0);
    DiskPtr disk(open_image(path, &part_table_i386));
    ASSERT_TRUE(disk);
    struct Case {
        const char *name;
        uint64_t offset;
        int result;
        uint32_t upart;
        uint64_t size;
        const char *notice; // nullptr: notice left as it was
    };
    // 70 MiB lies in the free space behind the NTFS volume, which ends at 61 MiB. The FSInfo
    // sector is the harder negative: it carries the same 55 AA at its end as a boot sector, so
    // that signature alone must not be enough. The sizes in the notices are in GiB: 40 / 1024 =
    // 0.0390625 and 20 / 1024 = 0.01953125, cut to six decimals by the formatting.
    const Case cases[] = {
        {"FAT32 boot sector", FAT32_AT, 1, UP_FAT32, FAT32_SIZE,
         "搜索到一个FAT分区. 大小为 0.039062 GB。"},
        {"NTFS boot sector", NTFS_AT, 1, UP_NTFS, NTFS_SIZE,
         "搜索到一个NTFS分区. 大小为 0.019531 GB。"},
        {"empty sector", 70 * MiB, 0, UP_UNK, 0, nullptr},
        {"FAT32 FSInfo sector", FAT32_AT + S, 0, UP_UNK, 0, nullptr},
    };
    for (const Case &c : cases) {
        // A marker text, so that a test without a hit can be shown to leave the notice untouched.
        task_set_current_item("before");
        std::vector<uint8_t> buf = read_at(path, c.offset, 4096);
        part_record *r = new_part_record(&part_table_i386);
        r->part_offset = c.offset;
        // The sector to be judged is passed in the buffer and its place on the disk in
        // part_offset; the function does not take ownership of either, and the record is freed
        // here whatever the result.
        EXPECT_EQ(search_type_0(buf.data(), disk.get(), r, 0, 0), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(r->upart_type, c.upart) << c.name;
            EXPECT_EQ(r->part_offset, c.offset) << c.name;
            EXPECT_EQ(r->part_size, c.size) << c.name;
        }
        EXPECT_EQ(current_item(), c.notice ? c.notice : "before") << c.name;
        free(r);
    }
}

TEST_F(SearchImages, BackupSearches)
{
    const std::string path = copy_of_two("backups.img");
    zero_sectors(path, 0);
    std::string exfat;
    if (rvtest::have_tool("mkfs.exfat")) {
        exfat = mDir.file("exfat.img");
        ASSERT_EQ(run("truncate -s 8M '" + exfat + "' && mkfs.exfat '" + exfat + "'"), 0);
    }
    DiskPtr disk(open_image(path, &part_table_i386));
    ASSERT_TRUE(disk);
    // Stays null when the tool is missing, and the exFAT rows are then passed over with a printed
    // note while the others still run.
    DiskPtr exdisk(exfat.empty() ? nullptr : open_image(exfat, &part_table_none));
    enum Kind { NTFS, FAT, EXFAT };
    struct Case {
        const char *name;
        Kind kind;
        uint64_t at;
        int result;
        uint64_t offset_after, second;
        uint32_t upart;
        const char *description;
    };
    // The results are 1 for a hit, 0 for a sector that was read but is no such backup, and -1 for
    // one that could not be read, as at 86 and 90 MiB on a disk of 85. On a hit part_offset moves
    // from the backup to the volume start: 3072 bytes back for FAT32, 12 sectors back for the
    // exFAT backup region. The exFAT main boot sector counts as a hit as well, with second left at
    // 0.
    const Case cases[] = {
        {"NTFS backup in the last sector", NTFS, NTFS_AT + NTFS_SIZE - S, 1, NTFS_AT,
         NTFS_SIZE - S, UP_NTFS, "NTFS found using backup sector!"},
        {"FAT32 boot sector is no NTFS backup", NTFS, FAT32_AT, 0, 0, 0, 0, nullptr},
        {"NTFS backup beyond the disk", NTFS, 86 * MiB, -1, 0, 0, 0, nullptr},
        {"FAT32 backup six sectors in", FAT, FAT32_AT + 3072, 1, FAT32_AT, 3072, UP_FAT32,
         "FAT found using backup sector!"},
        {"FAT backup test on an empty sector", FAT, 70 * MiB, 0, 0, 0, 0, nullptr},
        {"FAT backup beyond the disk", FAT, 90 * MiB, -1, 0, 0, 0, nullptr},
        {"exFAT backup boot region", EXFAT, 12 * S, 1, 0, 12 * S, UP_EXFAT,
         "exFAT found using backup sector!"},
        {"exFAT main boot sector", EXFAT, 0, 1, 0, 0, UP_EXFAT, "exFAT"},
    };
    for (const Case &c : cases) {
        disk_record *d = c.kind == EXFAT ? exdisk.get() : disk.get();
        if (!d) {
            printf("skipped (no mkfs.exfat): %s\n", c.name);
            continue;
        }
        part_record *r = new_part_record(d->table_type);
        r->part_offset = c.at;
        // Filled with a byte that is neither zero nor boot code, so a function that returns
        // without loading the sector is noticed, even at 70 MiB where the sector itself is all
        // zeros.
        std::vector<uint8_t> buf(4096, 0xEE);
        int got = c.kind == NTFS  ? search_ntfs_backup(buf.data(), d, r, 0, 0)
                  : c.kind == FAT ? search_fat_backup(buf.data(), d, r, 0, 0)
                                  : search_exfat_backup(buf.data(), d, r);
        EXPECT_EQ(got, c.result) << c.name;
        if (got >= 0) {
            std::string file = c.kind == EXFAT ? exfat : path;
            std::vector<uint8_t> want = read_at(file, c.at, 512);
            EXPECT_EQ(0, memcmp(buf.data(), want.data(), 512))
                << c.name << ": sector not in buffer";
        }
        if (c.result == 1) {
            EXPECT_EQ(r->part_offset, c.offset_after) << c.name;
            EXPECT_EQ(r->second_superblock_offset, c.second) << c.name;
            EXPECT_EQ(r->upart_type, c.upart) << c.name;
            EXPECT_STREQ(r->description_text, c.description) << c.name;
        }
        free(r);
    }
}

// Known starts and the ends of volumes already found are probed although no
// progression reaches them.
TEST_F(SearchImages, KnownStartsAndFoundEndsAreProbed)
{
    // A: 2048 + 8000 sectors; B right behind A at 10048; C at 20001. Neither
    // 10048 nor 20001 is a track start, a MiB boundary or a fixed probe.
    const std::string img = mDir.file("probes.img");
    ASSERT_EQ(run("truncate -s 16M '" + img + "'"), 0);
    // 4000 KiB are the 8000 sectors of A. One sector per cluster keeps the volume above the 4085
    // clusters that FAT16 needs; with two sectors per cluster A would have fewer than 4000.
    ASSERT_EQ(run("mkfs.vfat -F 16 -s 1 --offset 2048 '" + img + "' 4000"), 0);
    ASSERT_EQ(run("mkfs.vfat -F 16 -s 1 --offset 10048 '" + img + "' 4096"), 0);
    ASSERT_EQ(run("mkfs.vfat -F 16 -s 1 --offset 20001 '" + img + "' 4096"), 0);
    struct Case {
        const char *name;
        std::vector<uint64_t> known;
        std::vector<uint64_t> offsets;
    };
    // B appears in both rows because finding A makes 2048 + 8000 = 10048 a place to look at. C
    // lies behind a gap, B ending at 10048 + 8192 = 18240, so it turns up only when sector 20001
    // is handed in as known.
    const Case cases[] = {
        {"nothing known", {}, {2048 * S, 10048 * S}},
        {"C known", {20001 * S}, {2048 * S, 10048 * S, 20001 * S}},
    };
    for (const Case &c : cases) {
        DiskPtr disk(open_image(img, &part_table_i386));
        ASSERT_TRUE(disk);
        part_list_node *known = nullptr;
        for (uint64_t k : c.known) {
            part_record *r = new_part_record(&part_table_i386);
            r->part_offset = k;
            r->part_size = 4 * MiB;
            int merged = 0;
            known = insert_part_sorted(known, r, 0, &merged);
        }
        ListPtr list(run_search_part(disk.get(), known, 0, 0, 0, 0, 1));
        std::vector<Found> v = found_of(list.get());
        ASSERT_EQ(v.size(), c.offsets.size()) << c.name << ": " << describe(v);
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_EQ(v[i].offset, c.offsets[i]) << c.name;
            EXPECT_EQ(v[i].upart, static_cast<uint32_t>(UP_FAT16)) << c.name;
        }
        EXPECT_EQ(v[0].size, 8000 * S) << c.name;
        // The known list is only read.
        for (const part_list_node *n = known; n; n = n->next)
            EXPECT_EQ(n->part->part_size, 4 * MiB) << c.name;
        free_part_list(known);
    }
}

// An extended boot record names a logical partition. A logical partition
// whose FAT boot sector passes its check is found once, at that boot sector,
// also where no progression or fixed probe reaches it (18434 is neither a
// track nor a MiB start); one whose boot sector is gone is reported from the
// EBR alone, with the type its entry gives and no file system.
TEST_F(SearchImages, ExtendedBootRecord)
{
    const uint64_t logical_sectors = 32768;
    struct Case {
        const char *name;
        uint64_t ebr, logical; // sectors
        bool wipe_whole_mbr;   // else only the extended entry is zeroed
        bool zero_logical_boot;
        // What search_type_0 answers when given the EBR sector itself: 0 when the logical volume's
        // own boot sector is good, which leaves the report to that sector, and 1 when it is gone,
        // which makes the EBR the only source. Answering 1 in both cases would risk listing the
        // same partition twice.
        int type0_at_ebr;
        uint32_t upart;
        uint32_t mbr; // 0: not checked
    };
    const Case cases[] = {
        {"logical volume intact", 2048, 4096, true, false, 0, UP_FAT16, 0},
        {"logical boot sector zeroed", 2048, 4096, true, true, 1, UP_UNK, 0x06},
        {"intact, two sectors behind its EBR", 18432, 18434, false, false, 0, UP_FAT16, 0},
        {"zeroed, two sectors behind its EBR", 18432, 18434, false, true, 1, UP_UNK, 0x06},
    };
    for (const Case &c : cases) {
        const std::string img = mDir.file("ebr.img");
        const std::string ebr = std::to_string(c.ebr), logical = std::to_string(c.logical);
        // The image is removed and made anew for each case, so a boot sector written by the
        // previous case cannot survive at its old place and be found.
        ASSERT_EQ(run("rm -f '" + img + "' && truncate -s 48M '" + img + "'"), 0);
        ASSERT_EQ(run("printf 'label: dos\\nstart=" + ebr + ", size=40960, type=5\\nstart=" +
                      logical + ", size=" + std::to_string(logical_sectors) +
                      ", type=6\\n' | sfdisk -q '" + img + "'"),
                  0);
        ASSERT_EQ(run("mkfs.vfat -F 16 --offset " + logical + " '" + img + "' 16384"), 0);
        std::vector<uint8_t> e = read_at(img, c.ebr * S, 512);
        // Byte 4 of the first table entry is its type. This confirms that the sector really is the
        // EBR before the tests that depend on it run.
        ASSERT_EQ(e[446 + 4], 0x06) << "sfdisk did not put the EBR at the extended start";
        if (c.wipe_whole_mbr) {
            zero_sectors(img, 0);
        } else {
            // The first entry occupies bytes 446 to 461, so these 16 bytes remove the extended
            // partition and leave the rest of the sector, its 55 AA included.
            ASSERT_EQ(run("dd if=/dev/zero of='" + img +
                          "' bs=1 seek=446 count=16 conv=notrunc status=none"),
                      0);
            ASSERT_EQ(read_at(img, 446, 16), std::vector<uint8_t>(16, 0)) << c.name;
        }
        if (c.zero_logical_boot)
            zero_sectors(img, c.logical);

        DiskPtr disk(open_image(img, &part_table_i386));
        ASSERT_TRUE(disk);
        std::vector<uint8_t> sector = read_at(img, c.ebr * S, 4096);
        part_record *r = new_part_record(&part_table_i386);
        r->part_offset = c.ebr * S;
        EXPECT_EQ(search_type_0(sector.data(), disk.get(), r, 0, 0), c.type0_at_ebr) << c.name;
        free(r);

        ListPtr list(run_search_part(disk.get(), nullptr, 0, 0, 0, 0, 1));
        std::vector<Found> v = found_of(list.get());
        ASSERT_EQ(v.size(), 1u) << c.name << ": " << describe(v);
        EXPECT_EQ(v[0].offset, c.logical * S) << c.name;
        EXPECT_EQ(v[0].upart, c.upart) << c.name;
        EXPECT_EQ(v[0].status, static_cast<uint32_t>(PART_STATUS_DELETED)) << c.name;
        // Both ways of finding the partition must agree on 32768 sectors: the boot sector was
        // formatted with 16384 KiB and the EBR entry was written with the same length.
        EXPECT_EQ(v[0].size, logical_sectors * S) << c.name;
        if (c.mbr) {
            EXPECT_EQ(v[0].mbr, c.mbr) << c.name;
        }
    }
}

TEST_F(SearchImages, ProgressAndStopRequest)
{
    const std::string path = copy_of_two("progress.img");
    zero_sectors(path, 0);
    struct Case {
        const char *name;
        bool stop_before;
        uint64_t stop_at_read; // UINT64_MAX: none
        size_t results;
    };
    // For the last row the stop is raised by the first read at or above 2 MiB. The FAT32 volume at
    // 1 MiB has been found by then and stays in the result, so a stopped search returns what it
    // has so far.
    const Case cases[] = {
        {"runs to the end", false, UINT64_MAX, 2},
        {"stop requested before the search", true, UINT64_MAX, 0},
        {"stop requested after the FAT32 volume", false, 2 * MiB, 1},
    };
    for (const Case &c : cases) {
        DiskPtr disk(open_image(path, &part_table_i386));
        ASSERT_TRUE(disk);
        const uint64_t cyl = 255 * 63 * S;
        // One cylinder is added to the whole cylinders of the disk, and the real size wins if it
        // is larger. For a shown size of 85 MiB: 89,128,960 / 8,225,280 = 10, and 11 * 8,225,280 =
        // 90,478,080, which is past the end of the image.
        const uint64_t search_end =
            std::max((disk->shown_size / cyl + 1) * cyl, disk->real_size);
        // Placed on the cache record after opening, so it sees the requests made by the search,
        // including those the cache can answer itself, and none of the reads done while opening.
        install_hook(disk.get(), c.stop_at_read);
        task_set_stop(c.stop_before ? 1 : 0);
        task_set_current_item("");
        ListPtr list(run_search_part(disk.get(), nullptr, 0, 0, 0, 0, 1));
        const std::vector<Found> v = found_of(list.get());

        EXPECT_EQ(task_get_stop(), c.stop_before || c.stop_at_read != UINT64_MAX ? 1 : 0)
            << c.name << ": the stop lasts for the rest of the job";
        // Cleared before the assertions that can leave the test early, so a failure here does not
        // stop the searches of other tests.
        task_set_stop(0);
        ASSERT_EQ(v.size(), c.results) << c.name << ": " << describe(v);
        if (c.results >= 1) {
            EXPECT_EQ(v[0].offset, FAT32_AT) << c.name;
        }
        EXPECT_EQ(stage_text(), "正在努力搜索分区痕迹") << c.name;
        EXPECT_EQ(progress_total(), search_end) << c.name;
        // Holds for stopped searches too: on leaving, the progress is brought to its total
        // whatever position was reached.
        EXPECT_EQ(progress_done(), search_end) << c.name;
        // A stop asked before the search reads no position.
        ASSERT_EQ(g_done_seen.empty(), c.stop_before) << c.name;
        for (size_t i = 1; i < g_done_seen.size(); i++)
            ASSERT_LE(g_done_seen[i - 1], g_done_seen[i]) << c.name << " read " << i;
        if (c.stop_before) {
            EXPECT_LT(g_reads, 10u) << c.name;
            EXPECT_EQ(current_item(), "") << c.name;
        } else if (c.results == 2) {
            EXPECT_GT(g_done_seen.back(), NTFS_AT + NTFS_SIZE - S) << c.name;
            // The last hit was the NTFS backup boot sector.
            EXPECT_EQ(current_item(), "搜索到一个分区. 大小为 0.019531 GB.") << c.name;
        } else {
            EXPECT_LT(g_done_seen.back(), 3 * MiB) << c.name;
            EXPECT_EQ(current_item(), "搜索到一个分区. 大小为 0.039062 GB.") << c.name;
        }
    }
}

// The thorough pass looks for an NTFS boot sector in the 32 sectors before a
// volume that was found only through its backup boot sector.
TEST_F(SearchImages, ThoroughPassBeforeBackupFoundVolume)
{
    const std::string path = copy_of_two("thorough.img");
    zero_sectors(path, 0);
    // The boot sector survives 8 sectors early (a volume moved by a tool).
    const uint64_t early = NTFS_AT - 8 * S;
    ASSERT_EQ(run("dd if='" + path + "' of='" + path + "' bs=512 skip=" +
                  std::to_string(NTFS_AT / S) + " seek=" + std::to_string(early / S) +
                  " count=1 conv=notrunc status=none"),
              0);
    zero_sectors(path, NTFS_AT / S);
    struct Case {
        int thoroughness;
        std::vector<uint64_t> offsets;
        const char *notice;
    };
    // Without the extra pass only the volume rebuilt from the backup is found. With it the
    // surviving boot sector at 83960, 8 sectors back and thus within the 32, is reported as well,
    // and because it is a copy it gives the same 20 MiB. The two notices differ only in their last
    // character, which shows that the thorough pass wrote the second one.
    const Case cases[] = {
        {0, {FAT32_AT, NTFS_AT}, "搜索到一个分区. 大小为 0.019531 GB."},
        {1, {FAT32_AT, early, NTFS_AT}, "搜索到一个分区. 大小为 0.019531 GB。"},
    };
    for (const Case &c : cases) {
        DiskPtr disk(open_image(path, &part_table_i386));
        ASSERT_TRUE(disk);
        ListPtr list(run_search_part(disk.get(), nullptr, 0, 0, c.thoroughness, 0, 1));
        const std::vector<Found> v = found_of(list.get());
        EXPECT_EQ(v.size(), c.offsets.size()) << c.thoroughness << ": " << describe(v);
        for (size_t i = 0; i < v.size() && i < c.offsets.size(); i++) {
            EXPECT_EQ(v[i].offset, c.offsets[i]) << c.thoroughness;
            if (i > 0) {
                EXPECT_EQ(v[i].upart, static_cast<uint32_t>(UP_NTFS)) << c.thoroughness;
                EXPECT_EQ(v[i].size, NTFS_SIZE) << c.thoroughness;
            }
        }
        EXPECT_EQ(current_item(), c.notice) << c.thoroughness;
    }
}

// A geometry with 0 heads or 0 sectors (a damaged table can give one) is
// searched sector by sector; nothing divides by it.
TEST_F(SearchImages, ZeroGeometry)
{
    const std::string img = mDir.file("geometry.img");
    ASSERT_EQ(run("truncate -s 12M '" + img + "'"), 0);
    ASSERT_EQ(run("mkfs.vfat -F 16 -s 1 --offset 2048 '" + img + "' 8192"), 0);
    struct Case {
        uint32_t heads, sectors, cylinders;
    };
    // Covers a zero in either factor, in both, and the smallest geometry that is not zero, in
    // which one sector makes a whole cylinder.
    const Case cases[] = {{0, 63, 0}, {255, 0, 5}, {0, 0, 0}, {1, 1, 0}};
    for (const part_table_type *type : {&part_table_i386, &part_table_none}) {
        for (const Case &c : cases) {
            DiskPtr disk(open_image(img, type));
            ASSERT_TRUE(disk);
            // Overwritten after the open, so the search meets these values in place of whatever
            // geometry the open worked out.
            disk->geometry.heads_per_cylinder = c.heads;
            disk->geometry.sectors_per_head = c.sectors;
            disk->geometry.cylinders = c.cylinders;
            ListPtr list(run_search_part(disk.get(), nullptr, 0, 0, 0, 1, 1));
            std::vector<Found> v = found_of(list.get());
            ASSERT_EQ(v.size(), 1u) << type->name << " " << c.heads << "/" << c.sectors << ": "
                                    << describe(v);
            EXPECT_EQ(v[0].offset, 2048 * S);
            EXPECT_EQ(v[0].size, 8 * MiB);
            EXPECT_EQ(v[0].upart, static_cast<uint32_t>(UP_FAT16));
        }
    }
    // No sector size: nothing to search.
    disk_record *d = rvtest::make_fake_disk(std::vector<uint8_t>(8192), 512);
    d->sector_size = 0;
    d->table_type = &part_table_none;
    EXPECT_EQ(run_search_part(d, nullptr, 0, 0, 0, 1, 1), nullptr);
    disk_record_free(d);
}

// A volume that starts inside the disk and runs past its end is returned
// with the size its boot sector gives and logged as ending past the disk,
// but not among the partitions that can't be recovered.
TEST_F(SearchImages, VolumeBeyondTheDiskEnd)
{
    const std::string path = copy_of_two("short.img");
    zero_sectors(path, 0);
    // 50 MiB are 102,400 sectors. The FAT32 volume, ending at 41 MiB, is untouched, while the NTFS
    // one keeps its boot sector but loses its tail and with it the backup in sector 124927.
    ASSERT_EQ(run("truncate -s 50M '" + path + "'"), 0);
    DiskPtr disk(open_image(path, &part_table_i386));
    ASSERT_TRUE(disk);
    struct Case {
        int verbose;
        std::string line;
    };
    const uint64_t disk_end = disk->shown_size;
    // The end printed is the last sector of the volume, 83968 + 40960 - 1 = 124927. The short form
    // has its line break right after the full stop, so it cannot match the verbose line by being
    // its beginning.
    const Case cases[] = {
        {0, "This partition ends after the disk limits.\n"},
        {1, "This partition ends after the disk limits. (start=" + std::to_string(NTFS_AT / S) +
                ", size=" + std::to_string(NTFS_SIZE / S) +
                ", end=" + std::to_string((NTFS_AT + NTFS_SIZE - 1) / S) +
                ", disk end=" + std::to_string(disk_end / S) + ")\n"},
    };
    for (const Case &c : cases) {
        std::string log;
        ListPtr list;
        {
            LogCapture cap;
            list.reset(run_search_part(disk.get(), nullptr, c.verbose, 0, 0, 0, 1));
            log = cap.text();
        }
        std::vector<Found> v = found_of(list.get());
        ASSERT_EQ(v.size(), 2u) << describe(v);
        EXPECT_EQ(v[0].offset, FAT32_AT);
        EXPECT_EQ(v[1].offset, NTFS_AT);
        EXPECT_EQ(v[1].size, NTFS_SIZE);
        EXPECT_EQ(v[1].upart, static_cast<uint32_t>(UP_NTFS));
        EXPECT_EQ(v[1].status, static_cast<uint32_t>(PART_STATUS_DELETED));
        EXPECT_NE(log.find(c.line), std::string::npos) << "verbose " << c.verbose << "\n" << log;
        EXPECT_EQ(log.find("can't be recovered"), std::string::npos) << log;
    }
}

// An image smaller than one cylinder (40 sectors) whose sector 32, a probe
// of MBR disks, names a logical partition relative to itself: the search
// offers it only when it starts inside the image, read from a file (whose
// geometry then counts one cylinder, far more than the image) as from memory;
// a table may name what is not there.
TEST(SearchSmallImage, NothingStartingAtOrPastTheImageEndIsOffered)
{
    constexpr uint64_t kSectors = 40, kEbr = 32;
    struct Case {
        const char *name;
        uint32_t first, count; // sectors, from the EBR
        bool offered;
    };
    // Counted from the EBR in sector 32, a first sector of 2 means sector 34 and one of 8 means
    // sector 40, the first behind the image. Only the start decides: 34 + 128 = 162 runs far past
    // the end, yet the partition is offered with its full 65,536 bytes.
    const Case cases[] = {
        {"inside the image", 2, 4, true},
        {"cut by the image's end", 2, 128, true},
        {"starting at the image's end", 8, 128, false},
        {"past the image's end", 64, 128, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(kSectors * S, 0);
        // The first of the four table entries of the sector. Only its type, first sector and count
        // are filled in, and the other three stay zero.
        uint8_t *entry = &bytes[kEbr * S + 446];
        entry[4] = 0x01;
        for (int i = 0; i < 4; i++) {
            // Both numbers are stored with the low byte first, so a count of 128 becomes 80 00 00
            // 00.
            entry[8 + i] = static_cast<uint8_t>(c.first >> (8 * i));
            entry[12 + i] = static_cast<uint8_t>(c.count >> (8 * i));
        }
        bytes[kEbr * S + 510] = 0x55;
        bytes[kEbr * S + 511] = 0xAA;
        const std::string path = dir.file("small.img");
        rvtest::write_file(path, bytes);
        disk_record *memory = rvtest::make_fake_disk(bytes);
        memory->table_type = &part_table_i386;
        // The same bytes are searched twice, as a file behind the cache and as a plain record in
        // memory. The DiskPtr inside the loop takes over each record, so neither is freed by hand.
        for (disk_record *d : {open_image(path, &part_table_i386), memory}) {
            ASSERT_NE(d, nullptr);
            DiskPtr disk(d);
            const char *form = d == memory ? "memory" : "file";
            ListPtr list(run_search_part(d, nullptr, 0, 0, 0, 0, 1));
            const std::vector<Found> v = found_of(list.get());
            if (!c.offered) {
                EXPECT_TRUE(v.empty()) << c.name << ", " << form << ": " << describe(v);
                continue;
            }
            ASSERT_EQ(v.size(), 1u) << c.name << ", " << form << ": " << describe(v);
            EXPECT_EQ(v[0].offset, (kEbr + c.first) * S) << c.name << ", " << form;
            EXPECT_EQ(v[0].size, c.count * S) << c.name << ", " << form;
        }
    }
}

} // namespace
