// Fixtures for the partition-table tests: MBR and GPT sectors built byte by
// byte, the truth that sfdisk and sgdisk report about an image, image disks
// and a capture of the engine log.
#ifndef RV_TABLE_SUPPORT_H
#define RV_TABLE_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"

#include "tests/support/test_support.h"

namespace rvtable {

// Free a partition list or a disk record at the end of a scope.
struct FreeList {
    part_list_node *list;
    ~FreeList() { free_part_list(list); }
};

struct FreeDisk {
    disk_record *disk;
    ~FreeDisk() { disk_record_free(disk); }
};

// One MBR/EBR entry at index 0..3 of the sector at base; CHS from a 255-head,
// 63-sector geometry (cylinders past 1023 saturate).
void put_mbr_entry(uint8_t *sector, int index, uint8_t boot, uint8_t type, uint32_t lba,
                   uint32_t count);
void put_signature(uint8_t *sector);

// A GPT entry for build_gpt.
struct GptEntry {
    uint8_t type_guid[16];
    uint8_t unique_guid[16];
    uint64_t first_lba;
    uint64_t last_lba;
    std::vector<uint16_t> name; // UCS-2 units, at most 36
};

// Header fields of build_gpt; defaults describe a sound table on a disk of
// disk_sectors sectors.
struct GptLayout {
    uint32_t header_size = 92;
    uint64_t self_lba = 1;
    uint64_t first_usable = 34;
    uint64_t last_usable = 0; // 0: disk_sectors - 34
    uint64_t array_lba = 2;
    uint32_t entry_count = 128;
    uint32_t entry_size = 128;
    bool bad_header_crc = false;
    bool bad_array_crc = false;
};

// Writes a protective MBR, the header at LBA 1 and the entry array into disk
// (512-byte sectors). Entries beyond the array are dropped.
void build_gpt(std::vector<uint8_t> &disk, const GptLayout &layout,
               const std::vector<GptEntry> &entries);

// Parses "xx" hex text GUID "EBD0A0A2-B9E5-..." into the on-disk byte order.
bool guid_from_text(const std::string &text, uint8_t out[16]);
std::string guid_to_text(const uint8_t guid[16]);

// One partition as sfdisk --dump reports it.
struct SfdiskPart {
    unsigned number;
    uint64_t start;
    uint64_t size;
    unsigned type;
    bool bootable;
};
std::vector<SfdiskPart> sfdisk_dump(const std::string &image);

// One partition as sgdisk -i reports it.
struct SgdiskPart {
    unsigned number;
    std::string type_guid;
    std::string unique_guid;
    uint64_t first;
    uint64_t last;
    std::string name;
};
bool sgdisk_info(const std::string &image, unsigned number, SgdiskPart &out);

// Output of a shell command.
std::string capture(const std::string &command);

// The records of a list in order (borrowed pointers).
std::vector<part_record *> list_records(part_list_node *list);
// 1 when the list is sorted by offset, then size, and linked both ways.
bool list_well_formed(const part_list_node *list, size_t limit);

// Opens an image read-only through the plain-file back end.
class ImageDisk {
public:
    ImageDisk(const std::string &path, const part_table_type *type);
    ~ImageDisk();
    ImageDisk(const ImageDisk &) = delete;
    ImageDisk &operator=(const ImageDisk &) = delete;
    disk_record *get() const { return mDisk; }
    disk_record *operator->() const { return mDisk; }

private:
    disk_record *mDisk;
};

// Routes the engine log into a temporary file with every level enabled;
// restores the mask and detaches the file when destroyed.
class LogCapture : public rvtest::CapturedLog {
public:
    LogCapture() : rvtest::CapturedLog(0xFFFFFFFFu) {}
};

} // namespace rvtable

#endif
