// FAT cluster chains as extents, directory entry groups as found files and
// folders, and deleted entries over one another, on volumes built byte by
// byte.
#include <ctime>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/TaskProgress.h"
#include "disklayer/image/le.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "tests/support/claims_model_support.h"
#include "tests/support/fat_image_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Extents = std::vector<std::pair<int64_t, int64_t>>;
using fatimg::long_entries;
using fatimg::short_entry;

// Turns a block list into offset and size pairs in list order, so a comparison checks order and
// merging as well as the total. The cast to a reference throws on a block of another kind, which
// fails the test instead of comparing wrong fields.
Extents extents_of(const RVDataBlockList &blocks)
{
    Extents out;
    for (const auto &b : blocks) {
        const auto &e = dynamic_cast<const RVCommonDataBlock &>(*b);
        out.emplace_back(e.mOffset, e.mSize);
    }
    return out;
}

using fatimg::concat;
using fatimg::dir_head;

// The group of the entries in bytes (long entries, then a short entry).
RVDirEntryGroupPtr group_of(const Bytes &bytes)
{
    // A directory entry is 32 bytes, so the byte count must be a multiple of 32; the division
    // would drop a partial entry at the end.
    return RVDirEntry::InitEntriesGroup(bytes.data(), static_cast<int>(bytes.size() / 32));
}

// Walks chains that end properly, loop, run out of the volume or hit a special mark. Each walk
// must end by itself and keep the clusters reached before the trouble, without repeating any.
TEST(FatChain, ChainsAsExtents)
{
    // With 200 clusters, both the link to 5000 and the first cluster 999 used below lie outside
    // the volume.
    fatimg::VolumeBuilder b(true, 200);
    b.chain({10, 11, 12});
    b.chain({20, 21, 22});
    b.set_fat(22, 20); // back into the chain
    b.chain({30, 34});
    b.set_fat(34, 5000); // past the last cluster
    // The mark stands in cluster 40's own entry, so it says only that no next cluster follows;
    // cluster 40 itself is still expected as an extent.
    b.set_fat(40, 0x0FFFFFF7);
    b.chain({50, 51});
    // The chain reaches 51 and then finds a zero there. Cluster 51 is still part of the result,
    // because the link from 50 named it.
    b.set_fat(51, 0);
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    const int64_t cb = b.cluster_bytes();
    auto at = [&b](uint32_t c) { return static_cast<int64_t>(b.offset_of(c)); };
    struct Case {
        const char *what;
        uint32_t first;
        Extents extents;
    } cases[] = {
        {"three clusters", 10, {{at(10), cb}, {at(11), cb}, {at(12), cb}}},
        {"a chain that loops", 20, {{at(20), cb}, {at(21), cb}, {at(22), cb}}},
        {"a chain that leaves the volume", 30, {{at(30), cb}, {at(34), cb}}},
        {"bad-cluster mark", 40, {{at(40), cb}}},
        {"free entry ends the chain", 50, {{at(50), cb}, {at(51), cb}}},
        {"a deleted file's free first entry", 60, {{at(60), cb}}},
        {"cluster 0", 0, {}},
        {"cluster 1", 1, {}},
        {"first cluster outside the volume", 999, {}},
    };
    // Here each cluster gives its own extent, even when they adjoin: 10, 11 and 12 give three
    // extents of one cluster, not one of three. Joining neighbours is expected only of
    // GenerateFileDescriptor, tested further down.
    for (const Case &c : cases) {
        RVDataBlockList blocks;
        FATUtils::GenerateBlockList(c.first, *v.partition, &blocks);
        EXPECT_EQ(extents_of(blocks), c.extents) << c.what;
    }
    // A null output list must be accepted; the check is simply that the call returns.
    FATUtils::GenerateBlockList(10, *v.partition, nullptr);

    // With the table flagged unusable its links may not be followed, so the chain 10, 11, 12
    // shrinks to the first cluster, which the directory entry alone gives.
    v.partition->fatUsable = 0;
    RVDataBlockList blocks;
    FATUtils::GenerateBlockList(10, *v.partition, &blocks);
    EXPECT_EQ(extents_of(blocks), (Extents{{at(10), cb}}));
}

