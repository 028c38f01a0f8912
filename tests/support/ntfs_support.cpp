/*
 * Builds a disk image with shell commands in two steps: mkntfs formats a separate ".part" file,
 * and dd then copies it to its place in the final image.
 */
#include "tests/support/ntfs_support.h"

#include <cstdlib>

#include "disklayer/image/engine_log.h"
#include "tests/support/test_support.h"

namespace rvtest {

bool make_ntfs_image(const std::string &path, const NtfsImageLayout &layout)
{
    if (!have_tool("mkntfs"))
        return false;
    const std::string part = path + ".part";
    std::string cmd = "rm -f '" + part + "' && truncate -s " + std::to_string(layout.fs_bytes) +
                      " '" + part + "' && LC_ALL=C.UTF-8 mkntfs -F -Q";
    if (!layout.label.empty())
        cmd += " -L '" + layout.label + "'";
    if (layout.cluster != 0)
        cmd += " -c " + std::to_string(layout.cluster);
    if (layout.sector_size != 0)
        cmd += " -s " + std::to_string(layout.sector_size);
    // mkntfs is told the start sector because the volume is formatted outside the disk it will lie
    // in.
    cmd += " -p " + std::to_string(layout.start_sector) + " -H 255 -S 63 '" + part + "'";
    if (run(cmd) != 0)
        return false;
    // A start_sector of 2048 with 64 MiB and no tail gives 1048576 + 67108864 = 68157440 bytes.
    // notrunc keeps that length during the copy, and sparse leaves zero blocks as holes.
    const uint64_t total = layout.start_sector * 512 + layout.fs_bytes + layout.tail_bytes;
    cmd = "rm -f '" + path + "' && truncate -s " + std::to_string(total) + " '" + path +
          "' && dd if='" + part + "' of='" + path + "' bs=512 seek=" +
          std::to_string(layout.start_sector) + " conv=notrunc,sparse && rm -f '" + part + "'";
    return run(cmd) == 0;
}

} // namespace rvtest
