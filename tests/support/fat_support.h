// Helpers of the FAT and file-system signature tests: log capture, image
// disks, record comparison and command output.
#ifndef RV_FAT_SUPPORT_H
#define RV_FAT_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/part_record.h"

#include "tests/support/test_support.h"

namespace fattest {

// Image times are local times: an object of this type made before any test
// runs pins the zone to UTC (also for mtools) and lets mtools skip its
// geometry check.
struct FixedImageEnvironment {
    FixedImageEnvironment();
};

// Collects the engine log (all levels the engine uses) for one scope.
using LogCapture = rvtest::CapturedLog;

// Owns a disk_record; frees it with disk_record_free.
class Disk {
public:
    explicit Disk(disk_record *disk = nullptr) : mDisk(disk) {}
    ~Disk();
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;
    Disk(Disk &&other) noexcept : mDisk(other.mDisk) { other.mDisk = nullptr; }
    disk_record *get() const { return mDisk; }
    disk_record *operator->() const { return mDisk; }
    explicit operator bool() const { return mDisk != nullptr; }

private:
    disk_record *mDisk;
};

// The image file opened read-only through the plain-file back end.
Disk open_image(const std::string &path);
// A fake disk over a copy of data.
Disk memory_disk(const std::vector<uint8_t> &data, uint32_t sector_size = 512);

// A zeroed record with order 255, no table type, at the given place.
part_record make_record(uint64_t offset = 0, uint64_t size = 0);
bool same_record(const part_record &a, const part_record &b);

// Standard output of a shell command (stderr dropped); empty on failure.
std::string run_output(const std::string &command);
// Bytes [offset, offset + count) of a file.
std::vector<uint8_t> read_range(const std::string &path, uint64_t offset, size_t count);
// Writes bytes into an existing file at offset without truncating it.
void patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes);

} // namespace fattest

#endif
