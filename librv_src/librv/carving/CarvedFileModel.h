// The data model's side of the carver's in-memory files: each is an
// RVFileDescriptor whose data blocks are extents of the disk being carved,
// reached by the carver through carved_model_ops only.
#ifndef RV_CARVEDFILEMODEL_H
#define RV_CARVEDFILEMODEL_H

#include <vector>

#include <boost/shared_ptr.hpp>

#include "carver/rvfile.h"

class RVDisk;
class RVFileDescriptor;

// The carved files of a pass, in name order: filled once, at its size.
typedef std::vector<boost::shared_ptr<RVFileDescriptor>> RVCarvedFileList;

// Attaches the descriptor model to the carver; every extent added from now
// on refers to disk.
void rvfile_set_disk(RVDisk *disk);

// Every descriptor of the carver's name table in name order, each in its
// own shared pointer; the table is emptied.
boost::shared_ptr<RVCarvedFileList> rvflist();

// The descriptor of an in-memory file made by this model (null for null);
// the table owns it until rvflist.
RVFileDescriptor *rvfile_descriptor(const rvfile_t *file);

#endif
