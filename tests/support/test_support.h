// Helpers shared by the tests: scratch folders, external tools and a fake
// disk record over a byte buffer.
#ifndef RV_TEST_SUPPORT_H
#define RV_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "disklayer/disk_record.h"

namespace rvtest {

// A fresh empty folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return mPath; }
    std::string file(const std::string &name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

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

bool have_tool(const std::string &name);
// Runs a shell command quietly; returns its exit status.
int run(const std::string &command);
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &data);
std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed);
std::string sha256_of(const std::string &path);

// A disk over memory. Reads that touch a sector listed in bad_sectors fail
// (-1, buffer zeroed), like a device with an unreadable sector; reads past
// the end return what exists.
struct FakeDisk {
    disk_record record;
    std::vector<uint8_t> data;
    std::set<uint64_t> bad_sectors;
    struct Read {
        uint64_t offset;
        uint32_t count;
    };
    std::vector<Read> reads;
    std::vector<uint8_t> written_log;
};

// Makes a heap disk_record (freed by disk_record_free) over a copy of data.
disk_record *make_fake_disk(const std::vector<uint8_t> &data, uint32_t sector_size = 512);
FakeDisk *fake_of(disk_record *disk);

} // namespace rvtest

#endif
