// Helpers of the application-state and worker-thread tests: the pages' start
// and poll protocol, a driver table that records its calls, a gate a worker
// can be held at, result trees over a disk and a disk whose first read waits.
#ifndef RV_QT_STATE_SUPPORT_H
#define RV_QT_STATE_SUPPORT_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"
#include "tests/support/model_support.h"
#include "tests/support/qt_print.h"
#include "ui/RVAppStatus.h"
#include "ui/RVDeviceListing.h"
#include "ui/RVScanModes.h"
#include "ui/RVStandardBox.h"

class RVDataRecoveryWizardFace;
class RVSelectDevicePage;

namespace uitest {

// Polls cond every 20 ms, as the pages do; false when it stays false for
// timeoutMs.
bool poll_until(const std::function<bool()> &cond, int timeoutMs = 120000);
// Waits, in the event loop, for the device page's listing of this visit to
// end; false when it does not end within timeoutMs.
bool wait_for_devices(RVSelectDevicePage &page, int timeoutMs = 120000);
// The device page shown with its hook, as a mode button shows it, and its
// listing waited for.
bool enter_device_page(RVDataRecoveryWizardFace &wizard);
// Waits for every listing the device page started, those it has left too, to
// end, and handles what they sent; false when one does not end.
bool wait_for_every_listing(RVSelectDevicePage &page);
// A whole run as the scanning (copy) page does it: set the start flag, poll
// the finish flag, clear the start flag. False when the run does not end.
bool run_scan(RVAppStatus &status);
bool run_copy(RVAppStatus &status);

// Every box the pages show while alive, in order; a box that asks is
// answered question (when it offers that button, else No when it offers No),
// any other Ok.
class BoxRecorder {
public:
    explicit BoxRecorder(QMessageBox::StandardButton question = QMessageBox::No);
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;
    std::vector<RVBoxRequest> asked;
};

// A worker holds at wait() until the test opens the gate; entered() tells
// the test that the worker got there.
class Gate {
public:
    void wait();
    bool entered(int timeoutMs = 60000);
    void open();

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mOpen = false;
};

// What one driver call saw.
struct DriverCall {
    std::string driver;
    RVPartition *partition; // null for the disk and recycle-bin drivers
    // The partition's record and disk at the time of the call.
    bool partitionHasRecord;
    RVDisk *partitionDisk;
    RVDisk *disk;
    bool wholeDisk;
    std::vector<RVPartition *> partitions; // the recycle-bin scan's list
    // The progress record and stop request as the driver found them.
    std::string stage;
    std::string item;
    uint64_t done;
    uint64_t total;
    bool stop;
};

// A driver table whose every driver records its call, appends one empty tree
// named after itself (unless appendsTree is cleared) and returns result. With untilStop set a driver loops,
// as an engine loop does, until stop_requested is set. With
// gate set it holds there first. With throws set it throws std::bad_alloc
// after appending its tree.
class RecordingDrivers {
public:
    RecordingDrivers();
    ~RecordingDrivers();
    static RVScanDrivers table();

    static int result;
    static bool appendsTree;
    static bool untilStop;
    static bool throws;
    static Gate *gate;
    static RVPartitionList recycleBinPartitions;
    static std::vector<DriverCall> calls();
    static void record(const DriverCall &call);
};

// One file or folder of a result tree; a file's bytes lie at offset on the
// tree's disk.
struct FileDef {
    int64_t id;
    int64_t parent;
    bool dir;
    std::string name;
    int64_t offset;
    int64_t size;
    bool selected;
};
boost::shared_ptr<RVDirTree> result_tree(const std::string &name, const std::vector<FileDef> &files, RVDisk *disk);

// An RVDisk over bytes whose first read (or heldRead-th, counted from 1)
// holds at the gate before it is made.
class HeldDisk {
public:
    HeldDisk(const std::vector<uint8_t> &bytes, Gate &gate, int heldRead = 1);
    ~HeldDisk();
    RVDisk *disk() { return mDisk.disk(); }
    rvtest::FakeDisk &fake() { return mDisk.fake(); }

private:
    rvtest::MemoryDisk mDisk;
};

// While alive, every read of every disk record the device page's listings
// open (of the one named only, when given) waits until release(), as a dying
// disk's reads take seconds; with holdNow false they go through until
// hold(). After fail() they fail at once instead, as a dead disk's do. A
// read on the GUI thread would freeze the window: it is noted and let
// through, so that a test fails instead of hanging.
class HeldListingReads {
public:
    explicit HeldListingReads(const std::string &only = std::string(), bool holdNow = true);
    ~HeldListingReads();
    HeldListingReads(const HeldListingReads &) = delete;
    HeldListingReads &operator=(const HeldListingReads &) = delete;
    // Waits until count reads wait; false (at once) when a read came on the
    // GUI thread.
    bool held(int count);
    bool readOnGuiThread();
    // The reads begun on the record named device (its device name).
    int readsOf(const std::string &device);
    void release();
    // The reads from now on wait again, until release(); held() counts
    // them afresh.
    void hold();
    // The reads from now on fail (-1, the buffer zeroed, errno EIO).
    void fail();

private:
    static disk_list_node *open(disk_open_observer observer, void *context);
    static int read(disk_record *record, void *buffer, uint32_t count, uint64_t offset);
    RVDiskOpener mPrevious;
};

// The progress record's texts and counters, each read under its mutex.
std::string progress_stage();
std::string progress_item();

} // namespace uitest

#endif
