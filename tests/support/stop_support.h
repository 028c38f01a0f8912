// A user's Stop arriving while the scanned disk is being read: a job's stop
// asked from inside a chosen read, and the reads the job still makes after.
#ifndef RV_STOP_SUPPORT_H
#define RV_STOP_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "disklayer/image/disk_record.h"

namespace rvtest {

// Counts the reads of record while alive (pread and pread_buffer); when nth
// is not 0, calls ask (which asks the job's stop) at the start of the nth
// read and counts the reads begun after it. One at a time; the reads may
// come from any thread.
class StopAfterReads {
public:
    StopAfterReads(disk_record *record, uint64_t nth, std::function<void()> ask);
    ~StopAfterReads();
    StopAfterReads(const StopAfterReads &) = delete;
    StopAfterReads &operator=(const StopAfterReads &) = delete;

    uint64_t reads() const { return mReads; }
    uint64_t readsAfterStop() const { return mAfter; }
    bool stopAsked() const { return mNth != 0 && mReads >= mNth; }

private:
    static int CountedPread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);
    static const void *CountedPreadBuffer(disk_record *disk, void *buffer, uint32_t count, uint64_t offset);
    void Count();

    disk_record *mRecord;
    uint64_t mNth;
    std::function<void()> mAsk;
    int (*mPread)(disk_record *, void *, uint32_t, uint64_t);
    const void *(*mPreadBuffer)(disk_record *, void *, uint32_t, uint64_t);
    std::atomic<uint64_t> mReads{0};
    std::atomic<uint64_t> mAfter{0};
};

} // namespace rvtest

#endif
