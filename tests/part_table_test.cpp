/*
 * Checks partition table detection, the three table type records and the "None" type against real
 * images, zeroed disks and random data. The image tests build a disk with command-line tools, open
 * it with the "None" type set, let autodetect_part_table_type choose a type, and compare that
 * choice with the records a reader then returns. Other tests call the operations through the
 * function pointers of part_table_type, so they also check how the record is wired. HeldDetection
 * pauses a detection inside its first read, which lets one test overlap two threads at known
 * points. The random test feeds damaged and truncated disks through the same detection and reading
 * path.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_gpt.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/partition/part_none.h"
#include "disklayer/partition/part_table_types.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

using rvtable::ImageDisk;
using rvtable::LogCapture;
using rvtest::TempDir;

namespace {

using rvtable::FreeDisk;
using rvtable::FreeList;

// ---- the three records ----

TEST(TableTypes, RecordsTextsAndAbsentOperations)
{
    struct Case {
        const part_table_type *type;
        const char *name;
        const char *option_word;
        const char *help_line;
        // write_part_table, get_geometry_from_table, write_boot_code,
        // get_type_id, set_type_id, erase_table
        bool present[6];
    } cases[] = {
        {&part_table_i386, "Intel", "partition_i386",
         "*=Primary bootable  P=Primary  L=Logical  E=Extended  D=Deleted",
         {true, true, true, true, true, true}},
        {&part_table_gpt, "EFI GPT", "partition_gpt", "                P=Primary  D=Deleted",
         {true, false, false, false, false, false}},
        {&part_table_none, "None", "partition_none", nullptr,
         {false, true, false, true, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const part_table_type *t = c.type;
        EXPECT_STREQ(t->name, c.name);
        EXPECT_STREQ(t->option_word, c.option_word);
        // The "None" record has no help line, so a null pointer is itself the expected value
        // there.
        if (c.help_line == nullptr)
            EXPECT_EQ(t->help_line, nullptr);
        else
            EXPECT_STREQ(t->help_line, c.help_line);
        // Comparing presence as a boolean checks both directions. The GPT row fails if its writer
        // disappears, and it also fails if a geometry, boot code, type id or erase operation is
        // added without changing the row.
        EXPECT_EQ(t->write_part_table != nullptr, c.present[0]);
        EXPECT_EQ(t->get_geometry_from_table != nullptr, c.present[1]);
        EXPECT_EQ(t->write_boot_code != nullptr, c.present[2]);
        EXPECT_EQ(t->get_type_id != nullptr, c.present[3]);
        EXPECT_EQ(t->set_type_id != nullptr, c.present[4]);
        EXPECT_EQ(t->erase_table != nullptr, c.present[5]);
        // present in all three
        EXPECT_NE(t->read_part_table, nullptr);
        EXPECT_NE(t->init_part_order, nullptr);
        EXPECT_NE(t->check_part, nullptr);
        EXPECT_NE(t->status_back, nullptr);
        EXPECT_NE(t->status_forward, nullptr);
        EXPECT_NE(t->test_structure, nullptr);
        EXPECT_NE(t->init_structure, nullptr);
        EXPECT_NE(t->get_type_name, nullptr);
        EXPECT_NE(t->is_type_known, nullptr);
    }
}

// Two separate numberings are looked up here: the partition id of an MBR entry and the file system
// kind. The same number means different things in each, as 8 has no name in either but 0 is "No
// partition" in one and "Unknown" in the other. Gaps and values past the end, such as MBR id
// 0x100, must give null and not a neighbouring name.
TEST(TableTypes, NameTables)
{
    struct Case {
        bool mbr;
        unsigned id;
        const char *name;
    } cases[] = {
        {true, 0x00, "No partition"},     {true, 0x01, "FAT12"},          {true, 0x08, nullptr},
        {true, 0x0D, nullptr},            {true, 0x27, "Windows RE(store)"},
        {true, 0x53, "OnTrack DM WO ???"}, {true, 0x87, "HPFS FT mirror-V/S set"},
        {true, 0xEF, "EFI (FAT-12/16/32)"}, {true, 0xFF, "Xenix bad block"},
        {true, 0x100, nullptr},
        {false, 0, "Unknown"},            {false, 8, nullptr},            {false, 12, nullptr},
        {false, 9, "FAT12"},              {false, 26, "Linux md 0.9 RAID"},
        {false, 31, "OS2 Multiboot"},     {false, 37, "SysV 4"},          {false, 45, "ZFS"},
        {false, 46, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.mbr ? "MBR id " : "file system ") + std::to_string(c.id));
        const char *got = c.mbr ? mbr_type_name(c.id) : fs_type_name(c.id);
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.name);
    }
    // Joining the letters for 0 to 5 ties each status number to its letter: 0 gives D, 1 P, 2 the
    // star, 3 L, 4 E and 5 X. Renumbering the statuses therefore breaks this one comparison.
    std::string letters;
    for (unsigned status = 0; status <= 5; status++)
        letters += part_status_letter(status);
    EXPECT_EQ(letters, "DP*LEX");
}

// ---- autodetection on real images ----

struct Fixture {
    const char *name;
    // A case is skipped when one of these is not installed; an empty list means the case runs
    // everywhere.
    std::vector<const char *> tools;
    std::string commands; // $IMG stands for the image path, $DIR for the folder
};

// Puts the real paths into a shell command, in single quotes so that spaces in a path do not split
// it. Each search starts again from the beginning of the text, so the loops end only because the
// paths themselves contain no placeholder.
std::string expand(std::string text, const std::string &img, const std::string &dir)
{
    for (size_t at; (at = text.find("$IMG")) != std::string::npos;)
        text.replace(at, 4, "'" + img + "'");
    for (size_t at; (at = text.find("$DIR")) != std::string::npos;)
        text.replace(at, 4, "'" + dir + "'");
    return text;
}

// An ISO9660 primary volume descriptor at byte 32,768.
void write_iso_descriptor(const std::string &img)
{
    // The whole file is loaded, changed in memory and written back, so the image must already have
    // its final size and reach past the descriptor. Byte 32,768 is block 16 with blocks of 2,048
    // bytes.
    std::vector<uint8_t> data = rvtest::read_file(img);
    uint8_t *d = &data[32768];
    d[0] = 0x01;
    memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    // The volume name field has a fixed width of 32 bytes and is padded with spaces. The test
    // expects "PHOTOS_2019" back, so the reader has to drop the 21 spaces after it.
    memset(d + 40, ' ', 32);
    memcpy(d + 40, "PHOTOS_2019", 11);
    const uint32_t blocks = static_cast<uint32_t>(data.size() / 2048);
    // ISO9660 stores this number twice, first little-endian and then big-endian. A 1 MiB image has
    // 1,048,576 / 2,048 = 512 blocks, which gives the bytes 00 02 00 00 followed by 00 00 02 00.
    put_le32(d + 80, blocks);
    d[84] = static_cast<uint8_t>(blocks >> 24);
    d[85] = static_cast<uint8_t>(blocks >> 16);
    d[86] = static_cast<uint8_t>(blocks >> 8);
    d[87] = static_cast<uint8_t>(blocks);
    // The block size is stored in both byte orders as well: 2,048 is 0x0800, so the big-endian
    // half is 08 00.
    put_le16(d + 128, 2048);
    d[130] = 0x08;
    d[131] = 0x00;
    rvtest::write_file(img, data);
}

// Runs each image through detection and then through a full read, so that the verdict and the
// records have to agree. The wiped variants clear only the first sector, which forces recognition
// from the backup boot sector and shows in the description text.
TEST(Autodetect, RealImages)
{
    struct Case {
        Fixture fixture;
        const char *type;
        size_t records;
        uint32_t upart_type; // of the first record
        const char *volume_name;
        const char *description;
    } cases[] = {
        {{"whole-disk FAT32", {"mkfs.vfat"}, "truncate -s 40M $IMG && mkfs.vfat -F 32 -n BIG $IMG"},
         "None", 1, UP_FAT32, "BIG", "FAT32"},
        {{"whole-disk FAT32 whose boot sector is wiped",
          {"mkfs.vfat"},
          "truncate -s 40M $IMG && mkfs.vfat -F 32 -n WIPED $IMG && dd if=/dev/zero of=$IMG "
          "bs=512 count=1 conv=notrunc"},
         "None", 1, UP_FAT32, "WIPED", "FAT found using backup sector!"},
        {{"superfloppy FAT12", {"mkfs.vfat"},
          "truncate -s 1440K $IMG && mkfs.vfat -F 12 -n FLOPPY $IMG"},
         "None", 1, UP_FAT12, "FLOPPY", "FAT12"},
        {{"superfloppy FAT16", {"mkfs.vfat"},
          "truncate -s 16M $IMG && mkfs.vfat -F 16 -n STICK $IMG"},
         "None", 1, UP_FAT16, "STICK", "FAT16"},
        {{"whole-disk exFAT", {"mkfs.exfat"}, "truncate -s 16M $IMG && mkfs.exfat -L xf $IMG"},
         "None", 1, UP_EXFAT, "", "exFAT found using backup sector!"},
        {{"whole-disk NTFS", {"mkntfs"}, "truncate -s 16M $IMG && mkntfs -F -Q -L nt $IMG"},
         "None", 1, UP_NTFS, "nt", "NTFS"},
        {{"whole-disk NTFS whose boot sector is wiped",
          {"mkntfs"},
          "truncate -s 16M $IMG && mkntfs -F -Q $IMG && dd if=/dev/zero of=$IMG bs=512 count=1 "
          "conv=notrunc"},
         "None", 1, UP_NTFS, "", "NTFS found using backup sector!"},
        {{"ISO9660 medium", {}, "truncate -s 1M $IMG"}, "None", 1, UP_ISO, "PHOTOS_2019",
         "ISO9660"},
        {{"GPT disk", {"sgdisk"},
          "truncate -s 32M $IMG && sgdisk -n 1:2048:+4M -t 1:8300 -n 2:0:+4M -t 2:8200 $IMG"},
         "EFI GPT", 2, UP_UNK, "", ""},
        {{"GPT header without entries", {"sgdisk"}, "truncate -s 32M $IMG && sgdisk -o $IMG"},
         "Intel", 1, UP_UNK, "", ""},
        {{"MBR disk", {"sfdisk"},
          "truncate -s 32M $IMG && printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | "
          "sfdisk $IMG"},
         "Intel", 1, UP_UNK, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture.name);
        bool missing = false;
        for (const char *tool : c.fixture.tools)
            missing = missing || !rvtest::have_tool(tool);
        // Only this case is left out, not the whole test, so a machine without some of the tools
        // still checks the rest.
        if (missing)
            continue;
        TempDir dir;
        const std::string img = dir.file("disk.img");
        ASSERT_EQ(rvtest::run(expand(c.fixture.commands, img, dir.path())), 0);
        // No tool makes this image, so its descriptor is added by hand once the commands have
        // given the file its size, and before the disk is opened.
        if (std::string(c.fixture.name) == "ISO9660 medium")
            write_iso_descriptor(img);
        ImageDisk disk(img, &part_table_none);
        ASSERT_NE(disk.get(), nullptr);
        {
            // The capture lives only in this block. What the later read logs is therefore not part
            // of the comparison, which demands exactly one line from detection.
            LogCapture log;
            autodetect_part_table_type(disk.get());
            ASSERT_NE(disk->table_type, nullptr);
            EXPECT_STREQ(disk->table_type->name, c.type);
            // detection runs silenced: the one line logged is its verdict
            EXPECT_EQ(log.text(), std::string("Partition table type (auto): ") + c.type + "\n");
        }
        FreeList list{read_part_table_auto(disk.get())};
        ASSERT_NE(list.list, nullptr);
        const std::vector<part_record *> recs = rvtable::list_records(list.list);
        // This must stop the test on a mismatch, because the first record is indexed right after
        // it.
        ASSERT_EQ(recs.size(), c.records);
        EXPECT_EQ(recs[0]->upart_type, c.upart_type);
        EXPECT_STREQ(recs[0]->volume_name, c.volume_name);
        EXPECT_STREQ(recs[0]->description_text, c.description);
        EXPECT_STREQ(recs[0]->table_type->name, c.type);
        if (std::string(c.type) == "None") {
            // one partition over the whole disk, whatever the boot sector says
            EXPECT_EQ(recs[0]->part_offset, 0u);
            EXPECT_EQ(recs[0]->part_size, disk->shown_size);
            EXPECT_EQ(recs[0]->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
            // 255 is also the order that blank "None" records carry in the tests further down; no
            // table entry supplies a number here.
            EXPECT_EQ(recs[0]->order, 255u);
        }
        // A GPT without partitions is not taken as a GPT disk. Detection falls through to the MBR
        // in sector 0, whose protective entry has type 0xEE and starts at sector 1, hence the
        // offset of 1 * 512 = 512 bytes.
        if (std::string(c.fixture.name) == "GPT header without entries") {
            // the protective entry becomes a primary partition
            EXPECT_EQ(recs[0]->mbr_type_id, 0xEEu);
            EXPECT_EQ(recs[0]->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
            EXPECT_EQ(recs[0]->part_offset, 512u);
        }
    }
}

// When no table and no whole-disk volume is found, detection must leave table_type alone and not
// reset it to a default. Starting from three different types tells the two apart.
TEST(Autodetect, NoTableKeepsThePreviousType)
{
    struct Case {
        const char *name;
        std::string commands;
        const part_table_type *previous;
    } cases[] = {
        {"empty disk after enumeration", "truncate -s 4M $IMG", &part_table_none},
        {"empty disk typed GPT before", "truncate -s 4M $IMG", &part_table_gpt},
        {"empty disk typed Intel before", "truncate -s 4M $IMG", &part_table_i386},
        // the last sector holds the backup of an NTFS volume that starts at
        // 1 MiB, not at byte 0: no whole-disk volume, and no table either
        {"NTFS backup of a volume elsewhere",
         "truncate -s 16M $DIR/ntfs.img && mkntfs -F -Q $DIR/ntfs.img && truncate -s 17M $IMG && "
         "dd if=$DIR/ntfs.img of=$IMG bs=512 seek=2048 conv=notrunc",
         &part_table_none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tool is recognised from the command text, so the cases that only create an empty
        // file run everywhere.
        if (c.commands.find("mkntfs") != std::string::npos && !rvtest::have_tool("mkntfs"))
            continue;
        TempDir dir;
        const std::string img = dir.file("disk.img");
        // In the NTFS case the volume fills sectors 2,048 to 34,815 of a 17 MiB image: 16 MiB is
        // 32,768 sectors, and 2,048 + 32,768 = 34,816. Its backup boot sector thus lands exactly
        // in the last sector of the disk, where the backup of a whole-disk volume would be.
        ASSERT_EQ(rvtest::run(expand(c.commands, img, dir.path())), 0);
        ImageDisk disk(img, &part_table_none);
        ASSERT_NE(disk.get(), nullptr);
        // The "None" reader is called directly first. It must give a record of unknown kind over
        // the whole disk, which shows that the misplaced backup is not accepted before detection
        // is tried.
        FreeList none{read_part_table_none(disk.get(), 0, 0)};
        ASSERT_NE(none.list, nullptr);
        EXPECT_EQ(none.list->part->upart_type, static_cast<uint32_t>(UP_UNK));
        EXPECT_EQ(none.list->part->part_size, disk->shown_size);
        disk->table_type = c.previous;
        autodetect_part_table_type(disk.get());
        EXPECT_EQ(disk->table_type, c.previous);
    }
}

// A disk over zeros whose first read waits until the test lets it go: a
// detection held inside its silenced probe.
class HeldDetection {
public:
    // Replaces the read function of the disk with read() and keeps the original in mInner. The
    // object must be in the map before a detection starts, because read() looks it up with at(),
    // which throws for an unknown disk.
    HeldDetection() : mDisk(rvtest::make_fake_disk(std::vector<uint8_t>(64 * 512, 0)))
    {
        mDisk->table_type = &part_table_none;
        mInner = mDisk->pread;
        mDisk->pread = &HeldDetection::read;
        held()[mDisk] = this;
    }
    ~HeldDetection()
    {
        // The thread uses both the map entry and the disk record, so it has to end before they go.
        // After finish() the thread is no longer joinable and this step does nothing.
        if (mThread.joinable())
            mThread.join();
        held().erase(mDisk);
        disk_record_free(mDisk);
    }
    // Starts the detection on a thread of its own and returns once its first
    // read waits.
    void start()
    {
        mThread = std::thread([this] { autodetect_part_table_type(mDisk); });
        std::unique_lock<std::mutex> lock(mMutex);
        // The thread may reach its read before this wait begins. The predicate covers that case,
        // since mWaiting is then already true, and it also covers spurious wake-ups.
        mChanged.wait(lock, [this] { return mWaiting; });
    }
    // Lets the read go and waits for the detection to end.
    void finish()
    {
        {
            // The flag changes under the mutex, so the reader cannot test it, find it false and
            // then miss the notification that follows.
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mChanged.notify_all();
        // Once the join returns, the verdict of this detection has been logged. The order of lines
        // in the test below depends on that.
        mThread.join();
    }

private:
    // Maps a disk to its object, because pread is a plain function pointer and has no room for a
    // context argument. The map has no lock: running detections only look things up in it, so
    // objects have to be constructed before the first start() and destroyed after the last
    // finish().
    static std::map<disk_record *, HeldDetection *> &held()
    {
        static std::map<disk_record *, HeldDetection *> disks;
        return disks;
    }
    static int read(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
    {
        HeldDetection *self = held().at(disk);
        {
            std::unique_lock<std::mutex> lock(self->mMutex);
            // Only the first read stops here. The wait releases the mutex while it sleeps, which
            // is what lets finish() take it and set mOpen; later reads find mWaiting already set
            // and go straight on.
            if (!self->mWaiting) {
                self->mWaiting = true;
                self->mChanged.notify_all();
                self->mChanged.wait(lock, [self] { return self->mOpen; });
            }
        }
        // The actual read runs after the lock is released and returns the result of the original
        // function unchanged.
        return self->mInner(disk, buffer, count, offset);
    }

    disk_record *mDisk;
    int (*mInner)(disk_record *, void *, uint32_t, uint64_t);
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Stays true after the first read, so one object can hold one detection only.
    bool mWaiting = false;
    bool mOpen = false;
};

// Two disks detected at once on two threads, as two listings do, with the
// first to start the first to end: a line another thread logs meanwhile is
// written, both verdicts are, and the mask is what it was.
TEST(Autodetect, SilencesOnlyItsOwnThreadAndLeavesTheMaskAsItWas)
{
    LogCapture log;
    {
        HeldDetection first;
        HeldDetection second;
        first.start();
        // The first detection is stuck inside its silenced probe at this moment. If silencing
        // applied to the whole process, this line would be lost.
        write_log(LOG_LEVEL_ERROR, "logged beside the detection\n");
        // The order matters: the second detection starts while the first is silenced and ends
        // after it. With one shared mask that is saved and restored, the second would save the
        // silenced value and put it back last, and "logged after" would never appear.
        second.start();
        first.finish();
        second.finish();
    }
    write_log(LOG_LEVEL_ERROR, "logged after\n");
    EXPECT_EQ(log.text(), "logged beside the detection\n"
                          "Partition table type (auto): None\n"
                          "Partition table type (auto): None\n"
                          "logged after\n");
    // log_set_mask returns the mask it replaces, so setting the expected value is a way to read
    // the current one.
    const unsigned int mask = log_set_mask(0xFFFFFFFFu);
    EXPECT_EQ(mask, 0xFFFFFFFFu);
}

// ---- the "None" type ----

TEST(NoneType, EmptyDiskGivesOneBlankRecord)
{
    FreeDisk disk{rvtest::make_fake_disk(std::vector<uint8_t>(100 * 512, 0))};
    disk.disk->table_type = &part_table_none;
    FreeList list{read_part_table_none(disk.disk, 0, 0)};
    ASSERT_NE(list.list, nullptr);
    EXPECT_EQ(list.list->next, nullptr);
    const part_record *p = list.list->part;
    EXPECT_EQ(p->part_offset, 0u);
    // The record covers the full 100 * 512 = 51,200 bytes even though no file system was
    // recognised. A "None" disk gives one record and not an empty list.
    EXPECT_EQ(p->part_size, 100u * 512);
    EXPECT_EQ(p->upart_type, static_cast<uint32_t>(UP_UNK));
    EXPECT_EQ(p->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
    EXPECT_EQ(p->order, 255u);
    EXPECT_EQ(p->table_type, &part_table_none);
    EXPECT_STREQ(p->description_text, "");
    EXPECT_STREQ(p->volume_name, "");
    EXPECT_EQ(p->second_superblock_offset, 0u);
    EXPECT_EQ(p->mbr_type_id, 0u);
}

// The kinds fall into three groups. Unknown and extended pass silently, kinds without a check pass
// and say so only when verbose, and kinds with a check fail because the disk holds nothing but
// zeros. The logged type is the kind in hexadecimal, so kind 45 appears as 2D; the 255 before it
// is the record's order. A null log means the text is not compared.
TEST(NoneType, CheckByKind)
{
    struct Case {
        uint32_t kind;
        int verbose;
        int result;
        const char *log;
    } cases[] = {
        {UP_UNK, 1, 0, ""},
        {UP_EXTENDED, 1, 0, ""},
        {UP_EXT2, 1, 0, "check_part_none 255 type 05: no test\n"},
        {UP_HFSX, 0, 0, ""},
        {45, 1, 0, "check_part_none 255 type 2D: no test\n"},
        {UP_FAT16, 0, 1, nullptr},
        {UP_NTFS, 0, 1, nullptr},
        {UP_EXFAT, 0, 1, nullptr},
        {UP_ISO, 0, 1, nullptr},
        {UP_OS2MB, 0, 1, nullptr},
        {UP_FREEBSD, 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        FreeDisk disk{rvtest::make_fake_disk(std::vector<uint8_t>(256 * 512, 0))};
        part_record rec;
        reset_part_record(&rec, &part_table_none);
        rec.upart_type = c.kind;
        rec.part_size = 256 * 512;
        LogCapture log;
        EXPECT_EQ(check_part_none(disk.disk, c.verbose, &rec, 0), c.result);
        if (c.log != nullptr) {
            EXPECT_EQ(log.text(), c.log);
        }
    }
}

// The geometry is taken as a whole or not at all: with 64 sectors per track, the valid head count
// and sector size are ignored too. The cases place the limits at 63 sectors and 255 heads, require
// at least one head, and need the boot signature. The call returns 0 whether or not it took
// anything.
TEST(NoneType, GeometryFromBootSector)
{
    struct Case {
        const char *name;
        bool signature;
        uint16_t sectors, heads, bytes;
        bool taken;
    } cases[] = {
        {"usual FAT geometry", true, 63, 255, 512, true},
        {"4 KiB sectors", true, 32, 64, 4096, true},
        {"one sector, one head", true, 1, 1, 1024, true},
        {"64 sectors per track", true, 64, 255, 512, false},
        {"256 heads", true, 63, 256, 512, false},
        {"no heads", true, 63, 0, 512, false},
        {"bytes per sector 0", true, 63, 255, 0, false},
        {"bytes per sector 520", true, 63, 255, 520, false},
        {"no signature", false, 63, 255, 512, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t sector[512] = {};
        // These are the FAT boot sector fields: bytes per sector at 11, sectors per track at 24
        // and heads at 26.
        put_le16(sector + 11, c.bytes);
        put_le16(sector + 24, c.sectors);
        put_le16(sector + 26, c.heads);
        if (c.signature)
            rvtable::put_signature(sector);
        // Four different starting values show which field was left alone. The cylinder count must
        // stay 7 even when the rest is taken, as the boot sector does not supply it.
        chs_geometry g = {7, 8, 9, 10};
        EXPECT_EQ(part_table_none.get_geometry_from_table(sector, 0, &g), 0);
        EXPECT_EQ(g.cylinders, 7u);
        EXPECT_EQ(g.sectors_per_head, c.taken ? c.sectors : 9u);
        EXPECT_EQ(g.heads_per_cylinder, c.taken ? c.heads : 8u);
        EXPECT_EQ(g.bytes_per_sector, c.taken ? c.bytes : 10u);
    }
}

TEST(NoneType, TrivialOperations)
{
    FreeDisk disk{rvtest::make_fake_disk(std::vector<uint8_t>(16 * 512, 0))};
    part_record *a = new_part_record(&part_table_none);
    part_record *b = new_part_record(&part_table_none);
    b->part_offset = 0; // overlapping records are fine for a type that writes nothing
    b->part_size = 100;
    FreeList list{insert_part_sorted(insert_part_sorted(nullptr, a, 1, nullptr), b, 1, nullptr)};
    // Ordering hands back the same list head and gives out no numbers, so the records keep 255.
    EXPECT_EQ(part_table_none.init_part_order(disk.disk, list.list), list.list);
    EXPECT_EQ(a->order, 255u);
    EXPECT_EQ(part_table_none.test_structure(list.list), 0);
    part_table_none.init_structure(disk.disk, list.list, 0);
    EXPECT_EQ(a->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
    EXPECT_EQ(b->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
    // Stepping forward on one record and back on the other shows that neither direction leaves the
    // primary status.
    part_table_none.status_forward(disk.disk, a);
    part_table_none.status_back(disk.disk, b);
    EXPECT_EQ(a->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
    EXPECT_EQ(b->status, static_cast<uint32_t>(PART_STATUS_PRIMARY));
    // A number without a name is stored as it is and still counts as known, while its name is
    // null. The "None" type therefore refuses no id; a real kind such as UP_NTFS differs only in
    // having a name.
    EXPECT_EQ(part_table_none.set_type_id(a, 1234), 0);
    EXPECT_EQ(part_table_none.get_type_id(a), 1234u);
    EXPECT_EQ(part_table_none.get_type_name(a), nullptr);
    EXPECT_EQ(part_table_none.is_type_known(a), 1);
    EXPECT_EQ(part_table_none.set_type_id(a, UP_NTFS), 0);
    EXPECT_STREQ(part_table_none.get_type_name(a), "NTFS");
}

// ---- robustness of detection over random first sectors ----

TEST(AutodetectRobustness, RandomAndTruncatedDisks)
{
    // The fixed seed makes the sequence repeatable, so the iteration number in a failure message
    // identifies the same disk on the next run.
    std::mt19937 rng(99173u);
    for (int iter = 0; iter < 1500; iter++) {
        // Sizes run from 0 bytes to 79 full sectors plus a tail of up to 511 bytes. For example, 3
        // sectors and a tail of 100 give 1,636 bytes, which ends in the middle of a sector.
        const uint32_t sectors = static_cast<uint32_t>(rng() % 80);
        std::vector<uint8_t> data(static_cast<size_t>(sectors) * 512 + rng() % 512);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        // give the usual signatures often, so that the readers go deeper
        for (size_t s = 0; s + 512 <= data.size(); s += 512) {
            if (rng() % 2 == 0)
                rvtable::put_signature(&data[s]);
            // One sector in four gets the outline of a boot sector: jump bytes at 0 and 2, an
            // eight-character system name at 3 to 10, and 512 bytes per sector at 11. The
            // remaining fields stay random, so the readers have to cope with absurd values behind
            // a plausible start.
            if (rng() % 4 == 0) {
                static const char *oem[] = {"MSDOS5.0", "NTFS    ", "EXFAT   ", "mkfs.fat"};
                memcpy(&data[s + 3], oem[rng() % 4], 8);
                data[s] = 0xEB;
                data[s + 2] = 0x90;
                put_le16(&data[s + 11], 512);
            }
        }
        // The GPT signature belongs at the start of sector 1. The size check keeps the copy inside
        // the buffer.
        if (data.size() >= 1024 && rng() % 3 == 0)
            memcpy(&data[512], "EFI PART", 8);
        FreeDisk disk{rvtest::make_fake_disk(data)};
        disk.disk->table_type = &part_table_none;
        FreeList list{read_part_table_auto(disk.disk)};
        const part_table_type *t = disk.disk->table_type;
        ASSERT_TRUE(t == &part_table_none || t == &part_table_gpt || t == &part_table_i386)
            << "iteration " << iter;
        ASSERT_TRUE(rvtable::list_well_formed(list.list, 4096)) << "iteration " << iter;
        // A GPT or Intel verdict may come with an empty list, but "None" must give exactly one
        // record of the disk's size, even when the disk has no bytes.
        if (t == &part_table_none) {
            ASSERT_NE(list.list, nullptr);
            EXPECT_EQ(list.list->next, nullptr);
            EXPECT_EQ(list.list->part->part_size, disk.disk->shown_size);
        }
    }
}

} // namespace
