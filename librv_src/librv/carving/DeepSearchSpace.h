// A partition's search space as a list of data blocks, and a carving loop
// over such lists that keeps everything it finds in memory.
#ifndef RV_DEEPSEARCHSPACE_H
#define RV_DEEPSEARCHSPACE_H

#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "carver/filegen.h"
#include "librv_src/librv/core/RVFileDataBlock.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

class RVDisk;
class RVPartition;

typedef std::list<boost::shared_ptr<RVFileDataBlock>> RVSearchSpace;
typedef std::list<boost::shared_ptr<RVFileDescriptor>> RVFoundFiles;

// whole_partition: one block over the partition's byte range, no disk access;
// otherwise what the partition's GetFreeSpace appends (possibly nothing).
boost::shared_ptr<RVSearchSpace> GetSearchSpace(RVPartition *partition, RVDisk *disk, bool whole_partition);

// Carves the extents of space in blocks of block_size with the enabled
// formats of the format table and appends each file found to found (made
// when null), which is returned. Nothing is written anywhere: the offsets
// visited go to *trace when given, one "reading at" line per block. A block
// size of 0 or above 32 MiB (the largest exFAT cluster) finds nothing; the
// buffer holds at most 16 MiB of blocks and the block before them.
boost::shared_ptr<RVFoundFiles> DeepSearchSpace(RVPartition *partition, RVDisk *disk, const RVSearchSpace &space,
                                                uint64_t block_size, boost::shared_ptr<RVFoundFiles> &found,
                                                std::string *trace = nullptr);

// The signature lookup over the carver's index for one block (size bytes
// readable); null records are replaced by reset ones of the call's own.
bool FindBlockHeader(const unsigned char *block, uint32_t size, carve_record_t *current, carve_record_t *candidate);
// Appends size bytes at offset of the extent to the record's extents,
// growing the last extent when they continue it.
void AppendBlockToRecord(const RVCommonDataBlock &extent, uint64_t offset, uint64_t size, carve_record_t *record);
// Data check of a block (buffer: previous and current block), then the
// record grows by the block; true when the file ends here.
bool CheckBlockData(carve_record_t *record, RVPartition *partition, const unsigned char *buffer, uint64_t block_size);
// Descriptor of the carved file: the record's extents as disk blocks, cut to
// the record's size.
boost::shared_ptr<RVFileDescriptor> MakeCarvedFileDescriptor(RVPartition *partition, RVDisk *disk,
                                                             const carve_record_t *record);

// Header test of every block of space against the type index, read as
// DeepSearchSpace reads; -1 for a null partition or space, else 0.
int DeepSearchPart(RVPartition *partition, const boost::shared_ptr<RVSearchSpace> &space, uint64_t block_size);

#endif
