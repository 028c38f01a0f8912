/*
 * Builds in-memory files and carving runs over byte vectors and turns what comes out into maps or
 * text a test can compare. Everything reads through one global setting, the disk given to
 * rvfile_set_disk, and one shared in-memory file table, which rvflist hands over and empties. Each
 * fixture therefore empties the table before it starts and unsets the disk when it ends, before a
 * disk it made itself is destroyed. Two fixtures cannot overlap: a carving run started while a
 * MemoryFile lives takes over its table and its disk.
 */
#include "tests/support/carved_file_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>

#include "base/RVError.h"
#include "carver/carve_loop.h"
#include "carver/file_finish.h"
#include "carver/file_formats.h"
#include "carver/rvfile.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/carving/CarvedFileModel.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/core_support.h"
#include "tests/support/test_support.h"

namespace carvetest {

// Empty bytes still get a disk, of 512 zero bytes, but no extent, so the file itself stays empty.
// The disk must be set before the file is opened and given its extent.
MemoryFile::MemoryFile(const std::string &name, const Bytes &bytes)
    : mName(name), mRecord(rvtest::make_fake_disk(bytes.empty() ? Bytes(512, 0) : bytes)),
      mDisk(new RVDisk(mRecord))
{
    rvflist();
    rvfile_set_disk(mDisk.get());
    mFile = rvfopen(name.c_str(), "w+b");
    if (!bytes.empty())
        rvfadd_extent(0, bytes.size(), mFile);
}

// Tears down in the reverse order of use: the table first, then the global disk pointer, then the
// RVDisk, and last the record that the RVDisk was built on.
MemoryFile::~MemoryFile()
{
    rvflist();
    rvfile_set_disk(nullptr);
    mDisk.reset();
    disk_record_free(mRecord);
}

std::string MemoryFile::name() const
{
    return rvfile_name(mFile);
}

int32_t MemoryFile::modify_time() const
{
    return rvfile_descriptor(mFile)->ModifyTime;
}

// The record keeps the extension pointer itself, so that string must outlive it. For an unknown
// extension stats is null.
carve_record_t MemoryFile::record(const char *extension) const
{
    carve_record_t r;
    reset_carve_record(&r);
    snprintf(r.name, sizeof(r.name), "%s", mName.c_str());
    r.rvfile = mFile;
    r.size = rvfile_size(mFile);
    r.stats = stats_of(extension);
    r.extension = extension;
    return r;
}

std::map<std::string, CarvedFile> carve_image(const Bytes &image,
                                              const std::vector<std::string> &formats,
                                              uint32_t block_size)
{
    rvflist();
    disk_record *record = rvtest::make_fake_disk(image);
    std::map<std::string, CarvedFile> files;
    {
        RVDisk disk(record);
        coretest::EnabledFormats enabled(formats);
        const auto list = CarveDiskPass(&disk, 0, block_size);
        // The bytes are copied out while the disk still exists. Of two files with the same name,
        // the later one in the list replaces the earlier.
        for (const auto &file : *list)
            files[file->Name] = CarvedFile{coretest::descriptor_bytes(*file), file->ModifyTime};
        rvfile_set_disk(nullptr);
    }
    disk_record_free(record);
    return files;
}

namespace {

std::string *gOutcomeLog = nullptr;

// A text "a", newline, "b" at level 2 becomes the single line "log 2 a\nb", with the newline
// written as a backslash and an n. Without a log set, the text is dropped.
void keep_outcome_line(const std::string &text, int level)
{
    if (gOutcomeLog == nullptr)
        return;
    // One line per text, so that a reader can tell log lines from the rest.
    *gOutcomeLog += "log " + std::to_string(level) + " ";
    for (char c : text)
        *gOutcomeLog += c == '\n' ? std::string("\\n") : std::string(1, c);
    *gOutcomeLog += "\n";
}

// FNV-1a, enough to tell two files' bytes apart.
uint64_t bytes_hash(const Bytes &bytes)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes)
        hash = (hash ^ b) * 0x100000001B3ull;
    return hash;
}

// "-" stands for no format at all, "" for a format that has no extension.
const char *extension_of(const file_type_stats_t *stats)
{
    if (stats == nullptr || stats->format == nullptr)
        return "-";
    return stats->format->extension != nullptr ? stats->format->extension : "";
}

} // namespace

