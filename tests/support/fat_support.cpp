/*
 * Supplies tests with disks, blank partition records and raw file bytes. A disk, whether opened
 * from a path or built over bytes in memory, comes back in an owner that frees it, so pointers
 * taken from it must not outlive that owner. Failed commands and reads show up as empty or short
 * results, not as errors.
 */
#include "tests/support/fat_support.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "disklayer/image/engine_log.h"
#include "tests/support/test_support.h"

namespace fattest {

Disk::~Disk()
{
    // Null after a move, so only the last owner frees the record.
    if (mDisk != nullptr)
        disk_record_free(mDisk);
}

FixedImageEnvironment::FixedImageEnvironment()
{
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
}

Disk open_image(const std::string &path)
{
    return Disk(file_test_availability(path.c_str(), 0, nullptr, 0));
}

Disk memory_disk(const std::vector<uint8_t> &data, uint32_t sector_size)
{
    return Disk(rvtest::make_fake_disk(data, sector_size));
}

part_record make_record(uint64_t offset, uint64_t size)
{
    part_record r;
    // same_record compares raw memory, so padding bytes have to start at zero too.
    memset(&r, 0, sizeof r);
    r.order = 255;
    r.part_offset = offset;
    r.part_size = size;
    return r;
}

bool same_record(const part_record &a, const part_record &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

std::string run_output(const std::string &command)
{
    // The parentheses make the redirection cover a whole list or pipeline, not just its last
    // command.
    std::string full = "(" + command + ") 2>/dev/null";
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<uint8_t> read_range(const std::string &path, uint64_t offset, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> out(count, 0);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(count));
    // Keeps only what was read: 512 bytes asked for 100 before the end give 100, an unopened file
    // none.
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

void patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace fattest
