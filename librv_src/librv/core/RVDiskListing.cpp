/*
 * Ends a listing by releasing the kept reads of its surviving disks; a second End finds nothing
 * left.
 */
#include "librv_src/librv/core/RVDiskListing.h"

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDisk.h"

RVDiskListing::~RVDiskListing()
{
    End();
}

void RVDiskListing::End()
{
    for (const boost::weak_ptr<RVDisk> &taken : mDisks)
        if (const boost::shared_ptr<RVDisk> disk = taken.lock())
            disk->EndListing();
    mDisks.clear();
}
