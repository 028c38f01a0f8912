// The free clusters of an NTFS partition, for deep recovery's search space.
#include "librv_src/librv/fs/RVNTFSPartition.h"

int RVNTFSPartition::GetFreeSpace(std::list<boost::shared_ptr<RVFileDataBlock>> &blocks)
{
    return RVPartition::GetFreeSpace(blocks);
}