// The data area starts where cluster 2 lies, so the start is the head's offset within the
// partition less (ID - 2) clusters. Zero stands for no answer.
TEST(FatChain, DataStartFromADirectoryHead)
{
    const uint64_t partition = 1 << 20;
    // Builds a directory whose ID is its cluster number and whose extent, if wanted, begins
    // 1048576 bytes into the partition. Without an extent there is no position to count back from.
    auto head = [](int64_t id, bool extent) {
        boost::shared_ptr<RVFileDescriptor> d(new RVFileDescriptor());
        d->ID = id;
        d->IsDirectory = true;
        if (extent)
            d->AddDataBlock((1 << 20) + 1048576, 4096, nullptr);
        return d;
    };
    // Cluster 2 has no clusters before it, so the cluster size drops out and all three sizes give
    // the same start.
    for (int cluster : {512, 4096, 65536})
        EXPECT_EQ(FATUtils::CalcDataStart(partition, head(2, true), cluster), 1048576u) << cluster;
    // Cluster 66 lies 64 clusters behind the start: 1048576 - 64 * 4096 = 786432.
    EXPECT_EQ(FATUtils::CalcDataStart(partition, head(66, true), 4096), 1048576u - 64 * 4096);
    // From here on each call lacks one requirement: a cluster size of at least a sector, an ID
    // that is a real cluster number, an extent, and a descriptor at all.
    EXPECT_EQ(FATUtils::CalcDataStart(partition, head(2, true), 256), 0u);
    EXPECT_EQ(FATUtils::CalcDataStart(partition, head(0, true), 4096), 0u);
    EXPECT_EQ(FATUtils::CalcDataStart(partition, head(2, false), 4096), 0u);
    EXPECT_EQ(FATUtils::CalcDataStart(partition, boost::shared_ptr<RVFileDescriptor>(), 4096), 0u);
}

// A plain copy of the descriptor fields under test, so that expected results can stand in a table.
// When made is false no descriptor was returned and the other fields are only filler.
struct Descriptor {
    bool made;
    std::string name;
    bool directory, deleted;
    int corrupted;
    int64_t size;
    Extents extents;
};

Descriptor describe(const boost::shared_ptr<RVFileDescriptor> &d)
{
    // A null descriptor is a valid outcome, meaning the entries give no item, so it becomes a
    // value to compare and is not dereferenced.
    if (!d)
        return Descriptor{false, "", false, false, 0, 0, {}};
    return Descriptor{true, d->Name, d->IsDirectory, d->IsDeleted, d->Corrupted, d->Size, extents_of(d->DataBlocks)};
}

// Compares field by field, so a failure names the field that differs as well as the case.
void expect_same(const Descriptor &got, const Descriptor &want, const char *what)
{
    EXPECT_EQ(got.made, want.made) << what;
    // If either side has no descriptor the remaining fields mean nothing, and comparing them would
    // only add noise to the mismatch reported above.
    if (!got.made || !want.made)
        return;
    EXPECT_EQ(got.name, want.name) << what;
    EXPECT_EQ(got.directory, want.directory) << what;
    EXPECT_EQ(got.deleted, want.deleted) << what;
    EXPECT_EQ(got.corrupted, want.corrupted) << what;
    EXPECT_EQ(got.size, want.size) << what;
    EXPECT_EQ(got.extents, want.extents) << what;
}

