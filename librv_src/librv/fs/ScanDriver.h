// What the scan-mode drivers share: the result list they append to, the
// result trees they make, what they return and the way they report a failure
// of their own.
#ifndef RV_SCANDRIVER_H
#define RV_SCANDRIVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"

class RVDisk;
class RVFATPartition;
class RVNTFSMFTRecord;
class RVNTFSPartition;
class RVPartition;

// Result of a driver. SCAN_DONE: the scan ran (an empty list then means that
// nothing was found, or that a stop request ended it). Any negative value:
// the scan failed and the failure was reported; the list may hold what was
// found before the failure.
enum ScanDriverResult : int { SCAN_DONE = 0, SCAN_FAILED = -1 };

inline bool ScanFailed(int result)
{
    return result < 0;
}

// A new, empty result tree whose own name and root name are both name.
boost::shared_ptr<RVDirTree> NewResultTree(const std::string &name);

// A size in GiB (bytes / 2^30) as %g writes it: 100, 1.5, 465.762; the
// number in the names of lost-partition trees.
std::string SizeInGiBText(uint64_t bytes);

// The text a failed driver reports: "<driver> Failed!请联系软件开发者"; when
// reads of disk found unreadable sectors, "<driver> Failed!无法读取扇区(扇区
// a-b, c)，已跳过这些扇区中的文件系统信息" instead.
std::string ScanFailureText(const std::string &driver, const RVDisk *disk = nullptr);

// A driver's failure exit: ScanFailureText as an error, to the console and to
// the report. Returns SCAN_FAILED for the driver to hand back. A driver that
// gives up once its job's stop is asked has not failed: nothing is reported,
// and SCAN_DONE is returned (the scan is told as stopped).
int ReportScanFailure(const std::string &driver, const RVDisk *disk = nullptr);

// The modes that read a file system's directories read NTFS, FAT16 and
// FAT32; FAT12 and the others are left to deep recovery.
bool FileSystemIsRead(const RVPartition &partition);

// What a driver given a partition of a file system it does not read tells
// (the words the device page uses), as an error. Returns SCAN_FAILED.
extern const char UNREAD_FILE_SYSTEM_TEXT[];
int ReportUnreadFileSystem();

// The sectors of the scanned disks that reads find unreadable while a scan
// runs, and those of the scanned partitions that lie past their disk's end.
// A result built over them lacks what they held, whatever the driver
// returned: Report fails the scan and says how much could not be read.
class RVReadFailureWatch {
public:
    // Counts from now on for disk (null and repeated disks are ignored).
    void Watch(const RVDisk *disk);
    // Watches the partition's disk; the partition's sectors past that
    // disk's end (its volume's where that claims more) count as unreadable.
    void Watch(const RVPartition &partition);
    // "无法读取N个扇区(共X KB)：扇区a-b, c" per disk that met unreadable
    // sectors, the size below 1 KB in bytes ("共512字节"), and sectors past
    // the disk's end after the others ("；扇区d-e超出磁盘末尾"); none when
    // no such disk.
    std::vector<std::string> FailureTexts() const;
    // result when no watched disk met an unreadable sector; else each
    // FailureText reported as an error and SCAN_FAILED. Ends the job that
    // each watched disk's read cache ran since the disk was watched (what
    // it met is still told until the disk's next job starts).
    int Report(int result);

private:
    struct Watched {
        const RVDisk *disk;
        uint64_t before;
        uint64_t job; // of the disk's read cache
        // Sectors past the disk's end, as [first, last], in order and apart.
        std::vector<std::pair<uint64_t, uint64_t>> pastEnd;
    };
    Watched &WatchedOf(const RVDisk *disk);
    std::vector<Watched> mDisks;
};

// A partition whose record names FAT (NTFS) as an object of that class: the
// partition itself when it is one, else a new object kept in own, over a copy
// of the record (FAT) or borrowing it (NTFS; the partition must outlive own).
// A partition made without the file-system classes is a plain RVPartition and
// must not be cast blindly.
RVFATPartition *AsFATPartition(RVPartition &partition, std::unique_ptr<RVFATPartition> &own);
RVNTFSPartition *AsNTFSPartition(RVPartition &partition, std::unique_ptr<RVNTFSPartition> &own);

// Files one descriptor per MFT record into tree (refused ones are reported
// there), then releases the records.
void InsertMFTRecords(RVDirTree &tree, std::list<boost::shared_ptr<RVNTFSMFTRecord>> &records,
                      const RVNTFSPartition &ntfs);

#endif
