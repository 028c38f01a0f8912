// Partition-list maintenance: listing, editing, rebuilding the extended
// partition, alignment and writing a list back as a table, on sfdisk-made
// images and byte-built records.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <vector>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/fs/part_list.h"
#include "disklayer/partition/part_table_types.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

using rvtable::FreeDisk;
using rvtable::FreeList;
using rvtable::ImageDisk;
using rvtest::TempDir;

namespace {

// The extended partition runs from 43008 to 83968 and holds two logical ones, 45056 to 53248 and
// 55296 to 63488. The gap before each logical partition leaves room for its chain record. sfdisk
// numbers the five entries 1, 2, 3, 5 and 6, since logical partitions start at 5 whatever the
// count of primary ones.
const char kScript[] = "label: dos\n"
                       "start=2048, size=20480, type=c, bootable\n"
                       "start=22528, size=20480, type=7\n"
                       "start=43008, size=40960, type=5\n"
                       "start=45056, size=8192, type=83\n"
                       "start=55296, size=8192, type=7\n";

// Returns false both when sfdisk is absent and when a command fails, so callers skip the test
// instead of failing it. The path in img is set before the commands run, so it counts only after a
// true result.
bool make_table_image(const TempDir &dir, std::string &img)
{
    if (!rvtest::have_tool("sfdisk"))
        return false;
    img = dir.file("mbr.img");
    // The range ends at strlen, which leaves the terminating zero byte out of the script sfdisk
    // reads.
    rvtest::write_file(dir.file("script"), std::vector<uint8_t>(kScript, kScript + strlen(kScript)));
    // The && makes the exit status zero only if both the 64 MiB file was made and sfdisk accepted
    // the script.
    return rvtest::run("truncate -s 64M '" + img + "' && sfdisk '" + img + "' < '" +
                       dir.file("script") + "'") == 0;
}

// Standard output of call.
template <typename Call>
std::string stdout_of(Call call)
{
    // Only one capture of standard output can be active at a time, so calls to this helper must
    // not nest. An expectation that fails inside call prints into the captured text, and an ASSERT
    // there would leave only the lambda, not the test.
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The records of a list other than extended ones and links, as sfdisk
// reports partitions.
std::vector<rvtable::SfdiskPart> data_partitions(part_list_node *list)
{
    std::vector<rvtable::SfdiskPart> out;
    // Byte offsets become 512-byte sectors and the record's order becomes the partition number, so
    // the result compares field by field with sfdisk's dump. A deleted record would still be
    // included here.
    for (part_record *p : rvtable::list_records(list))
        if (p->status != PART_STATUS_EXTENDED && p->status != PART_STATUS_EXTENDED_LINK)
            out.push_back({p->order, p->part_offset / 512, p->part_size / 512, p->mbr_type_id,
                           p->status == PART_STATUS_PRIMARY_BOOT});
    return out;
}

// The container is left out of comparisons because sorting replaces it with one whose bounds are
// computed anew and need not match sfdisk's 43008 and 40960.
std::vector<rvtable::SfdiskPart> without_extended(std::vector<rvtable::SfdiskPart> parts)
{
    std::vector<rvtable::SfdiskPart> out;
    for (const auto &p : parts)
        if (p.type != 0x05 && p.type != 0x0F)
            out.push_back(p);
    return out;
}

void expect_same(const std::vector<rvtable::SfdiskPart> &a, const std::vector<rvtable::SfdiskPart> &b)
{
    // A size mismatch returns from this helper before the loop can index past the end of b. The
    // calling test carries on, with the failure recorded.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].number, b[i].number) << i;
        EXPECT_EQ(a[i].start, b[i].start) << i;
        EXPECT_EQ(a[i].size, b[i].size) << i;
        EXPECT_EQ(a[i].type, b[i].type) << i;
        EXPECT_EQ(a[i].bootable, b[i].bootable) << i;
    }
}

TEST(PartList, ReadPrintSortAndWriteBack)
{
    TempDir dir;
    std::string img;
    if (!make_table_image(dir, img))
        GTEST_SKIP() << "sfdisk unavailable or failed";
    const auto truth = rvtable::sfdisk_dump(img);
    // Two primary partitions, the container and two logical ones. A different count would mean
    // sfdisk read the script differently, and the later comparisons would have no sound reference.
    ASSERT_EQ(truth.size(), 5u);
    ImageDisk disk(img, &part_table_i386);
    ASSERT_NE(disk.get(), nullptr);
    FreeList list{read_disk_part_table(disk.get())};
    ASSERT_NE(list.list, nullptr);
    EXPECT_EQ(disk->table_type, &part_table_i386);
    EXPECT_EQ(disk->display_unit, DISK_UNIT_CHS);

    const std::string printed = stdout_of([&] { EXPECT_EQ(print_part_list(disk.get(), list.list, 1), 0); });
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this header.
    EXPECT_EQ(printed.rfind("\n     Partition\t\t\tStart        End    Size in sectors\n", 0), 0u)
        << printed;
    EXPECT_NE(printed.find("\n> 1 * FAT32 LBA  "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n  2 P HPFS - NTFS  "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n  5 L Linux  "), std::string::npos) << printed;
    // Sizes are printed in sectors even while the start and end columns use the CHS unit.
    EXPECT_NE(printed.find("     20480\n"), std::string::npos) << printed;
    disk->display_unit = DISK_UNIT_SECTORS;
    const std::string in_sectors = stdout_of([&] { print_part_list(disk.get(), list.list, 0); });
    // The printed end is the last sector inside the partition: 2048 + 20480 - 1 = 22527.
    EXPECT_NE(in_sectors.find("       2048      22527      20480\n"), std::string::npos) << in_sectors;

    part_record *found = nullptr;
    struct Index {
        unsigned int index;
        int result;
        uint64_t start;
    } indexes[] = {{0, -1, 0}, {1, 0, 2048}, {2, 0, 22528}, {99, -2, 0}};
    for (const auto &c : indexes) {
        // Cleared on each pass so that a record found for the previous index cannot satisfy this
        // one.
        found = nullptr;
        const std::string out = stdout_of([&] { EXPECT_EQ(get_part_at_index(list.list, &found, c.index), c.result); });
        if (c.result == 0) {
            EXPECT_EQ(found->part_offset, c.start * 512) << c.index;
        }
        if (c.result == -2) {
            EXPECT_EQ(out, "Maximum index exceeded.\n");
        }
    }

    // Sorting drops the chain's links and rebuilds one extended partition
    // around the logical ones; the list can then be written.
    list.list = sort_current_plist(disk.get(), list.list);
    ASSERT_NE(list.list, nullptr);
    EXPECT_TRUE(rvtable::list_well_formed(list.list, 100));
    unsigned int extended = 0;
    for (part_record *p : rvtable::list_records(list.list)) {
        EXPECT_NE(p->status, PART_STATUS_EXTENDED_LINK);
        if (p->status == PART_STATUS_EXTENDED) {
            extended++;
            // The container takes the first number after the two primary partitions, as it had in
            // sfdisk's table.
            EXPECT_EQ(p->order, 3u);
            // The container must start at least one sector before the first logical partition, at
            // 45055 or lower, because that partition's table record has to lie inside the
            // container and ahead of the data. It must also reach at least 63488, the end of the
            // last logical one.
            EXPECT_LE(p->part_offset, 45056u * 512 - 512);
            EXPECT_GE(p->part_offset + p->part_size, (55296u + 8192) * 512);
            EXPECT_EQ(p->mbr_type_id, 0x05u);
        }
    }
    EXPECT_EQ(extended, 1u);
    // Numbers are compared too, so this also shows that the logical partitions keep 5 and 6 after
    // the links are gone.
    expect_same(data_partitions(list.list), without_extended(truth));

    // On the read-only image the write fails and nothing changes.
    const std::string before = rvtest::sha256_of(img);
    const std::string refused = stdout_of([&] { EXPECT_EQ(write_part_list(disk.get(), list.list, 0), -3); });
    EXPECT_NE(refused.find("写入失败！"), std::string::npos) << refused;
    EXPECT_EQ(rvtest::sha256_of(img), before);

    // On a copy opened read-write, with its table wiped, the table comes back.
    const std::string copy = dir.file("copy.img");
    auto bytes = rvtest::read_file(img);
    // Bytes 446 to 511 hold the four 16-byte partition entries and the two signature bytes. The
    // boot code before them and the sectors of the logical chain keep their contents.
    std::fill(bytes.begin() + 446, bytes.begin() + 512, 0);
    rvtest::write_file(copy, bytes);
    FreeDisk rw{file_test_availability(copy.c_str(), 0, &part_table_i386, DISK_MODE_READ_WRITE)};
    ASSERT_NE(rw.disk, nullptr);
    // The list was read from one disk record and is written through another, so the write must
    // depend on the disk passed in and not on where the records came from.
    const std::string written = stdout_of([&] { EXPECT_EQ(write_part_list(rw.disk, list.list, 0), 0); });
    EXPECT_NE(written.find("写入成功，重启后生效！"), std::string::npos) << written;
    expect_same(without_extended(rvtable::sfdisk_dump(copy)), without_extended(truth));
}

// The disk lists open every disk read-only: their writers refuse.
TEST(PartList, DiskListsAreReadOnly)
{
    TempDir dir;
    std::string img;
    if (!make_table_image(dir, img))
        GTEST_SKIP() << "sfdisk unavailable or failed";
    const std::string before = rvtest::sha256_of(img);
    // Both list builders take the image's path from this variable, which makes it the one disk
    // they report.
    rvtest::ScopedEnv disks("RV_DISKS", img.c_str());
    for (auto make : {make_disk_list, make_disk_list_whole}) {
        // Descriptors open before the call are noted so that the check below looks just at those
        // the builder opened. It asks the system for the real access mode, independently of the
        // flag kept in the disk record.
        const std::set<int> fds_before = rvtest::open_fds();
        disk_list_node *list = make(nullptr, 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->next, nullptr);
        for (int fd : rvtest::new_fds(fds_before))
            EXPECT_EQ(rvtest::fd_access_mode(fd), O_RDONLY) << rvtest::fd_target(fd);
        disk_record *disk = list->disk;
        EXPECT_EQ(disk->access_mode & DISK_MODE_READ_WRITE, 0);
        const std::string printed = stdout_of([&] { print_disk_list(list, 1); });
        EXPECT_EQ(printed, std::string(">") + disk->description(disk) + "\n");
        // A builder expects a null pointer as its first argument. Given an existing list it prints
        // the message and hands that list back.
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(make(list, 0), list); }), "Need a NULL pointer as input\n");
        FreeList parts{read_disk_part_table(disk)};
        ASSERT_NE(parts.list, nullptr);
        parts.list = sort_current_plist(disk, parts.list);
        EXPECT_NE(stdout_of([&] { EXPECT_EQ(write_part_list(disk, parts.list, 0), -3); }).find("写入失败！"),
                  std::string::npos);
        // The disk record and the list's nodes are released by separate calls. The pointer in disk
        // was taken from the node earlier, so the node is not needed for this one.
        disk_record_free(disk);
        free_disk_list_nodes(list);
    }
    EXPECT_EQ(rvtest::sha256_of(img), before);
}