// Runs single entry groups through GenerateFileDescriptor and checks name, flags and extents
// together. The chains laid here are what the cases below point into, so changing one changes the
// expected extents.
TEST(FatChain, GroupsAsFilesAndFolders)
{
    // 4096-byte clusters; 100 to 102 free, 103 in use; 200 is followed by a
    // used cluster.
    fatimg::VolumeBuilder b(true, 400, 8);
    b.chain({10, 11, 12});
    // A file of 9000 bytes needs three 4096-byte clusters. Since these do not adjoin, they stay
    // three extents, the last holding 9000 - 8192 = 808 bytes.
    b.chain({40, 45, 47});
    // Cluster 201 is in use, so the deleted file that starts at 200 gets that one cluster only,
    // although its 10000 bytes would need three.
    b.chain({201});
    // Two clusters for a file that needs three: the missing one is taken right behind the last, at
    // 71, and joins cluster 70 as one extent of two clusters.
    b.chain({60, 70});
    b.chain({61});
    b.chain({80});
    b.chain({90});
    b.put(80, Bytes(64, 'x'));           // file data where a folder should be
    b.put(90, dir_head(90, 0));          // a real folder
    b.chain({103});
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    const int64_t cb = b.cluster_bytes();
    auto at = [&b](uint32_t c) { return static_cast<int64_t>(b.offset_of(c)); };
    using fatimg::deleted;
    const std::u16string svi = u"System Volume Information";
    std::u16string smiley = u"abcdefghijkl";
    // A long entry holds 13 UTF-16 units. The twelve letters put the first surrogate in the last
    // place of one entry and the second at the head of the next, so converting entry by entry
    // would break the character.
    smiley += u"\U0001F600"; // its two halves fall into two entries
    smiley += u"end.txt";
    struct Case {
        const char *what;
        Bytes entries;
        Descriptor want;
    } cases[] = {
        {"three contiguous clusters cut to size", short_entry("README  TXT", 0x20, 10, 9000),
         {true, "readme.txt", false, false, 0, 9000, {{at(10), 9000}}}},
        {"scattered chain cut to size", short_entry("SCATTER BIN", 0x20, 40, 9000),
         {true, "scatter.bin", false, false, 0, 9000, {{at(40), cb}, {at(45), cb}, {at(47), 9000 - 2 * cb}}}},
        {"deleted file through two free clusters", deleted(short_entry("XDELETEDDAT", 0x20, 100, 10000)),
         {true, "deleted.dat", false, true, 0, 10000, {{at(100), 10000}}}},
        {"deleted file before a used cluster", deleted(short_entry("XDELETEDDAT", 0x20, 200, 10000)),
         {true, "deleted.dat", false, true, 0, 10000, {{at(200), cb}}}},
        {"short chain goes on behind its last cluster", short_entry("CUT     BIN", 0x20, 60, 3 * 4096),
         {true, "cut.bin", false, false, 0, 3 * 4096, {{at(60), cb}, {at(70), 2 * cb}}}},
        {"zero-length file", short_entry("EMPTY   TXT", 0x20, 0, 0), {false, "", false, false, 0, 0, {}}},
        {"blank 8.3 name", short_entry("           ", 0x20, 0, 0), {true, "", false, false, 0, 0, {}}},
        {"long-name System Volume Information",
         concat({long_entries(svi, "SYSTEM~1   "), short_entry("SYSTEM~1   ", 0x16, 90, 0)}),
         {false, "", false, false, 0, 0, {}}},
        {"8.3 System Volume Information", short_entry("SYSTEM~1   ", 0x16, 90, 0),
         {true, "system~1", true, false, 0, 0, {{at(90), cb}}}},
        {"folder over file data", short_entry("PHOTOS     ", 0x10, 80, 0),
         {true, "photos", true, false, 1, 0, {}}},
        {"long name across a surrogate pair",
         concat({long_entries(smiley, "ABCDEF~1TXT"), short_entry("ABCDEF~1TXT", 0x20, 61, 10)}),
         {true, "abcdefghijkl\xF0\x9F\x98\x80" "end.txt", false, false, 0, 10, {{at(61), 10}}}},
        {"Chinese long name, deleted",
         concat({deleted(long_entries(u"照片.jpg", "XD5D5~1 JPG")), deleted(short_entry("XD5D5~1 JPG", 0x20, 101, 10))}),
         {true, "照片.jpg", false, true, 0, 10, {{at(101), 10}}}},
        {"live long name, deleted short entry",
         concat({long_entries(u"照片.jpg", "XD5D5~1 JPG"), deleted(short_entry("XD5D5~1 JPG", 0x20, 101, 10))}),
         {true, "照片.jpg", false, false, 0, 10, {{at(101), 10}}}},
        {"dot entry", short_entry(".          ", 0x10, 90, 0), {false, "", false, false, 0, 0, {}}},
        {"dot-dot entry", short_entry("..         ", 0x10, 0, 0), {false, "", false, false, 0, 0, {}}},
        {"long entries only", long_entries(u"orphan name", "ORPHAN     "), {false, "", false, false, 0, 0, {}}},
        {"short entry in the middle",
         concat({short_entry("A       TXT", 0x20, 10, 1), long_entries(u"a", "A       TXT"), short_entry("A       TXT", 0x20, 10, 1)}),
         {false, "", false, false, 0, 0, {}}},
    };
    for (const Case &c : cases) {
        RVDirEntryGroupPtr group = group_of(c.entries);
        if (!group) { // groups InitEntriesGroup refuses are made by hand
            // This way GenerateFileDescriptor meets malformed groups too and has to turn them down
            // itself, instead of relying on its callers to have filtered them.
            group.reset(new RVDirEntryGroup());
            for (size_t i = 0; i < c.entries.size(); i += 32)
                group->push_back(RVDirEntry::Create(c.entries.data() + i));
        }
        // The 33 is the parent ID; the table leaves it out, and the timed entry below checks it.
        expect_same(describe(FATUtils::GenerateFileDescriptor(group, *v.partition, 33)), c.want, c.what);
    }

    // Bytes 22 and 24 of a short entry hold the write time and write date. FAT keeps seconds in
    // steps of two, so the test uses an even number.
    Bytes timed = short_entry("TIMED   TXT", 0x20, 10, 5);
    put_le16(&timed[22], fatimg::fat_time(8, 15, 20));
    put_le16(&timed[24], fatimg::fat_date(2019, 2, 28));
    boost::shared_ptr<RVFileDescriptor> file = FATUtils::GenerateFileDescriptor(group_of(timed), *v.partition, 33);
    ASSERT_TRUE(file);
    struct tm modify = {};
    modify.tm_year = 119, modify.tm_mon = 1, modify.tm_mday = 28, modify.tm_hour = 8, modify.tm_min = 15;
    modify.tm_sec = 20;
    // The creation stamp is not set here, so this expects the one short_entry writes: 17 May 2020,
    // 12:30:10. Months count from 0 and years from 1900 in struct tm.
    struct tm create = {};
    create.tm_year = 120, create.tm_mon = 4, create.tm_mday = 17, create.tm_hour = 12, create.tm_min = 30;
    create.tm_sec = 10;
    // FAT stamps carry no time zone, so the expected values are taken as local time through
    // mktime.
    EXPECT_EQ(file->ModifyTime, static_cast<int32_t>(mktime(&modify)));
    EXPECT_EQ(file->CreateTime, static_cast<int32_t>(mktime(&create)));
    // The ID is the entry's first cluster, while the parent ID is whatever the caller passed.
    EXPECT_EQ(file->ID, 10);
    EXPECT_EQ(file->ParentID, 33);
    EXPECT_FALSE(file->Selected);
}

