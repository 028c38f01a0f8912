// One listing of disks: from the taking of each disk to the end of its rows.
#ifndef RV_RVDISKLISTING_H
#define RV_RVDISKLISTING_H

#include <vector>

#include <boost/weak_ptr.hpp>

class RVDisk;

// While a listing lives, the read cache of every disk it took
// (RVDisk::TakeDisk and the calls that take lists) keeps what the listing's
// readers read (table, partitions, labels), so that each block is read from
// the disk once. When it ends, by End or with the object, each of those
// disks lets what it kept go and its cache goes on as before; a disk that
// went first is passed over.
class RVDiskListing {
public:
    RVDiskListing() = default;
    ~RVDiskListing();
    RVDiskListing(const RVDiskListing &) = delete;
    RVDiskListing &operator=(const RVDiskListing &) = delete;

    void End();

private:
    friend class RVDisk;
    std::vector<boost::weak_ptr<RVDisk>> mDisks;
};

#endif
