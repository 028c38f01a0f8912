/*
 * Lets a test drive worker threads and device listings step by step and see what they were given.
 * poll_until sleeps without running an event loop, while wait_for_devices runs one so that the
 * page's signal can end the wait. The recording drivers all pass through recorded(), which stores
 * the snapshot made by call_of() and then acts on the static options of RecordingDrivers. HeldDisk
 * and HeldListingReads swap a disk record's pread pointer, which carries no object, so their state
 * lies in variables of this file and only one of each may be alive at a time.
 */
#include "tests/support/qt_state_support.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include "base/TaskProgress.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVPartition.h"
#include "ui/RVDataRecoveryWizardFace.h"
#include "ui/RVSelectDevicePage.h"

namespace uitest {

// Time is counted in sleeps, not by a clock, so a slow cond stretches the wait. With timeoutMs 100
// cond is checked at 0, 20, 40, 60, 80 and 100, then once more after the sixth sleep.
bool poll_until(const std::function<bool()> &cond, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        if (cond())
            return true;
        QThread::msleep(20);
    }
    return cond();
}

bool wait_for_devices(RVSelectDevicePage &page, int timeoutMs)
{
    if (page.listing()) {
        QEventLoop loop;
        QObject::connect(&page, &RVSelectDevicePage::devicesListed, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Either the signal or the timer ends the loop; asking the page again tells which of them it
    // was.
    return !page.listing();
}

bool enter_device_page(RVDataRecoveryWizardFace &wizard)
{
    wizard.showPage(wizard.devicePage, true);
    return wait_for_devices(*wizard.devicePage);
}

bool wait_for_every_listing(RVSelectDevicePage &page)
{
    // The limit of 120 seconds holds for each listing by itself, not for all of them together.
    for (RVDeviceListing *listing : page.findChildren<RVDeviceListing *>())
        if (!listing->wait(120000))
            return false;
    // A plain sendPostedEvents() can leave deferred deletions pending, so they are asked for by
    // type. They come second because the events handled first may themselves call deleteLater().
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
}

bool run_scan(RVAppStatus &status)
{
    status.setStartScan(true);
    const bool finished = poll_until([&status] { return status.finishScan(); });
    // The start flag is cleared after a timeout too, so a run that failed to end does not leave it
    // set.
    status.setStartScan(false);
    return finished;
}

bool run_copy(RVAppStatus &status)
{
    status.setStartRecover(true);
    const bool finished = poll_until([&status] { return status.finishRecover(); });
    status.setStartRecover(false);
    return finished;
}

void Gate::wait()
{
    // Both flags are set under the mutex and never reset: entered() succeeds even when it is
    // called after the worker arrived, and once the gate is open each later wait() returns at
    // once.
    std::unique_lock<std::mutex> lock(mMutex);
    mEntered = true;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen; });
}

bool Gate::entered(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mEntered; });
}

void Gate::open()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
}

// ---- recording drivers ----

namespace {

std::mutex g_calls_mutex;
std::vector<DriverCall> g_calls;

DriverCall call_of(const char *driver, RVPartition *partition, RVDisk *disk, bool wholeDisk)
{
    // The values are positional and must follow the field order of DriverCall.
    DriverCall call{driver, partition, false, nullptr, disk, wholeDisk, {}, "", "", 0, 0, false};
    if (partition != nullptr) {
        // Taken now, since the partition may have changed or gone by the time a test looks at the
        // call.
        call.partitionHasRecord = partition->mpPart != nullptr;
        call.partitionDisk = partition->mpDisk;
    }
    call.stage = progress_stage();
    call.item = progress_item();
    {
        // Each counter has a mutex of its own, so done and total are two separate readings and not
        // one joint snapshot.
        boost::mutex::scoped_lock lock(task_progress.done_mutex);
        call.done = task_progress.done;
    }
    {
        boost::mutex::scoped_lock lock(task_progress.total_mutex);
        call.total = task_progress.total;
    }
    call.stop = stop_requested;
    return call;
}

// Records the call, appends a tree named after the driver, then holds as asked.
int recorded(RVDirTreeList &results, const DriverCall &call)
{
    // Recording comes before the gate, so a test that has seen entered() return true already finds
    // this call in calls(). The tree is also in place before any hold, stop loop or throw, which
    // gives a test partial results to look for.
    RecordingDrivers::record(call);
    if (RecordingDrivers::appendsTree)
        results.push_back(result_tree(call.driver, {}, nullptr));
    if (RecordingDrivers::gate != nullptr)
        RecordingDrivers::gate->wait();
    if (RecordingDrivers::untilStop) {
        // Without a stop request this loop does not end, so a test that sets untilStop has to
        // raise one.
        while (!stop_requested)
            QThread::msleep(1);
    }
    if (RecordingDrivers::throws)
        throw std::bad_alloc();
    return RecordingDrivers::result;
}

int recording_undelete(RVDirTreeList &results, RVPartition &partition, RVDisk *disk)
{
    return recorded(results, call_of("ScanDeletedFileRecord", &partition, disk, false));
}

int recording_unformat(RVDirTreeList &results, RVPartition &partition, RVDisk *disk)
{
    return recorded(results, call_of("ScanUnformat", &partition, disk, false));
}

int recording_lost_partitions(RVDirTreeList &results, RVDisk *disk, RVReadFailureWatch &)
{
    return recorded(results, call_of("ScanPartRecovery", nullptr, disk, false));
}

int recording_deep(RVDirTreeList &results, RVPartition &partition, RVDisk *disk, bool wholeDisk)
{
    return recorded(results, call_of("ScanDeepRecovery", &partition, disk, wholeDisk));
}

int recording_recycle_bin(RVDirTreeList &results, RVPartitionList &partitions)
{
    DriverCall call = call_of("ScanRecbin", nullptr, nullptr, false);
    // Raw pointers: they identify the partitions for comparison but do not keep them alive.
    for (const boost::shared_ptr<RVPartition> &partition : partitions)
        call.partitions.push_back(partition.get());
    return recorded(results, call);
}

RVPartitionList recording_fixed_partitions()
{
    return RecordingDrivers::recycleBinPartitions;
}

} // namespace