// Takes start and length in sectors and stores them in bytes. Fields not set here keep what
// new_part_record gave them, and the record passes to the list it is inserted in.
part_record *record(uint64_t start, uint64_t sectors, uint32_t status, uint32_t type)
{
    part_record *p = new_part_record(&part_table_i386);
    p->part_offset = start * 512;
    p->part_size = sectors * 512;
    p->status = status;
    p->mbr_type_id = type;
    return p;
}

part_list_node *make_list(const std::vector<part_record *> &records)
{
    part_list_node *list = nullptr;
    // The insertion may put a record in front of the current head, so the head is taken from each
    // call's result. An empty vector gives a null list.
    for (part_record *p : records)
        list = insert_part_sorted(list, p, 1, nullptr);
    return list;
}

disk_record *fake_i386_disk(uint64_t sectors)
{
    disk_record *disk = rvtest::make_fake_disk(std::vector<uint8_t>(sectors * 512, 0));
    disk->table_type = &part_table_i386;
    // The division drops a partial cylinder: 200000 sectors give 12 cylinders of 16065, and 1000
    // sectors give 0.
    disk->geometry.cylinders = static_cast<uint32_t>(sectors / (255 * 63));
    return disk;
}

TEST(PartList, ExtendedPartitionAroundTheLogicalOnes)
{
    const uint32_t P = PART_STATUS_PRIMARY, L = PART_STATUS_LOGICAL, E = PART_STATUS_EXTENDED,
                   D = PART_STATUS_DELETED;
    FreeDisk disk{fake_i386_disk(200000)};
    // With 63 sectors per track and 255 heads, a cylinder is 16065 sectors. In the first case the
    // first logical partition starts at 12 * 16065 + 63 = 192843, so the smallest container starts
    // at 192780. It ends with the last logical one, at 14 * 16065 + 63 + 5000 = 229973.
    const uint64_t track = 63, cylinder = 255 * 63;
    struct Case {
        const char *what;
        std::vector<part_record *> records;
        int largest;
        uint64_t start, end; // sectors of the new extended record; 0,0: none
    } cases[] = {
        {"min: from the cylinder of the first logical",
         {record(track, 10 * cylinder - track, P, 0x0C), record(12 * cylinder + track, 5000, L, 0x83),
          record(14 * cylinder + track, 5000, L, 0x07), record(40 * cylinder, cylinder, P, 0x83)},
         0, 12 * cylinder, 14 * cylinder + track + 5000},
        {"max: from the preceding end to the next start",
         {record(track, 10 * cylinder - track, P, 0x0C), record(12 * cylinder + track, 5000, L, 0x83),
          record(40 * cylinder, cylinder, P, 0x83)},
         1, 10 * cylinder, 40 * cylinder},
        {"max without neighbours: first track to the disk's end",
         {record(2 * cylinder + track, 5000, L, 0x83)}, 1, track, 200000},
        {"old extended records are replaced",
         {record(track, 10 * cylinder - track, P, 0x0C), record(11 * cylinder, 20 * cylinder, E, 0x05),
          record(12 * cylinder + track, 5000, L, 0x83)},
         0, 12 * cylinder, 12 * cylinder + track + 5000},
        {"no logical partition: no extended one",
         {record(track, 1000, P, 0x0C), record(5 * cylinder, 2 * cylinder, E, 0x05)}, 0, 0, 0},
        {"a logical starting on its cylinder keeps its first sector",
         {record(track, 10 * cylinder - track, P, 0x0C), record(12 * cylinder, 5000, L, 0x83)},
         0, 12 * cylinder - 1, 12 * cylinder + 5000},
        {"deleted records are ignored as neighbours",
         {record(track, 1000, D, 0x0C), record(12 * cylinder + track, 5000, L, 0x83)}, 1, track, 200000},
    };
    for (const auto &c : cases) {
        // The argument largest chooses between the smallest container that holds the logical
        // partitions and the largest that fits between the neighbours. In the second case that
        // means 160650 to 642600. A logical partition starting exactly at 192780 moves the
        // smallest container's start back to 192779, leaving one sector for its table record.
        FreeList list{add_ext_part_i386(disk.disk, make_list(c.records), c.largest, 0)};
        std::vector<part_record *> ext;
        for (part_record *p : rvtable::list_records(list.list))
            if (p->status == PART_STATUS_EXTENDED)
                ext.push_back(p);
        EXPECT_TRUE(rvtable::list_well_formed(list.list, 100)) << c.what;
        // An end of 0 marks the case where the old container must vanish and no new one may
        // appear.
        if (c.end == 0) {
            EXPECT_TRUE(ext.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(ext.size(), 1u) << c.what;
        EXPECT_EQ(ext[0]->part_offset, c.start * 512) << c.what;
        EXPECT_EQ(ext[0]->part_offset + ext[0]->part_size, c.end * 512) << c.what;
        EXPECT_EQ(ext[0]->mbr_type_id, 0x05u) << c.what;
    }

    // Past cylinder 1023 the container takes the LBA type.
    FreeDisk big{fake_i386_disk(1000)};
    big.disk->geometry.cylinders = 1100;
    // Only the recorded geometry and sizes are raised; the data behind the disk stays at 1000
    // sectors. The partition at cylinder 1050 therefore exists only as numbers in its record.
    big.disk->shown_size = big.disk->real_size = 1100ull * cylinder * 512;
    FreeList far{add_ext_part_i386(big.disk, make_list({record(1050 * cylinder + track, 5000, L, 0x83)}), 0, 0)};
    ASSERT_NE(far.list, nullptr);
    // The container starts before its logical partition, so it must have become the head of the
    // list.
    EXPECT_EQ(far.list->part->status, PART_STATUS_EXTENDED);
    EXPECT_EQ(far.list->part->mbr_type_id, 0x0Fu);

    // One deleted record is the head and another lies between two kept ones, so both a change of
    // head and relinking in the middle are covered. The new head must have no predecessor.
    FreeList dropped{drop_deleted_parts(make_list({record(100, 10, D, 0x07), record(200, 10, P, 0x07),
                                                   record(300, 10, D, 0x07), record(400, 10, P, 0x83)}))};
    ASSERT_EQ(rvtable::list_records(dropped.list).size(), 2u);
    EXPECT_EQ(dropped.list->prev, nullptr);
    EXPECT_EQ(dropped.list->part->part_offset, 200u * 512);
    EXPECT_TRUE(rvtable::list_well_formed(dropped.list, 10));
}

TEST(PartList, AlignmentBeforeWriting)
{
    const uint32_t P = PART_STATUS_PRIMARY;
    const uint64_t cylinder = 255 * 63;
    struct Case {
        const char *what;
        std::vector<part_record *> records;
        int alignment;
        // In the cylinder case the first partition ends at 63 + 1000 = 1063 and is extended to
        // 16065, and the second goes from 33193 to 48195. In the sector case 8191 + 1000 = 9191
        // stays as it is. The MiB and cylinder cases both report alignment 2, so the ends are what
        // tells them apart.
        std::vector<uint64_t> ends; // sectors
    } cases[] = {
        {"all MiB-aligned: ends rounded to MiB", {record(2048, 2048, P, 0x83), record(8192, 4096, P, 0x83)}, 2,
         {4096, 12288}},
        {"some aligned: sectors", {record(2048, 2048, P, 0x83), record(8191, 1000, P, 0x83)}, 0, {4096, 9191}},
        {"none aligned: cylinders", {record(63, 1000, P, 0x83), record(2 * cylinder + 63, 1000, P, 0x83)}, 2,
         {cylinder, 3 * cylinder}},
    };
    for (const auto &c : cases) {
        FreeDisk disk{fake_i386_disk(200000)};
        FreeList list{make_list(c.records)};
        // Starts at a value no case expects, so a call that leaves it unset is noticed.
        int alignment = -1;
        // The capture here just keeps the printed text out of the test's output; the result must
        // be positive for a list with partitions.
        stdout_of([&] { EXPECT_GT(prepare_part_list(disk.disk, list.list, &alignment), 0) << c.what; });
        EXPECT_EQ(alignment, c.alignment) << c.what;
        const auto records = rvtable::list_records(list.list);
        ASSERT_EQ(records.size(), c.ends.size()) << c.what;
        for (size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ((records[i]->part_offset + records[i]->part_size) / 512, c.ends[i]) << c.what << " " << i;
            EXPECT_NE(records[i]->status, PART_STATUS_DELETED) << c.what;
        }
    }
    FreeDisk disk{fake_i386_disk(1000)};
    int alignment = -1;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(prepare_part_list(disk.disk, nullptr, &alignment), -1); }),
              "NO partitions found.\n");
}