std::string carve_outcome(RVDisk *disk, uint32_t block_size, const SpaceRanges &space, bool plain, bool logs)
{
    rvflist();
    part_record *whole = new_part_record(disk->mpDiskRecord->table_type);
    whole->part_offset = 0;
    whole->part_size = disk->mpDiskRecord->shown_size;
    carve_options options;
    carve_pass_params params;
    coretest::start_carve_pass(&options, &params, disk->mpDiskRecord, whole, block_size, file_type_enable_table);
    options.plain_loop = plain ? 1 : 0;
    params.progress_offset = UINT64_MAX;
    search_extent_t list;
    init_search_space(&list);
    for (const auto &range : space) {
        search_extent_t *extent = static_cast<search_extent_t *>(calloc(1, sizeof(search_extent_t)));
        extent->first = range.first;
        extent->last = range.second;
        // Linking after list.prev appends at the tail, so the extents keep the order of space.
        link_extent_after(extent, list.prev);
    }
    rvfile_set_disk(disk);
    carved_file_node_t *finished = new_finished_files();

    std::string log;
    const int old_level = log_level;
    DebugLogHook old_hook = nullptr;
    if (logs) {
        gOutcomeLog = &log;
        log_level = 0;
        old_hook = SetDebugLogHook(keep_outcome_line);
    }
    const int status = CarveSearchSpace(&params, &options, &list, finished);
    // The hook goes before the results are read back below, so only the loop's own lines are
    // logged. The pointer is cleared because log is a local.
    if (logs) {
        SetDebugLogHook(old_hook);
        log_level = old_level;
        gOutcomeLog = nullptr;
    }

    std::ostringstream out;
    out << "status " << status << "\n" << log;
    for (const search_extent_t *e = list.next; e != &list; e = e->next)
        out << "space " << e->first << "-" << e->last << " " << extension_of(e->stats) << " data " << e->data
            << "\n";
    // The list is circular with finished itself as its head, which holds no file. The cast relies
    // on list being the first member of the node.
    for (rv_list_t *node = finished->list.next; node != &finished->list; node = node->next) {
        const carved_file_t *file = reinterpret_cast<carved_file_node_t *>(node)->file;
        out << "finished " << file->extents.first << "-" << file->extents.last << " size " << file->size << "\n";
    }
    for (const file_type_stats_t *stats = params.stats; stats->format != nullptr; stats++)
        if (stats->recovered + stats->rejected > 0)
            out << "stats " << extension_of(stats) << " " << stats->recovered << "/" << stats->rejected << "\n";
    // This must come before the disk is unset, since the bytes are read from it for the hash. The
    // lists and statistics are freed only once the text is complete.
    const auto files = rvflist();
    for (const auto &file : *files) {
        out << "file " << file->Name << " size " << file->Size << " hash " << std::hex
            << bytes_hash(coretest::descriptor_bytes(*file)) << std::dec << "\n";
        for (const auto &block : file->DataBlocks)
            out << "  block " << block->ToString() << "\n";
    }
    free_finished_files(finished);
    free_search_space(&list);
    free(params.stats);
    free_file_check_index();
    rvfile_set_disk(nullptr);
    free(whole);
    return out.str();
}

Bytes image_with(size_t size, const std::map<uint64_t, Bytes> &pieces, uint32_t seed)
{
    // Each piece must end within size, as the image is not grown. Pieces go in by ascending
    // offset, so where two overlap the one that starts later wins.
    Bytes image = rvtest::pattern_bytes(size, seed);
    for (const auto &p : pieces)
        std::copy(p.second.begin(), p.second.end(), image.begin() + static_cast<long>(p.first));
    return image;
}

file_type_stats_t *stats_of(const std::string &extension)
{
    // Map nodes do not move when others are added, so a returned pointer stays valid and the same
    // extension gets the same record again, with whatever counts earlier users left in it.
    static std::map<std::string, file_type_stats_t> records;
    const file_format_t *format = find_file_format(extension.c_str());
    if (format == nullptr)
        return nullptr;
    file_type_stats_t &s = records[extension];
    s.format = format;
    return &s;
}

// Sector 63 with "jpg" gives "f0000063.jpg"; a sector of more than seven digits is written in
// full.
std::string carved_name(uint64_t sector, const std::string &extension)
{
    char name[64];
    snprintf(name, sizeof(name), "f%07llu.%s", static_cast<unsigned long long>(sector), extension.c_str());
    return name;
}

Bytes bytes_of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace carvetest