int RecordingDrivers::result = 0;
bool RecordingDrivers::appendsTree = true;
bool RecordingDrivers::untilStop = false;
bool RecordingDrivers::throws = false;
Gate *RecordingDrivers::gate = nullptr;
RVPartitionList RecordingDrivers::recycleBinPartitions;

// Clears only the calls of an earlier recorder. The options are left as they are, since the
// destructor puts them back to their defaults.
RecordingDrivers::RecordingDrivers()
{
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_calls.clear();
}

RecordingDrivers::~RecordingDrivers()
{
    result = 0;
    appendsTree = true;
    untilStop = false;
    throws = false;
    gate = nullptr;
    recycleBinPartitions.clear();
}

RVScanDrivers RecordingDrivers::table()
{
    return RVScanDrivers{recording_undelete, recording_unformat, recording_lost_partitions,
                         recording_deep,     recording_recycle_bin, recording_fixed_partitions};
}

// Returns a copy made under the mutex, so a test can walk it while a worker goes on recording.
std::vector<DriverCall> RecordingDrivers::calls()
{
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    return g_calls;
}

void RecordingDrivers::record(const DriverCall &call)
{
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_calls.push_back(call);
}

// ---- trees and disks ----

boost::shared_ptr<RVDirTree> result_tree(const std::string &name, const std::vector<FileDef> &files, RVDisk *disk)
{
    boost::shared_ptr<RVDirTree> tree(new RVDirTree());
    tree->mName = name;
    tree->mRoot->Name = name;
    for (const FileDef &f : files) {
        boost::shared_ptr<RVFileDescriptor> file(new RVFileDescriptor());
        file->ID = f.id;
        file->ParentID = f.parent;
        file->IsDirectory = f.dir;
        file->Name = f.name;
        file->Selected = f.selected;
        // A file gets its whole content as one block; a folder gets none, and its offset and size
        // are ignored.
        if (!f.dir)
            file->AddDataBlock(f.offset, f.size, disk);
        tree->Insert(file);
    }
    // Runs once, after the last Insert, so that the complete set of ID and ParentID pairs is there
    // to build from.
    tree->BuildDirTree();
    return tree;
}

