#include "tests/support/model_support.h"

#include "librv_src/librv/services/RVError.h"

namespace rvtest {

MemoryDisk::MemoryDisk(const std::vector<uint8_t> &bytes, uint32_t sectorSize)
    : mDisk(make_fake_disk(bytes, sectorSize))
{
}

MemoryDisk::~MemoryDisk()
{
    disk_record_free(mDisk.mpDiskRecord);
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
