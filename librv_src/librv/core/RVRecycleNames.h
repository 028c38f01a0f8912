// Names that recycled files had before they went to the Windows recycle bin,
// read from the "$I" index record that sits beside each "$R" file.
#ifndef RV_RVRECYCLENAMES_H
#define RV_RVRECYCLENAMES_H

#include <string>

#include "librv_src/librv/core/RVFileDescriptor.h"

// The full path stored in an index record ("C:\docs\report.txt"), read
// through the record's blocks. Layout: version (8 bytes), file size (8),
// deletion time (8), then version 1: 255 UTF-16LE characters read at 24, the
// record 534 to 2047 bytes long; version 2: character count (4 bytes,
// terminator included) at 24 and the characters at 28. False when the
// record is a folder, too short or too long for its layout, unreadable, or
// its text does not convert.
bool ReadRecycledPath(RVFileDescriptor &index, std::string &path);

#endif