namespace {

Gate *g_held_gate = nullptr;
int (*g_held_inner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
int g_held_reads_left = 1;

int held_pread(disk_record *disk, void *buffer, uint32_t count, uint64_t offset)
{
    // Counts down to the read to hold: with heldRead 3 the counter goes 2, 1, 0 and the third read
    // waits. The first test keeps it at 0 afterwards, so later reads pass; a heldRead of 0 holds
    // none.
    if (g_held_reads_left > 0 && --g_held_reads_left == 0)
        g_held_gate->wait();
    return g_held_inner(disk, buffer, count, offset);
}

} // namespace

HeldDisk::HeldDisk(const std::vector<uint8_t> &bytes, Gate &gate, int heldRead) : mDisk(bytes)
{
    g_held_gate = &gate;
    g_held_reads_left = heldRead;
    // The original function must be saved before the pointer is replaced, or held_pread would end
    // up calling itself.
    g_held_inner = mDisk.disk()->mpDiskRecord->pread;
    mDisk.disk()->mpDiskRecord->pread = held_pread;
}

HeldDisk::~HeldDisk()
{
    // The destructor's body runs before mDisk is destroyed, so the record is still there to be
    // restored.
    mDisk.disk()->mpDiskRecord->pread = g_held_inner;
    g_held_gate = nullptr;
}

std::string progress_stage()
{
    boost::mutex::scoped_lock lock(task_progress.stage_mutex);
    return task_progress.stage_text;
}

std::string progress_item()
{
    boost::mutex::scoped_lock lock(task_progress.item_mutex);
    return task_progress.current_item;
}

BoxRecorder::BoxRecorder(QMessageBox::StandardButton question)
{
    // The hook holds this object's address, so the destructor has to remove it. With question Yes,
    // a box offering Yes and No gets Yes, one offering No but not Yes gets No, and one with
    // neither gets Ok.
    setStandardBoxHook([this, question](const RVBoxRequest &r) {
        asked.push_back(r);
        if (r.buttons.testFlag(question))
            return question;
        return r.buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    });
}

BoxRecorder::~BoxRecorder()
{
    setStandardBoxHook(nullptr);
}

namespace {
std::mutex heldMutex;
std::condition_variable heldChanged;
int heldCount = 0;
bool heldReleased = false;
bool heldOnGuiThread = false;
bool heldFail = false;
std::map<std::string, int> heldReads;
std::string heldOnly;
int (*heldInner)(disk_record *, void *, uint32_t, uint64_t) = nullptr;
} // namespace

HeldListingReads::HeldListingReads(const std::string &only, bool holdNow)
{
    {
        // The state outlives each object, so it is set afresh before the opener is installed and a
        // first read can arrive.
        std::lock_guard<std::mutex> lock(heldMutex);
        heldCount = 0;
        heldReleased = !holdNow;
        heldFail = false;
        heldOnGuiThread = false;
        heldReads.clear();
        heldOnly = only;
    }
    mPrevious = SetDiskOpener(&open);
}

HeldListingReads::~HeldListingReads()
{
    // Wakes the readers still waiting; otherwise their threads would stay blocked after this
    // object is gone.
    release();
    SetDiskOpener(mPrevious);
}

bool HeldListingReads::held(int count)
{
    std::unique_lock<std::mutex> lock(heldMutex);
    // A GUI-thread read also ends the wait, and the second half then turns the result into false.
    // Up to 60 seconds pass before too few reads count as a failure.
    return heldChanged.wait_for(lock, std::chrono::seconds(60),
                                [count] { return heldOnGuiThread || heldCount >= count; }) &&
           !heldOnGuiThread;
}

bool HeldListingReads::readOnGuiThread()
{
    std::lock_guard<std::mutex> lock(heldMutex);
    return heldOnGuiThread;
}

int HeldListingReads::readsOf(const std::string &device)
{
    std::lock_guard<std::mutex> lock(heldMutex);
    const auto found = heldReads.find(device);
    return found == heldReads.end() ? 0 : found->second;
}

void HeldListingReads::release()
{
    std::lock_guard<std::mutex> lock(heldMutex);
    heldReleased = true;
    heldChanged.notify_all();
}

void HeldListingReads::hold()
{
    std::lock_guard<std::mutex> lock(heldMutex);
    // Reads are counted as they arrive and not taken off on release. Without this reset, two reads
    // released earlier would make held(1) true before a new one waits.
    heldCount = 0;
    heldReleased = false;
}

void HeldListingReads::fail()
{
    std::lock_guard<std::mutex> lock(heldMutex);
    // Nobody is woken: a read already waiting stays until release() and is then made normally,
    // while later ones fail.
    heldFail = true;
}

disk_list_node *HeldListingReads::open(disk_open_observer observer, void *context)
{
    disk_list_node *list = RVDisk::OpenDisks(observer, context);
    for (disk_list_node *node = list; node != nullptr; node = node->next) {
        // One variable serves the whole list, so the records are expected to share the same pread
        // function.
        heldInner = node->disk->pread;
        node->disk->pread = &read;
    }
    return list;
}

int HeldListingReads::read(disk_record *record, void *buffer, uint32_t count, uint64_t offset)
{
    {
        std::unique_lock<std::mutex> lock(heldMutex);
        const std::string device = record->device_name ? record->device_name : "";
        // Counts before any decision, so reads that pass, fail or wait are all included in
        // readsOf().
        heldReads[device]++;
        if (!heldOnly.empty() && device != heldOnly) {
            // Another disk's read goes through.
        } else if (heldFail) {
            memset(buffer, 0, count);
            errno = EIO;
            return -1;
        } else if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            heldOnGuiThread = true;
        } else {
            // The wait gives up the mutex, so further reads can arrive and be counted while this
            // one is held.
            heldCount++;
            heldChanged.notify_all();
            heldChanged.wait(lock, [] { return heldReleased; });
        }
    }
    // Made after the lock's scope has ended, so a slow read blocks neither other readers nor the
    // test's calls.
    return heldInner(record, buffer, count, offset);
}

} // namespace uitest
