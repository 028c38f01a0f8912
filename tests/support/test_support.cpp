/*
 * Captures the engine log in memory and provides a disk record whose reads and writes work on a
 * byte vector. CapturedLog swaps the engine's global log mask and file for its own, so captures
 * must end in the reverse order of their start. make_fake_disk hangs a FakeDisk on backend_data
 * and installs the callbacks, which reach it again through fake_of until fake_clean deletes it.
 */
#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
// gcc says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang
// by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define RV_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RV_ASAN_HEAP 1
#endif
#endif
#ifdef RV_ASAN_HEAP
#include <sanitizer/allocator_interface.h>
#endif

#include "disklayer/image/engine_log.h"

namespace rvtest {

CapturedLog::CapturedLog(unsigned int mask) : mOldMask(log_set_mask(mask))
{
    open();
}

CapturedLog::~CapturedLog()
{
    close();
    log_set_mask(mOldMask);
}

void CapturedLog::open()
{
    mStream = open_memstream(&mBuffer, &mSize);
    log_set_file(mStream);
}

// The log is detached first so that the engine never holds a closed stream. The buffer is freed
// after fclose, because the memory stream still uses it until then.
void CapturedLog::close()
{
    log_set_file(nullptr);
    if (mStream != nullptr)
        fclose(mStream);
    free(mBuffer);
    mStream = nullptr;
    mBuffer = nullptr;
    mSize = 0;
}

std::string CapturedLog::text()
{
    // A memory stream brings mBuffer and mSize up to date only on a flush or close.
    fflush(mStream);
    return std::string(mBuffer != nullptr ? mBuffer : "", mSize);
}

void CapturedLog::clear()
{
    close();
    open();
}

// A field of 5 bytes holds "Fake" of "Fake disk". Size 0 is handled apart because 0 - 1 would wrap
// and keep the whole text.
std::string field_holds(const std::string &text, size_t field_size)
{
    return field_size == 0 ? std::string() : text.substr(0, field_size - 1);
}

size_t heap_in_use()
{
#ifdef RV_ASAN_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    // Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so both
    // are added.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// ---- fake disk ----

FakeDisk *fake_of(disk_record *disk)
{
    return static_cast<FakeDisk *>(disk->backend_data);
}

static int fake_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    FakeDisk *f = fake_of(disk);
    // The read is logged before any check, so failed reads are counted too.
    f->reads.push_back({offset, count});
    f->read_page_offsets.push_back(reinterpret_cast<uintptr_t>(buffer) % 4096);
    memset(buffer, 0, count);
    const uint64_t ss = disk->sector_size;
    // Visits each sector the range touches, even in part: offset 1000 with 100 bytes covers
    // sectors 1 and 2 of 512 bytes.
    for (uint64_t s = offset / ss; s * ss < offset + count; s++)
        if (f->bad_sectors.count(s)) {
            if (!f->short_reads || s * ss <= offset)
                return -1;
            // With sector 2 bad, a read of 2048 bytes at 512 is cut to 1024 - 512 = 512 bytes.
            count = static_cast<uint32_t>(s * ss - offset);
            break;
        }
    if (offset >= f->data.size())
        return -1;
    uint64_t n = count;
    if (offset + n > f->data.size())
        n = f->data.size() - offset;
    memcpy(buffer, f->data.data() + offset, n);
    return static_cast<int>(n);
}

static const void *fake_pread_buffer(disk_record *disk, void *buffer, uint32_t count,
                                     uint64_t offset)
{
    // A short read also gives null here, so a caller never takes a partly filled buffer for a full
    // one.
    return fake_pread(disk, buffer, count, offset) == static_cast<int>(count) ? buffer : nullptr;
}

static int fake_pwrite(disk_record *disk, const void *buffer, uint32_t count, uint64_t offset)
{
    FakeDisk *f = fake_of(disk);
    // Set before the range check, so a refused write marks the disk as well.
    disk->written = 1;
    if (offset + count > f->data.size())
        return -1;
    memcpy(f->data.data() + offset, buffer, count);
    return static_cast<int>(count);
}

static int fake_sync(disk_record *)
{
    return 0;
}

static int fake_clean(disk_record *disk)
{
    delete fake_of(disk);
    disk->backend_data = nullptr;
    return 0;
}

static const char *fake_description(disk_record *disk)
{
    snprintf(disk->long_text, sizeof disk->long_text, "Fake %s", disk->device_name);
    return disk->long_text;
}

static const char *fake_description_short(disk_record *disk)
{
    snprintf(disk->short_text, sizeof disk->short_text, "Fake %s", disk->device_name);
    return disk->short_text;
}

disk_record *make_fake_disk(const std::vector<uint8_t> &data, uint32_t sector_size)
{
    disk_record *disk = static_cast<disk_record *>(alloc_zeroed_or_exit(sizeof(disk_record)));
    FakeDisk *f = new FakeDisk();
    f->data = data;
    disk->backend_data = f;
    disk->device_name = strdup("fake");
    disk->sector_size = sector_size;
    disk->geometry.heads_per_cylinder = 255;
    disk->geometry.sectors_per_head = 63;
    disk->geometry.bytes_per_sector = sector_size;
    disk->real_size = data.size();
    disk->shown_size = data.size();
    disk->display_unit = 2;
    disk->pread = fake_pread;
    disk->pread_buffer = fake_pread_buffer;
    disk->pwrite = fake_pwrite;
    disk->sync = fake_sync;
    disk->clean = fake_clean;
    disk->description = fake_description;
    disk->description_short = fake_description_short;
    return disk;
}

} // namespace rvtest