// Turns a whole entry table into a file list, checking how an existing list is extended, how a
// missing one is created, and what progress text is left behind.
TEST(FatChain, TablesAsFileLists)
{
    fatimg::VolumeBuilder b(true, 100);
    b.chain({10});
    b.chain({11});
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    // The empty file gives no item, so these three entries add two files.
    const Bytes dir = concat({short_entry("ONE     TXT", 0x20, 10, 5), short_entry("EMPTY   TXT", 0x20, 0, 0),
                              short_entry("TWO     TXT", 0x20, 11, 5)});
    RVDirEntriesTablePtr none;
    RVDirEntriesTablePtr table = FATUtils::ReadEntriesTable(dir.data(), dir.size(), none);

    FATUtils::FileList list(new RVFoundFileList());
    // One item is already in the list, so the result must hold 1 + 2 = 3, with the new files
    // behind the old one.
    list->push_back(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor()));
    FATUtils::FileList got = FATUtils::GenerateFileList(table, *v.partition, list, 7);
    // The call takes the list over and empties the caller's pointer; from here on only the
    // returned list may be used.
    EXPECT_FALSE(list);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*std::next(got->begin()))->Name, "one.txt");
    EXPECT_EQ(got->back()->Name, "two.txt");
    EXPECT_EQ(got->back()->ParentID, 7);
    // task_progress is shared state outside the list; after the call it names the last file found.
    EXPECT_EQ(task_progress.current_item, "扫描到文件two.txt");

    FATUtils::FileList null;
    // With neither table nor list there is nothing to return, so the result is null and not an
    // empty list.
    EXPECT_FALSE(FATUtils::GenerateFileList(RVDirEntriesTablePtr(), *v.partition, null, 0));
    // A table with a null list makes a new list, holding just the two files.
    FATUtils::FileList made = FATUtils::GenerateFileList(table, *v.partition, null, 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 2u);
}

// Every field the walk keeps of an item, as text.
std::string item_text(const RVFileDescriptor &f)
{
    // Text makes two items comparable in one step and readable in a failure message. A field added
    // to the walk's results must be added here too, or a difference in it goes unseen.
    std::string text = std::to_string(f.ID) + "|" + std::to_string(f.ParentID) + "|" + f.Name + "|" +
                       std::to_string(f.Size) + "|" + std::to_string(f.IsDirectory) + std::to_string(f.IsDeleted) +
                       std::to_string(f.Corrupted) + std::to_string(f.Selected) + "|" +
                       std::to_string(f.ModifyTime) + "|" + std::to_string(f.CreateTime);
    for (const auto &e : extents_of(f.DataBlocks))
        text += "|" + std::to_string(e.first) + "+" + std::to_string(e.second);
    return text;
}

std::vector<std::string> items_text(const FATUtils::FileList &list)
{
    std::vector<std::string> out;
    // A missing list gets its own text, so it never compares equal to an empty one; null items are
    // shown for the same reason.
    if (!list)
        out.push_back("no list");
    else
        for (const auto &f : *list)
            out.push_back(f ? item_text(*f) : "null");
    return out;
}

