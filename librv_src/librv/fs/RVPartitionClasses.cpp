/*
 * Chooses a partition's class from its detected kind and MBR type, and hands that choice to the
 * data model as a plain factory function.
 */
#include "librv_src/librv/fs/RVPartitionClasses.h"

#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/ntfs_boot.h"
#include "librv_src/librv/core/RVPartitionFactory.h"
#include "librv_src/librv/fs/RVExFATPartition.h"
#include "librv_src/librv/fs/RVFATPartition.h"
#include "librv_src/librv/fs/RVNTFSPartition.h"

boost::shared_ptr<RVPartition> MakeFileSystemPartition(part_record *part, RVDisk *disk)
{
    const uint32_t t = part->upart_type;
    // exFAT shares MBR type 0x07 with NTFS, so the type test alone would claim it; excluding
    // UP_EXFAT lets such a record fall through to its own rule.
    if (t == UP_NTFS || (is_part_ntfs(part) && t != UP_EXFAT))
        return boost::shared_ptr<RVPartition>(new RVNTFSPartition(part, disk));
    if (t == UP_FAT12 || t == UP_FAT16 || t == UP_FAT32 || is_part_fat(part))
        return boost::shared_ptr<RVPartition>(new RVFATPartition(part, disk));
    if (t == UP_EXFAT)
        return boost::shared_ptr<RVPartition>(new RVExFATPartition(part, disk));
    return boost::shared_ptr<RVPartition>(new RVPartition(part, disk));
}

void RegisterPartitionClasses()
{
    SetPartitionFactory(MakeFileSystemPartition);
}
