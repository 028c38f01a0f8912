/*
 * Counts the reads made through one disk record and calls a test's function at the nth of them.
 * The constructor puts counting wrappers in place of the record's two read functions and the
 * destructor restores them, so the record must outlive this object. The wrappers find their object
 * through active, which allows one at a time.
 */
#include "tests/support/stop_support.h"

#include <cassert>

namespace rvtest {

static StopAfterReads *active = nullptr;
// A back end's pread_buffer may read through its own pread: one read.
static thread_local bool inBufferRead = false;

StopAfterReads::StopAfterReads(disk_record *record, uint64_t nth, std::function<void()> ask)
    : mRecord(record), mNth(nth), mAsk(std::move(ask)), mPread(record->pread),
      mPreadBuffer(record->pread_buffer)
{
    assert(active == nullptr);
    active = this;
    record->pread = CountedPread;
    record->pread_buffer = CountedPreadBuffer;
}

StopAfterReads::~StopAfterReads()
{
    mRecord->pread = mPread;
    mRecord->pread_buffer = mPreadBuffer;
    active = nullptr;
}

void StopAfterReads::Count()
{
    // With mNth 3, reads 1 and 2 just pass, the third calls mAsk before it is made, and later ones
    // add to mAfter. With 0 reads are only counted.
    const uint64_t n = ++mReads;
    if (mNth == 0 || n < mNth)
        return;
    if (n == mNth)
        mAsk();
    else
        ++mAfter;
}

int StopAfterReads::CountedPread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    if (!inBufferRead)
        active->Count();
    return active->mPread(disk, buffer, count, offset);
}

const void *StopAfterReads::CountedPreadBuffer(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    active->Count();
    inBufferRead = true;
    const void *data = active->mPreadBuffer(disk, buffer, count, offset);
    inBufferRead = false;
    return data;
}

} // namespace rvtest