// The items read straight from the bytes are those of the entry table, for a
// directory of every kind of entry and for fixed-seed mutations of it.
TEST(FatChain, ItemsFromBytesMatchTheEntryTable)
{
    using fatimg::deleted;
    fatimg::VolumeBuilder b(true, 200);
    b.chain({10, 11, 12});
    b.chain({20});
    b.chain({30, 31});
    b.chain({40});
    // Cluster 40 holds a real directory head while cluster 50 gets none, so FOLDER and NOTADIR
    // take different paths through the folder check.
    b.put(40, dir_head(40, 0));
    b.chain({50});
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    Bytes volumeLabel = short_entry("LABEL      ", 0x08, 0, 0);
    Bytes timed = short_entry("TIMED   TXT", 0x20, 20, 5);
    // Bytes 14 and 16 of a short entry hold the creation time and date, here the last even second
    // of a day.
    put_le16(&timed[14], fatimg::fat_time(23, 59, 58));
    put_le16(&timed[16], fatimg::fat_date(2021, 3, 28));
    // The hour fills the top five bits of the time word, which can hold 31 although a day ends at
    // 23. Both readers must treat such a stamp alike.
    Bytes lateHour = short_entry("LATE    TXT", 0x08, 0, 0);
    put_le16(&lateHour[22], static_cast<uint16_t>(31u << 11));
    Bytes outOfSequence = long_entries(u"a long file name.txt", "ALONGF~1TXT");
    // The first byte of a long entry is its sequence number. The 20-character name needs two
    // entries, so flipping the low bit turns 0x42 into 0x43 and the count no longer fits.
    outOfSequence[0] = static_cast<uint8_t>(outOfSequence[0] ^ 0x01);
    // The order matters, since long entries belong to the short entry that follows them. In the
    // last name the byte 0x05 stands for a real first byte of 0xE5, which would otherwise mean
    // deleted; the literal is split so that E5 is not read as part of the escape.
    const Bytes dir = concat({dir_head(77, 0), volumeLabel, short_entry("ONE     TXT", 0x20, 10, 9000),
                              long_entries(u"Long name of two.txt", "LONGNA~1TXT"),
                              short_entry("LONGNA~1TXT", 0x20, 20, 100), deleted(short_entry("GONE    BIN", 0x20, 60, 5000)),
                              deleted(long_entries(u"照片.jpg", "XD5D5~1 JPG")),
                              deleted(short_entry("XD5D5~1 JPG", 0x20, 101, 10)), short_entry("EMPTY   TXT", 0x20, 0, 0),
                              short_entry("FOLDER     ", 0x10, 40, 0), short_entry("NOTADIR    ", 0x10, 50, 0),
                              long_entries(u"System Volume Information", "SYSTEM~1   "),
                              short_entry("SYSTEM~1   ", 0x16, 30, 0), outOfSequence,
                              short_entry("ALONGF~1TXT", 0x20, 30, 8000), timed, lateHour,
                              long_entries(u"orphan", "ORPHAN     "), short_entry("\x05" "E5     TXT", 0x20, 31, 1)});
    // The fixed seed makes a failing round come up again with the same bytes.
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; round++) {
        Bytes bytes = dir;
        // Round 0 leaves the directory as built; later rounds overwrite one to four bytes, for
        // example 1 + 7 % 4 = 4 in round 7. A position may be hit twice or get the value it had.
        for (int flips = round == 0 ? 0 : 1 + round % 4; flips > 0; flips--)
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        RVDirEntriesTablePtr none;
        const RVDirEntriesTablePtr table = FATUtils::ReadEntriesTable(bytes.data(), bytes.size(), none);
        FATUtils::FileList a, b2;
        a = FATUtils::GenerateFileList(table, *v.partition, a, 5);
        const std::string tableItem = task_progress.current_item;
        // Cleared after its text is saved, so the second reader cannot pass on text left by the
        // first.
        task_progress.SetCurrentItem("");
        b2 = FATUtils::ReadEntryItems(bytes.data(), bytes.size(), *v.partition, b2, 5);
        // Stops at the first round that differs, with both lists in the message.
        ASSERT_EQ(items_text(b2), items_text(a)) << "round " << round;
        EXPECT_EQ(task_progress.current_item, tableItem) << "round " << round;
        if (round == 0) {
            // Pins the count for the untouched directory, so the two readers cannot agree merely
            // by both losing items.
            ASSERT_EQ(a->size(), 11u);
        }
    }
    FATUtils::FileList kept(new RVFoundFileList());
    // Null bytes with a nonzero length must not be read: the given list comes back empty, and the
    // caller's pointer is given up as usual.
    EXPECT_EQ(FATUtils::ReadEntryItems(nullptr, 64, *v.partition, kept, 0)->size(), 0u);
    EXPECT_FALSE(kept);
}