TEST(PartList, StatusTypesAndBootFlag)
{
    FreeDisk disk{fake_i386_disk(200000)};
    part_record *a = record(63, 1000, PART_STATUS_PRIMARY_BOOT, 0x0C);
    part_record *b = record(5000, 1000, PART_STATUS_PRIMARY_BOOT, 0x07);
    FreeList list{make_list({a, b})};
    // The record passed in keeps its flag and the other bootable one becomes plain primary.
    make_bootable_unique(list.list, b);
    EXPECT_EQ(a->status, PART_STATUS_PRIMARY);
    EXPECT_EQ(b->status, PART_STATUS_PRIMARY_BOOT);

    // The steps build on each other and all act on a: from primary, 0 moves to bootable, 1 moves
    // back to primary, and another 1 moves on to deleted. Direction 2 is refused and leaves the
    // status alone.
    struct Step {
        int direction;
        int result;
        uint32_t status;
    } steps[] = {{0, 0, PART_STATUS_PRIMARY_BOOT}, {1, 0, PART_STATUS_PRIMARY}, {1, 0, PART_STATUS_DELETED},
                 {2, -1, PART_STATUS_DELETED}};
    for (const auto &s : steps) {
        const std::string out = stdout_of([&] { EXPECT_EQ(change_part_status(disk.disk, a, s.direction), s.result); });
        EXPECT_EQ(a->status, s.status) << s.direction;
        if (s.result != 0) {
            EXPECT_EQ(out, "Unknown option.\n");
        }
    }
    // A record of another table type is not the disk's to change.
    part_record gpt = *a;
    gpt.table_type = &part_table_gpt;
    EXPECT_EQ(change_part_status(disk.disk, &gpt, 0), -1);

    // The disk type's structure test: one bootable partition at most.
    EXPECT_EQ(test_part_list(disk.disk, list.list), 0);
    a->status = PART_STATUS_PRIMARY_BOOT;
    EXPECT_EQ(test_part_list(disk.disk, list.list), 1);
    a->status = PART_STATUS_PRIMARY;

    std::vector<part_type_choice> choices(PART_TYPE_CHOICES);
    const int count = get_available_types(b, choices.data());
    // The list ends with an entry whose name is null, at position count, so count has to stay
    // below PART_TYPE_CHOICES. Extended types are not offered, because the container is made by
    // the code that rebuilds it.
    ASSERT_GT(count, 20);
    for (int i = 0; i < count; i++) {
        EXPECT_NE(choices[static_cast<size_t>(i)].name, nullptr);
        EXPECT_FALSE(is_extended_id(choices[static_cast<size_t>(i)].id)) << choices[static_cast<size_t>(i)].id;
    }
    EXPECT_EQ(choices[static_cast<size_t>(count)].name, nullptr);
    EXPECT_EQ(b->mbr_type_id, 0x07u) << "the record itself is left as it was";
    EXPECT_EQ(set_part_type(b, 3, choices.data()), 0);
    EXPECT_EQ(b->mbr_type_id, choices[3].id);
    // Accepted indexes run from 1 to count - 1. Index 0 is refused although its entry has a name,
    // and count is the terminating entry.
    for (unsigned int bad : {0u, static_cast<unsigned int>(count), static_cast<unsigned int>(PART_TYPE_CHOICES)})
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(set_part_type(b, bad, choices.data()), -1); }),
                  "From set_part_type:Invalid partition, part_name or zero type_index.\n")
            << bad;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(get_available_types(nullptr, choices.data()), -1); }),
              "From get_available_types:Invalid partiton or part name struct\n");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(test_part_list(disk.disk, nullptr), -1); }),
              "From test_part_list: Invalid input pointers disk_car or list-part\n");
    // The call returns null without taking over the list, so its result must not be stored in
    // list.list, which would lose the records.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(sort_current_plist(nullptr, list.list), nullptr); }),
              "From sort_current_plist: Invalid input pointers disk_car or list-part\n");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(write_part_list(disk.disk, nullptr, 0), -1); }),
              "From write_part_list: Invalid input pointers disk_car or list_part\n");
}

