// Helpers for the tests of found files, blocks and trees: a disk over bytes
// that frees itself, and a capture of what reaches the debug sink.
#ifndef RV_MODEL_SUPPORT_H
#define RV_MODEL_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "disklayer/image/part_record.h"
#include "disklayer/image/part_table.h"
#include "librv_src/librv/core/RVDisk.h"
#include "tests/support/test_support.h"

namespace rvtest {

// An RVDisk over a copy of bytes (a FakeDisk), freed with the object.
class MemoryDisk {
public:
    explicit MemoryDisk(const std::vector<uint8_t> &bytes, uint32_t sectorSize = 512);
    ~MemoryDisk();
    MemoryDisk(const MemoryDisk &) = delete;
    MemoryDisk &operator=(const MemoryDisk &) = delete;

    RVDisk *disk() { return &mDisk; }
    FakeDisk &fake() { return *fake_of(mDisk.mpDiskRecord); }

private:
    RVDisk mDisk;
};

// A heap part_record (freed by the partition object that takes it) of 4096
// bytes at offset 1024 with the given kind, MBR type id, table and status.
part_record *new_part_record(uint32_t upart, uint32_t mbr_type, const part_table_type *type,
                             uint32_t status = PART_STATUS_PRIMARY);

// Collects every text that reaches the debug sink while alive, with
// log_level 0 so that all levels pass.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &texts() const;
    // True when some captured text contains part.
    bool contains(const std::string &part) const;
    void clear();

private:
    int mSavedLevel;
};

} // namespace rvtest

#endif