// Items share their memory blocks with the items made after them on the same
// thread; each item stays whole until it is dropped, whichever thread made
// or drops it and whether the maker has ended (the sanitizer build sees a
// block freed early or never).
TEST(FatChain, ItemsOutliveTheirNeighboursAndTheirThread)
{
    fatimg::VolumeBuilder b(true, 200);
    b.chain({10, 11, 20});
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    const Bytes entry = short_entry("ONE     TXT", 0x20, 10, 1500);
    // Clusters 10 and 11 adjoin and form one extent of 1024 bytes; the remaining 1500 - 1024 = 476
    // lie in cluster 20. Two extents and a name give each item several parts that could be
    // damaged.
    const Extents want{{static_cast<int64_t>(b.offset_of(10)), 1024}, {static_cast<int64_t>(b.offset_of(20)), 476}};
    // All items come from the same entry, so the rising parent ID is what tells them apart;
    // without it an item overwritten by its neighbour would look whole.
    const auto make = [&](size_t count, int64_t firstParent) {
        std::vector<boost::shared_ptr<RVFileDescriptor>> items;
        for (size_t i = 0; i < count; i++)
            items.push_back(FATUtils::DescribeEntryGroup(entry.data(), 1, *v.partition, firstParent + i));
        return items;
    };
    // True only if every item still exists and has its name, extents and own parent ID, counted
    // from firstParent.
    const auto whole = [&](const std::vector<boost::shared_ptr<RVFileDescriptor>> &items, int64_t firstParent) {
        for (size_t i = 0; i < items.size(); i++)
            if (!items[i] || items[i]->Name != "one.txt" || items[i]->ParentID != firstParent + static_cast<int64_t>(i) ||
                extents_of(items[i]->DataBlocks) != want)
                return false;
        return true;
    };
    // Made on a thread that has ended, dropped here every other one first.
    std::vector<boost::shared_ptr<RVFileDescriptor>> orphans;
    // The lambda writes orphans from the other thread, so the join must come before the first read
    // here.
    std::thread maker([&] { orphans = make(3000, 0); });
    maker.join();
    // Dropping the even items leaves each survivor between freed neighbours. The odd ones are then
    // checked one by one, so a failure names its position.
    for (size_t i = 0; i < orphans.size(); i += 2)
        orphans[i].reset();
    for (size_t i = 1; i < orphans.size(); i += 2)
        EXPECT_TRUE(whole({orphans[i]}, static_cast<int64_t>(i))) << i;
    orphans.clear();
    // Made here, dropped on another thread while more are made here.
    std::vector<boost::shared_ptr<RVFileDescriptor>> early = make(3000, 0);
    // Each thread touches only its own vector, early or late, so any clash can come only from
    // memory the items share underneath. The join comes before the check, so late is examined
    // after all the dropping is done.
    std::thread dropper([&early] { early.clear(); });
    const std::vector<boost::shared_ptr<RVFileDescriptor>> late = make(3000, 5000);
    dropper.join();
    EXPECT_TRUE(whole(late, 5000));
}

// Queries through a cursor answer as IsClusterFree does, in any order.
TEST(FatChain, FreeClusterCursorAnswersAsTheMap)
{
    fatimg::VolumeBuilder b(true, 300);
    // The used clusters are a mix of runs and single ones, starting at 2, the lowest number a data
    // cluster can have.
    for (uint32_t c : {2u, 3u, 9u, 10u, 11u, 50u, 120u, 121u, 299u})
        b.set_fat(c, 0x0FFFFFFF);
    // Many short runs, so that queries pass several at a time.
    for (uint32_t c = 150; c < 290; c += 3)
        b.set_fat(c, 0x0FFFFFFF);
    fatimg::MemoryVolume v(b.image(), UP_FAT32);
    ASSERT_EQ(v.partition->Init(), 0);
    std::mt19937 random(7);
    // The modulus 420 goes well beyond the 300 clusters and also yields 0 and 1, so numbers
    // outside the volume are asked too. Even the ascending pattern jumps back, from 419 to 0,
    // which a cursor that only moves forward would get wrong.
    struct Pattern {
        const char *what;
        std::function<uint32_t(int)> cluster;
    } patterns[] = {
        {"ascending", [](int i) { return static_cast<uint32_t>(i % 420); }},
        {"leaps of up to 30", [&random](int i) { return static_cast<uint32_t>((i * 7 + random() % 30) % 420); }},
        {"descending", [](int i) { return static_cast<uint32_t>(419 - i % 420); }},
        {"anywhere", [&random](int) { return static_cast<uint32_t>(random() % 420); }},
    };
    for (const Pattern &p : patterns) {
        // Each pattern gets a new cursor, so its answers do not depend on where the last pattern
        // stopped.
        RVFATPartition::FreeClusterCursor cursor(*v.partition);
        for (int i = 0; i < 3000; i++) {
            // Fetched once and kept, because some patterns draw a random number on each call;
            // asking twice would compare two different clusters.
            const uint32_t cluster = p.cluster(i);
            ASSERT_EQ(cursor.IsFree(cluster), v.partition->IsClusterFree(cluster)) << p.what << " " << cluster;
        }
    }
}

// The positions of the files that carry the mark.
std::vector<size_t> marked_with(const std::vector<boost::shared_ptr<RVFileDescriptor>> &files, int32_t mark)
{
    // Tests one bit of the damage field, so other damage on the same file does not matter.
    // Positions come out ascending, and the expected lists must be written that way.
    std::vector<size_t> marked;
    for (size_t i = 0; i < files.size(); i++)
        if (files[i]->Corrupted & mark)
            marked.push_back(i);
    return marked;
}