TEST(PartList, VolumeSerials)
{
    std::vector<uint8_t> bytes(64 * 512, 0);
    // Read as a little-endian number, these bytes give 0x12345678; any other byte order would show
    // up in the result.
    const uint8_t serial[4] = {0x78, 0x56, 0x34, 0x12};
    struct Case {
        const char *description;
        size_t at;
        uint32_t expected;
    } cases[] = {
        {"NTFS", 72, 0x12345678}, {"FAT32", 67, 0x12345678}, {"FAT16", 39, 0x12345678},
        {"exFAT", 100, 0x12345678}, {"FAT12", 39, 0}, {"", 72, 0},
    };
    for (const auto &c : cases) {
        std::fill(bytes.begin(), bytes.end(), 0);
        // The volume starts at sector 1, so the serial is found only if part_offset is added to
        // the position within the volume.
        memcpy(&bytes[512 + c.at], serial, 4);
        FreeDisk disk{rvtest::make_fake_disk(bytes)};
        part_record p;
        memset(&p, 0, sizeof p);
        p.part_offset = 512;
        snprintf(p.description_text, sizeof p.description_text, "%s", c.description);
        EXPECT_EQ(compare_part_serial(disk.disk, &p), c.expected) << c.description;
    }
    // exFAT's serial is taken up to a zero byte.
    bytes.assign(bytes.size(), 0);
    const uint8_t short_serial[4] = {0x11, 0x00, 0x33, 0x44};
    // The cleared record below has part_offset 0, so its serial lies at byte 100 of the disk
    // itself. Reading stops at the second byte, leaving 0x11 from 11 00 33 44.
    memcpy(&bytes[100], short_serial, 4);
    FreeDisk disk{rvtest::make_fake_disk(bytes)};
    part_record p;
    memset(&p, 0, sizeof p);
    strcpy(p.description_text, "exFAT");
    EXPECT_EQ(compare_part_serial(disk.disk, &p), 0x11u);
    // This offset is the first byte past the end of the 64-sector disk, so the read fails and the
    // serial comes back as 0.
    p.part_offset = bytes.size();
    EXPECT_EQ(compare_part_serial(disk.disk, &p), 0u) << "unreadable sector";
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(compare_part_serial(disk.disk, nullptr), 0u); }),
              "From compare_part_serial: invalid pointer.\n");
}

