// How RVDisk turns partition records into partition objects. The data model
// builds plain RVPartition objects; the file-system layer registers the
// factory that picks its own classes (RegisterPartitionClasses).
#ifndef RV_RVPARTITIONFACTORY_H
#define RV_RVPARTITIONFACTORY_H

#include <boost/shared_ptr.hpp>

#include "disklayer/image/part_record.h"

class RVDisk;
class RVPartition;

// Makes the object of one record, taking over the record.
typedef boost::shared_ptr<RVPartition> (*RVPartitionFactory)(part_record *part, RVDisk *disk);

// Installs factory for every later RVDisk::GetPartitions and
// RVDisk::SearchPartitions (any thread); null restores plain RVPartition
// objects. Returns the factory installed before.
RVPartitionFactory SetPartitionFactory(RVPartitionFactory factory);

// The object the installed factory makes for the record.
boost::shared_ptr<RVPartition> MakePartition(part_record *part, RVDisk *disk);

#endif