// Deleted entries over one another on a FAT16 volume of 512-byte clusters
// whose cluster 10 a live file holds: who is marked overwritten, and who
// only possibly overwritten (with no order known, under another's guessed
// rest alone). With no order known, an entry whose first cluster lies in
// another's extent keeps it: the other's extent only assumed it.
TEST(FatClaims, TheLaterEntryOwnsTheClusters)
{
    // A size above clusters * 512 leaves a rest with no known place, which the marking has to
    // guess; equal written and created values mean that no order is known.
    struct Entry {
        uint32_t cluster, clusters; // its extent
        int64_t size;
        int32_t written, created;
        bool folder;
        int tree;
    };
    // The two lists hold positions in entries, not IDs. Both are compared in full, so a file
    // marked without need fails the case too.
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        std::vector<size_t> marked, maybe;
    };
    // Example: extent 6 to 9 with 4096 bytes needs eight clusters. The guess skips live cluster 10
    // and takes 11 to 14, so a file at 11 is hit and one at 15 is not. With 6144 bytes it takes 11
    // to 18: the older file at 11 is marked overwritten, the one of equal time at 13 only
    // possibly.
    const Case cases[] = {
        {"the later write owns", {{4, 4, 2048, 200, 0, false, 0}, {4, 4, 2048, 100, 0, false, 0}}, {1}, {}},
        {"same write time: the later creation owns",
         {{4, 4, 2048, 100, 60, false, 0}, {6, 4, 2048, 100, 50, false, 0}}, {1}, {}},
        {"no order known: a first cluster inside the other's run keeps it, the other loses",
         {{4, 4, 2048, 100, 50, false, 0}, {6, 4, 2048, 100, 50, false, 0}}, {0}, {}},
        {"no order known, one first cluster: both", {{4, 4, 2048, 100, 50, false, 0}, {4, 2, 1024, 100, 50, false, 0}},
         {0, 1}, {}},
        {"apart: neither", {{4, 4, 2048, 100, 0, false, 0}, {8, 2, 1024, 200, 0, false, 0}}, {}, {}},
        {"the rest of a later file goes on past the live cluster",
         {{6, 4, 4096, 200, 0, false, 0}, {11, 4, 2048, 100, 0, false, 0}, {15, 1, 512, 100, 0, false, 0}}, {1}, {}},
        {"no order known: the entry under a guessed rest only possibly, the guesser not",
         {{6, 4, 4096, 100, 0, false, 0}, {11, 4, 2048, 100, 0, false, 0}}, {}, {1}},
        {"no order known: under the guessed rest of an entry that lost elsewhere",
         {{4, 2, 3072, 100, 0, false, 0}, {4, 2, 1024, 100, 0, false, 0}, {7, 2, 1024, 100, 0, false, 0}}, {0, 1},
         {2}},
        {"no order known: a guessed rest over an older entry and one of its own time",
         {{6, 4, 6144, 100, 0, false, 0}, {11, 2, 1024, 50, 0, false, 0}, {13, 2, 1024, 100, 0, false, 0}}, {1},
         {2}},
        {"no order known: a file that loses to extents is not only possibly overwritten",
         {{4, 2, 1024, 100, 0, false, 0}, {5, 2, 1024, 100, 0, false, 0}, {2, 2, 3072, 100, 0, false, 0}}, {0},
         {1}},
        {"one entry in two trees", {{4, 4, 2048, 100, 0, false, 0}, {4, 4, 2048, 100, 0, false, 1}}, {}, {}},
        {"a later folder takes a file", {{4, 1, 0, 200, 0, true, 0}, {4, 1, 512, 100, 0, false, 0}}, {1}, {}},
        {"a folder is never marked", {{4, 1, 0, 100, 0, true, 0}, {4, 1, 512, 200, 0, false, 0}}, {}, {}},
        {"a folder under a guess of its own time is not marked either",
         {{6, 4, 4096, 100, 0, false, 0}, {11, 1, 0, 100, 0, true, 0}}, {}, {}},
    };
    fatimg::VolumeBuilder b(false, 64);
    // 0xFFFF ends a FAT16 chain, so cluster 10 counts as in use, and guessed rests must step over
    // it.
    b.set_fat(10, 0xFFFF);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fatimg::MemoryVolume v(b.image(), UP_FAT16);
        ASSERT_EQ(v.partition->Init(), 0);
        RVDirTree trees[2];
        std::vector<boost::shared_ptr<RVFileDescriptor>> files;
        for (const Entry &e : c.entries) {
            boost::shared_ptr<RVFileDescriptor> file(new RVFileDescriptor());
            // The IDs lie far outside the 64 clusters, so a file's place can only come from its
            // data block.
            file->ID = 1000 + static_cast<int64_t>(files.size());
            file->Name = "f" + std::to_string(files.size());
            file->IsDeleted = true;
            file->IsDirectory = e.folder;
            file->ModifyTime = e.written;
            file->CreateTime = e.created;
            file->AddDataBlock(static_cast<int64_t>(b.offset_of(e.cluster)), 512 * e.clusters, v.disk.disk());
            // The size is set apart from the block because several cases need it larger than the
            // extent.
            file->Size = e.size;
            trees[e.tree].Insert(file);
            // The same object is in the tree and in files, so marks set through the tree can be
            // read by position here.
            files.push_back(file);
        }
        // Both trees go into one call, because entries of different trees can claim the same
        // clusters.
        FATUtils::MarkFilesTakenByLaterOnes({&trees[0], &trees[1]}, *v.partition);
        EXPECT_EQ(marked_with(files, RV_DAMAGE_OVERWRITTEN), c.marked);
        EXPECT_EQ(marked_with(files, RV_DAMAGE_MAYBE_OVERWRITTEN), c.maybe);
    }
}