TEST(PartList, UseBackupOpensTheMenuOfEachKind)
{
    FreeDisk disk{fake_i386_disk(4096)};
    part_record *fat = record(63, 1000, PART_STATUS_PRIMARY, 0x0C);
    part_record *ntfs = record(2000, 1000, PART_STATUS_PRIMARY, 0x07);
    part_record *other = record(3100, 500, PART_STATUS_PRIMARY, 0x83);
    part_record *plain = record(3700, 300, PART_STATUS_PRIMARY, 0x83);
    fat->upart_type = UP_FAT32;
    ntfs->upart_type = UP_NTFS;
    // The record called plain gets no offset here, so it can be told apart from other, which has
    // the same type and status.
    for (part_record *p : {fat, ntfs, other})
        p->second_superblock_offset = 3072;
    FreeList list{make_list({fat, ntfs, other, plain})};
    rvtable::LogCapture log;
    EXPECT_EQ(use_backup(disk.disk, list.list, 2, 0, 0, nullptr), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("use_backup\n"), std::string::npos);
    EXPECT_NE(text.find("\nfat32_boot_sector\n"), std::string::npos);
    EXPECT_NE(text.find("\nntfs_boot_sector\n"), std::string::npos);
    EXPECT_NE(text.find("Need to fix\n"), std::string::npos);
    // The first and last occurrence being at the same place means the message was logged exactly
    // once: other produced it and plain did not.
    EXPECT_EQ(text.find("Need to fix\n"), text.rfind("Need to fix\n")) << "once, for the Linux one";
    // The disk was all zeros at the start, so equality with zeros shows that the call wrote
    // nothing to it.
    EXPECT_EQ(rvtest::fake_of(disk.disk)->data, std::vector<uint8_t>(4096 * 512, 0));
}

} // namespace
