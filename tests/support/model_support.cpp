/*
 * Builds disks and partition records in memory for tests and collects log text. The captured text
 * sits in one file-wide list that LogCapture objects share, so only one should be alive at a time:
 * a second one empties the list when it starts, and its end removes the hook for both.
 */
#include "tests/support/model_support.h"

#include <cstdlib>

#include "base/RVError.h"

namespace rvtest {

MemoryDisk::MemoryDisk(const std::vector<uint8_t> &bytes, uint32_t sectorSize)
    : mDisk(make_fake_disk(bytes, sectorSize))
{
}

MemoryDisk::~MemoryDisk()
{
    disk_record_free(mDisk.mpDiskRecord);
}

part_record *new_part_record(uint32_t upart, uint32_t mbr_type, const part_table_type *type,
                             uint32_t status)
{
    // calloc zeroes the record, so each field not set below starts at 0 or null.
    part_record *p = static_cast<part_record *>(calloc(1, sizeof(part_record)));
    p->upart_type = upart;
    p->mbr_type_id = mbr_type;
    p->table_type = type;
    p->status = status;
    p->part_size = 4096;
    p->part_offset = 1024;
    return p;
}

static std::vector<std::string> captured;

static void capture_hook(const std::string &text, int)
{
    captured.push_back(text);
}

LogCapture::LogCapture() : mSavedLevel(log_level)
{
    captured.clear();
    log_level = 0;
    SetDebugLogHook(capture_hook);
}

// The hook goes first, so nothing is added after the list is emptied.
LogCapture::~LogCapture()
{
    SetDebugLogHook(nullptr);
    log_level = mSavedLevel;
    captured.clear();
}

const std::vector<std::string> &LogCapture::texts() const
{
    return captured;
}

bool LogCapture::contains(const std::string &part) const
{
    for (const std::string &text : captured)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    captured.clear();
}

} // namespace rvtest
