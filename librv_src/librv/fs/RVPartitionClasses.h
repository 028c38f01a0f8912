// The file-system classes of partition records, registered with the data
// model so that RVDisk builds them.
#ifndef RV_RVPARTITIONCLASSES_H
#define RV_RVPARTITIONCLASSES_H

#include <boost/shared_ptr.hpp>

#include "disklayer/image/part_record.h"

class RVDisk;
class RVPartition;

// The first rule that holds: NTFS kind, or an NTFS MBR type that is not
// exFAT, gives RVNTFSPartition; a FAT kind or FAT MBR type RVFATPartition;
// exFAT RVExFATPartition; anything else a plain RVPartition. Takes over part.
boost::shared_ptr<RVPartition> MakeFileSystemPartition(part_record *part, RVDisk *disk);

// Installs MakeFileSystemPartition as the data model's partition factory.
// The program calls it at start, before it lists disks; until then RVDisk
// builds plain RVPartition objects. Repeated calls change nothing.
void RegisterPartitionClasses();

#endif
