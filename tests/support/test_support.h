// Helpers of the disk-layer tests: a capture of the engine log and a fake
// disk record over a byte buffer; the platform helpers come with them.
#ifndef RV_TEST_SUPPORT_H
#define RV_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "disklayer/image/disk_record.h"
#include "tests/support/platform_support.h"

namespace rvtest {

// Sends the engine log to memory while alive, with the given level mask
// (every level the engine uses by default); text() returns what came.
class CapturedLog {
public:
    explicit CapturedLog(unsigned int mask = 0x3FE);
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;
    std::string text();
    void clear();

private:
    void open();
    void close();
    char *mBuffer = nullptr;
    size_t mSize = 0;
    FILE *mStream = nullptr;
    unsigned int mOldMask;
};

// What a fixed text field of a disk record (long_text, short_text) holds of
// text: as much as fits before the terminator.
std::string field_holds(const std::string &text, size_t field_size);

// The bytes of the heap the process holds now, as its allocator counts them
// (AddressSanitizer's own under it), to show that memory stays flat.
size_t heap_in_use();

// A disk over memory. Reads that touch a sector listed in bad_sectors fail
// (-1, buffer zeroed; or short, see short_reads), like a device with an
// unreadable sector; reads past
// the end return what exists.
struct FakeDisk {
    disk_record record;
    std::vector<uint8_t> data;
    std::set<uint64_t> bad_sectors;
    // The other fault kind: a read stops at its first bad sector and returns
    // the bytes before it (-1 when that is the first sector).
    bool short_reads = false;
    struct Read {
        uint64_t offset;
        uint32_t count;
    };
    std::vector<Read> reads;
    std::vector<size_t> read_page_offsets; // of each read's buffer
    std::vector<uint8_t> written_log;
};

// Makes a heap disk_record (freed by disk_record_free) over a copy of data.
disk_record *make_fake_disk(const std::vector<uint8_t> &data, uint32_t sector_size = 512);
FakeDisk *fake_of(disk_record *disk);

} // namespace rvtest

#endif
