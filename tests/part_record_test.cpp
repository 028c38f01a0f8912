/*
 * Exercises the partition record list: creation and reset of records, sorted insertion with
 * merging, overlap detection, and guessing the disk geometry from partition bounds. Records come
 * from a small factory and go into the list through insert_part_sorted, whose return value must
 * replace the head each time. A second helper walks the links and returns the records in list
 * order for checking. An inserted record is released with the list, while one reported as merged
 * stays with the test, which frees it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "disklayer/image/part_record.h"

namespace {

// The defaults give a primary record, so a test spells out only the fields it is about. The result
// must end up in a list or be passed to free().
part_record *make(uint64_t offset, uint64_t size, uint32_t mbr_type = 0x83, uint32_t upart = 0,
                  uint32_t status = PART_STATUS_PRIMARY)
{
    part_record *p = new_part_record(nullptr);
    p->part_offset = offset;
    p->part_size = size;
    p->mbr_type_id = mbr_type;
    p->upart_type = upart;
    p->status = status;
    return p;
}

// Checks every back link on the way, so each call also verifies the list structure. The vector
// only borrows the records: it must not be used after the list is freed. An empty list gives an
// empty vector.
std::vector<part_record *> items(part_list_node *list)
{
    std::vector<part_record *> out;
    const part_list_node *prev = nullptr;
    for (part_list_node *n = list; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        out.push_back(n->part);
    }
    return out;
}

TEST(PartRecord, NewRecordIsReset)
{
    part_record *p = new_part_record(nullptr);
    EXPECT_EQ(p->order, 255u);
    EXPECT_EQ(p->status, 0u);
    p->part_offset = 77;
    p->upart_type = UP_FAT32;
    reset_part_record(p, nullptr);
    EXPECT_EQ(p->part_offset, 77u); // the offset survives a reset
    EXPECT_EQ(p->upart_type, 0u);
    part_record copy;
    copy_part_record(&copy, p);
    EXPECT_EQ(copy.part_offset, 77u);
    free(p);
}

TEST(PartRecord, SortedInsertion)
{
    part_list_node *list = nullptr;
    // Starts at a value the insertion never reports here, so the check for 0 proves that merged
    // was really written.
    int merged = -1;
    for (uint64_t off : {300, 100, 200}) {
        list = insert_part_sorted(list, make(off, 10), 0, &merged);
        EXPECT_EQ(merged, 0);
    }
    std::vector<part_record *> v = items(list);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->part_offset, 100u);
    EXPECT_EQ(v[1]->part_offset, 200u);
    EXPECT_EQ(v[2]->part_offset, 300u);
    // Same offset: the smaller size first.
    list = insert_part_sorted(list, make(200, 5), 0, &merged);
    v = items(list);
    EXPECT_EQ(v[1]->part_size, 5u);
    EXPECT_EQ(v[2]->part_size, 10u);
    free_part_list(list);
}

TEST(PartRecord, MergeRules)
{
    int merged = 0;
    // Same place and MBR type, unknown content: absorbed, status taken only when 0.
    part_list_node *list = insert_part_sorted(nullptr, make(100, 10, 7, UP_NTFS, 0), 0, &merged);
    part_record *dup = make(100, 10, 7, UP_UNK, PART_STATUS_LOGICAL);
    list = insert_part_sorted(list, dup, 0, &merged);
    EXPECT_EQ(merged, 1);
    // An absorbed record is not linked into the list, so freeing the list would not release it.
    free(dup);
    ASSERT_EQ(items(list).size(), 1u);
    EXPECT_EQ(list->part->status, static_cast<uint32_t>(PART_STATUS_LOGICAL));
    dup = make(100, 10, 7, UP_NTFS, PART_STATUS_PRIMARY);
    list = insert_part_sorted(list, dup, 0, &merged);
    EXPECT_EQ(merged, 1);
    free(dup);
    // The status was already non-zero, so the second duplicate's PRIMARY does not replace it.
    EXPECT_EQ(list->part->status, static_cast<uint32_t>(PART_STATUS_LOGICAL));

    // Different MBR type: both stay, the newer first.
    part_record *other = make(100, 10, 0x0C, UP_NTFS);
    list = insert_part_sorted(list, other, 0, &merged);
    EXPECT_EQ(merged, 0);
    std::vector<part_record *> v = items(list);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], other);

    // Different content type: kept too.
    list = insert_part_sorted(list, make(100, 10, 7, UP_FAT32), 0, &merged);
    EXPECT_EQ(merged, 0);
    EXPECT_EQ(items(list).size(), 3u);
    free_part_list(list);
}

// With the third argument set to 1, duplicates are kept instead of merged. Ties on offset and size
// are ordered by second_superblock_offset, so e (512) lands before d (4096) though it was inserted
// later, while a, b and c keep their insertion order.
TEST(PartRecord, ForcedInsertionKeepsEqualRecordsInOrder)
{
    int merged = 0;
    part_record *a = make(100, 10);
    part_record *b = make(100, 10);
    part_record *c = make(100, 10);
    c->second_superblock_offset = 0; // equal in every key
    part_record *d = make(100, 10);
    d->second_superblock_offset = 4096;
    part_record *e = make(100, 10);
    e->second_superblock_offset = 512;
    part_list_node *list = nullptr;
    for (part_record *p : {a, b, c, d, e}) {
        list = insert_part_sorted(list, p, 1, &merged);
        EXPECT_EQ(merged, 0);
    }
    std::vector<part_record *> v = items(list);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], a);
    EXPECT_EQ(v[1], b);
    EXPECT_EQ(v[2], c);
    EXPECT_EQ(v[3], e);
    EXPECT_EQ(v[4], d);

    part_list_node *used = list_used_partitions(list);
    EXPECT_EQ(items(used).size(), 5u);
    // This second list has its own nodes but shares the records, so only the nodes go here; the
    // records are released with the main list below.
    free_part_list_nodes(used);
    free_part_list(list);
}

TEST(PartRecord, OverlapTest)
{
    struct Case {
        uint64_t b_offset;
        uint32_t b_status;
        int overlap;
    } cases[] = {
        {1048575, PART_STATUS_PRIMARY, 1},        // starts on a's last byte
        {1048576, PART_STATUS_LOGICAL, 1},        // logical right behind a primary
        {1048576 + 512, PART_STATUS_LOGICAL, 0},  // room for its boot record
        {1048576, PART_STATUS_PRIMARY, 0},        // primaries may touch
    };
    for (const Case &c : cases) {
        // The first partition covers bytes 0 to 1048575, so 1048576 is the first byte behind it.
        // Null is accepted for merged when the outcome is not needed.
        part_list_node *list = insert_part_sorted(nullptr, make(0, 1048576), 1, nullptr);
        list = insert_part_sorted(list, make(c.b_offset, 4096, 0x83, 0, c.b_status), 1, nullptr);
        EXPECT_EQ(test_part_list_overlap(list), c.overlap) << c.b_offset;
        free_part_list(list);
    }
}

TEST(PartRecord, GeometryGuessFromPartitions)
{
    disk_record disk = {};
    disk.sector_size = 512;
    disk.geometry = {1000, 16, 63, 512};
    part_list_node *list = nullptr;
    // Two partitions starting on head 1 and ending on head 254 of a 255-head disk.
    const uint64_t cyl = 255ULL * 63;
    for (uint64_t start_cyl : {0ULL, 10ULL}) {
        uint64_t first = (start_cyl * cyl + 63) * 512;
        // For start cylinder 0 this is 5 * 16065 + 16002 + 62 = 96389, the last sector of cylinder
        // 5, since cylinder 6 starts at 96390.
        uint64_t last_sector = (start_cyl + 5) * cyl + 254 * 63 + 62;
        list = insert_part_sorted(list, make(first, (last_sector + 1) * 512 - first), 0, nullptr);
    }
    EXPECT_EQ(get_geometry_from_list_part(&disk, list, 0), 255u);
    EXPECT_EQ(disk.geometry.heads_per_cylinder, 16u); // the disk itself is unchanged
    disk.geometry.heads_per_cylinder = 255;
    EXPECT_EQ(get_geometry_from_list_part_aux(&disk, list, 0), 4u);
    free_part_list(list);

    // Nothing scores: the last candidate wins the tie with zero.
    part_list_node *odd = insert_part_sorted(nullptr, make(7 * 512, 4096), 0, nullptr);
    // Back to 16, so that the 255 expected next cannot simply be the disk's own head count.
    disk.geometry.heads_per_cylinder = 16;
    EXPECT_EQ(get_geometry_from_list_part(&disk, odd, 0), 255u);
    free_part_list(odd);
}

} // namespace