// A picture's guessed rest (a deleted JPEG "p.jpg" at clusters 4-5 of
// 512-byte clusters, 3072 bytes: its rest guessed at 6, 7, 8, 9) over two
// deleted files at 7 and 9 written at its time or before it. Where the
// clusters hold the picture's own scan data the guess stands; where a
// byte that no JPEG scan can hold (another picture's SOI) stands in
// cluster 7, the guess ends before 7; damage in its own first run, and a
// file of no known type, say nothing of the guess.
TEST(FatClaims, AGuessEndsWhereItsFileOwnCheckFindsDamage)
{
    // Scan data on into the guessed clusters.
    const std::vector<uint8_t> picture = rvtest::jpeg_head_then_scan(1024);
    // One cluster of bytes without 0xFF, so it cannot contain a JPEG marker and reads as more of
    // the picture's scan.
    const std::vector<uint8_t> scan(512, 0x55);
    // In scan data 0xFF may be followed by a stuffed zero or a restart marker, but not by 0xD8, so
    // these bytes show that another picture begins.
    const std::vector<uint8_t> soi = {0xFF, 0xD8, 0xFF, 0xE0};

    struct Case {
        const char *what;
        std::string name;
        // The other two files are written at 100: an equal time here can make them only possibly
        // overwritten, while 200 makes the picture the later file.
        int32_t pictureWritten;
        uint32_t soiCluster; // 0: none
        std::vector<size_t> marked, maybe;
    };
    // The picture owns clusters 4 and 5 and guesses 6 to 9. A foreign start at 8 cuts the guess to
    // 6 and 7, so the file at 7 is marked and the one at 9 is left alone; a start at 7 leaves only
    // 6, which touches neither.
    const Case cases[] = {
        {"one time, its own data all along: both possibly", "p.jpg", 100, 0, {}, {1, 2}},
        {"one time, another picture at 7: neither", "p.jpg", 100, 7, {}, {}},
        {"later, its own data all along: both", "p.jpg", 200, 0, {1, 2}, {}},
        {"later, another picture at 7: neither", "p.jpg", 200, 7, {}, {}},
        {"later, another picture at 8: the one before it", "p.jpg", 200, 8, {1}, {}},
        {"later, damage in its first run: both", "p.jpg", 200, 5, {1, 2}, {}},
        {"later, no known type: both", "p.bin", 200, 7, {1, 2}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, since the cluster contents differ and a foreign start from an
        // earlier case must not remain.
        fatimg::VolumeBuilder b(false, 64);
        b.put(4, picture);
        for (uint32_t cluster = 6; cluster <= 9; cluster++)
            b.put(cluster, scan);
        // Must follow the scan fill, which would otherwise cover it. In cluster 5 it goes 100
        // bytes in, so the damage lies inside the picture's own extent and not at the edge of a
        // cluster.
        if (c.soiCluster != 0)
            b.put(c.soiCluster, soi, c.soiCluster == 5 ? 100 : 0);
        fatimg::MemoryVolume v(b.image(), UP_FAT16);
        ASSERT_EQ(v.partition->Init(), 0);
        RVDirTree tree;
        std::vector<boost::shared_ptr<RVFileDescriptor>> files;
        // The order fixes the positions used in the expected lists: 0 is the picture, 1 the file
        // at cluster 7, 2 the one at cluster 9.
        const struct {
            const char *name;
            uint32_t cluster, clusters;
            int64_t size;
            int32_t written;
        } entries[] = {{c.name.c_str(), 4, 2, 3072, c.pictureWritten}, {"x.bin", 7, 1, 512, 100}, {"y.bin", 9, 1, 512, 100}};
        for (const auto &e : entries) {
            boost::shared_ptr<RVFileDescriptor> file(new RVFileDescriptor());
            file->ID = 1000 + static_cast<int64_t>(files.size());
            file->Name = e.name;
            file->IsDeleted = true;
            file->ModifyTime = e.written;
            file->AddDataBlock(static_cast<int64_t>(b.offset_of(e.cluster)), 512 * e.clusters, v.disk.disk());
            file->Size = e.size;
            tree.Insert(file);
            files.push_back(file);
        }
        FATUtils::MarkFilesTakenByLaterOnes({&tree}, *v.partition);
        EXPECT_EQ(marked_with(files, RV_DAMAGE_OVERWRITTEN), c.marked);
        EXPECT_EQ(marked_with(files, RV_DAMAGE_MAYBE_OVERWRITTEN), c.maybe);
        // Checking the guess needs the file's contents, but the examined disk must stay unchanged,
        // so the log of writes has to be empty.
        EXPECT_TRUE(v.disk.fake().written_log.empty());
    }
}

} // namespace
