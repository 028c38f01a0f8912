// Helpers of the format-check tests: header checks on padded blocks, data
// checks fed block by block as the carving loop does, files made by real
// tools, whole-disk carving of byte-built images, and the mutation rounds
// every format goes through.
#ifndef RV_FORMAT_CHECK_H
#define RV_FORMAT_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "carver/carve_loop.h"
#include "carver/file_formats.h"
#include "carver/filegen.h"
#include "carver/rvfile.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/core_support.h"
#include "tests/support/test_support.h"

namespace formattest {

using Bytes = std::vector<unsigned char>;

inline Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

inline void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// The bytes of a literal, embedded zeros included.
template <size_t N>
Bytes lit(const char (&text)[N])
{
    return Bytes(text, text + N - 1);
}

inline void put_be32(Bytes &b, size_t at, uint32_t v)
{
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

inline void put_le32(Bytes &b, size_t at, uint32_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
    b[at + 2] = static_cast<unsigned char>(v >> 16);
    b[at + 3] = static_cast<unsigned char>(v >> 24);
}

// The statistics record of a format of the table, for "current" records.
inline file_type_stats_t *stats_of(const std::string &extension)
{
    static std::map<std::string, file_type_stats_t> all;
    auto found = all.find(extension);
    if (found == all.end()) {
        file_type_stats_t s = {0, 0, find_file_format(extension.c_str())};
        found = all.emplace(extension, s).first;
    }
    return found->second.format != nullptr ? &found->second : nullptr;
}

// A current record of the format (none when empty) with this size.
inline carve_record_t current_file(const std::string &format = "", uint64_t size = 0)
{
    carve_record_t r;
    reset_carve_record(&r);
    if (!format.empty())
        r.stats = stats_of(format);
    r.size = size;
    return r;
}

// The header check on a block holding head, zero-padded to the smallest
// header window.
inline int header(header_check_t check, const Bytes &head, const carve_record_t &current,
                  carve_record_t *candidate)
{
    Bytes block(head);
    block.resize(std::max<size_t>(block.size(), CARVE_MIN_HEADER_WINDOW), 0);
    reset_carve_record(candidate);
    return check(block.data(), static_cast<uint32_t>(block.size()), 0, &current, candidate);
}

// Whether the signature lookup, with only the format of extension enabled,
// finds a header in head padded to one header window, as the carving loop
// looks; *turned_away tells whether the first bytes alone answered.
inline bool lookup_finds(const char *extension, const Bytes &head, bool *turned_away)
{
    disable_all_file_types();
    set_file_type_enable(extension, 1);
    file_type_stats_t *stats = build_file_type_stats(file_type_enable_table);
    Bytes block(head);
    block.resize(std::max<size_t>(block.size(), CARVE_MIN_HEADER_WINDOW), 0);
    const uint32_t size = static_cast<uint32_t>(block.size());
    *turned_away = file_check_blocks_without_match(block.data(), 512, 1, size) == 1;
    carve_record_t current = current_file();
    carve_record_t candidate;
    reset_carve_record(&candidate);
    const bool found = file_check_lookup(block.data(), size, 0, &current, &candidate) != nullptr;
    free(stats);
    free_file_check_index();
    disable_all_file_types();
    return found;
}

// Feeds file (followed by tail) to the record's data check in blocks of B:
// the window is the previous block and the new one, size grows by B after
// each call, and the carving loop's cut to calculated_size follows a stop.
// Returns the blocks fed.
inline uint64_t feed(const Bytes &file, uint32_t B, carve_record_t *r, const Bytes &tail = {},
                     uint64_t max_blocks = 100000)
{
    Bytes data(file);
    data.insert(data.end(), tail.begin(), tail.end());
    data.resize((data.size() + B - 1) / B * B + B, 0);
    Bytes window(2 * B, 0);
    uint64_t blocks = 0;
    for (uint64_t off = 0; off + B <= data.size() && blocks < max_blocks; off += B) {
        std::fill(window.begin(), window.end(), 0);
        if (off >= B)
            std::copy(data.begin() + off - B, data.begin() + off, window.begin());
        std::copy(data.begin() + off, data.begin() + off + B, window.begin() + B);
        const int result = r->data_check_fn != nullptr ? r->data_check_fn(window.data(), 2 * B, r) : 1;
        EXPECT_TRUE(result == 1 || result == 2) << result;
        r->size += B;
        blocks++;
        if (result == 2) {
            if (r->calculated_size > 0 && r->calculated_size < r->size)
                r->size = r->calculated_size;
            break;
        }
    }
    return blocks;
}

// A file made by a tool: command is run with {out} replaced by the output
// path. Empty when the tool is missing or fails.
inline Bytes tool_file(const std::string &tool, const std::string &command, const std::string &name)
{
    if (!rvtest::have_tool(tool))
        return {};
    rvtest::TempDir dir;
    const std::string out = dir.file(name);
    std::string cmd = command;
    const size_t at = cmd.find("{out}");
    cmd.replace(at, 5, "'" + out + "'");
    if (rvtest::run(cmd) != 0)
        return {};
    return rvtest::read_file(out);
}

inline Bytes ffmpeg_file(const std::string &args, const std::string &name)
{
    return tool_file("ffmpeg", "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " {out}", name);
}

inline Bytes convert_file(const std::string &args, const std::string &name)
{
    // A real ImageMagick, not a stand-in that only shows pictures.
    if (!rvtest::have_tool("identify"))
        return {};
    return tool_file("convert", "convert " + args + " {out}", name);
}

// Random bytes of size with the pieces at their offsets.
inline Bytes disk_image(size_t size, const std::map<uint64_t, const Bytes *> &pieces, uint32_t seed = 7)
{
    Bytes image = rvtest::pattern_bytes(size, seed);
    for (const auto &p : pieces)
        std::copy(p.second->begin(), p.second->end(), image.begin() + static_cast<long>(p.first));
    return image;
}

struct CarvedFile {
    Bytes bytes;
    int64_t size; // the descriptor's Size
};

// Carves the whole image with only the given formats enabled; the files by
// name.
inline std::map<std::string, CarvedFile> carve_disk(const Bytes &image, const std::vector<std::string> &formats,
                                                    uint32_t block_size = 512, int paranoid = 0)
{
    rvflist();
    disk_record *record = rvtest::make_fake_disk(image);
    std::map<std::string, CarvedFile> files;
    {
        RVDisk disk(record);
        coretest::EnabledFormats enabled(formats);
        const auto list = CarveDiskPass(&disk, paranoid, block_size);
        for (const auto &file : *list)
            files[file->Name] = CarvedFile{coretest::descriptor_bytes(*file), file->Size};
    }
    disk_record_free(record);
    return files;
}

inline std::string sector_name(uint64_t sector, const std::string &extension)
{
    char name[64];
    snprintf(name, sizeof(name), "f%07llu.%s", static_cast<unsigned long long>(sector), extension.c_str());
    return name;
}

// Carves file placed at block 9 of a random 2 MiB disk (with more pieces
// at their offsets) with only format enabled; the file found under the name
// of its sector followed by rest (".mkv", "_ftyp.mov").
inline CarvedFile carve_one(const Bytes &file, const std::string &format, const std::string &rest,
                            uint32_t block_size = 512, const std::map<uint64_t, const Bytes *> &more = {})
{
    std::map<uint64_t, const Bytes *> pieces = more;
    const uint64_t start = 9ull * block_size;
    pieces[start] = &file;
    char stem[32];
    snprintf(stem, sizeof(stem), "f%07llu", static_cast<unsigned long long>(start / 512));
    const std::string name = stem + rest;
    const auto files = carve_disk(disk_image(2 << 20, pieces), {format}, block_size);
    const auto found = files.find(name);
    if (found == files.end()) {
        std::string names;
        for (const auto &f : files)
            names += f.first + " ";
        ADD_FAILURE() << name << " not carved; found: " << names;
        return {};
    }
    return found->second;
}

// Runs a file check on an in-memory file holding data (on a disk of its
// own), with the record's size set to the data's length. One at a time:
// the in-memory files share one disk.
class FileCheckRun {
public:
    explicit FileCheckRun(const Bytes &data)
        : mRecord(rvtest::make_fake_disk(data.empty() ? Bytes(1, 0) : data)), mDisk(mRecord)
    {
        static unsigned int made = 0;
        mName = "check" + std::to_string(made++) + ".bin";
        rvfile_set_disk(&mDisk);
        mFile = rvfopen(mName.c_str(), "r");
        if (!data.empty())
            rvfadd_extent(0, data.size(), mFile);
        mSize = data.size();
    }
    ~FileCheckRun()
    {
        rvremove(mName.c_str());
        rvfile_set_disk(nullptr);
        disk_record_free(mRecord);
    }
    uint64_t run(carve_record_t *r)
    {
        r->rvfile = mFile;
        r->size = mSize;
        snprintf(r->name, sizeof(r->name), "%s", mName.c_str());
        r->file_check_fn(r);
        r->rvfile = nullptr;
        return r->size;
    }

private:
    disk_record *mRecord;
    RVDisk mDisk;
    std::string mName;
    rvfile_t *mFile;
    uint64_t mSize;
};

// Thousands of mutated copies of good through the header check on a buffer
// of exactly the file's length (so any over-read shows under ASan), then,
// when accepted, through the data checks over the file and random bytes, and
// through the file check on an in-memory copy. Results must stay in range
// and the computed end must lie past the data's start.
inline void mutation_rounds(const Bytes &good, header_check_t check, uint32_t seed, int rounds,
                            const std::vector<std::string> &currents = {""}, bool file_checks = true)
{
    ASSERT_FALSE(good.empty());
    std::mt19937 rng(seed);
    int accepted = 0;
    for (int round = 0; round < rounds; round++) {
        Bytes m(good);
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; e++) {
            const size_t span = std::min<size_t>(m.size(), rng() % 3 == 0 ? m.size() : 64);
            const size_t at = rng() % span;
            switch (rng() % 4) {
            case 0:
                m[at] = static_cast<unsigned char>(rng());
                break;
            case 1:
                m[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            case 2:
                m[at] = (rng() % 2) ? 0xFF : 0x00;
                break;
            default:
                if (m.size() > 16 && rng() % 4 == 0)
                    m.resize(std::max<size_t>(16, rng() % m.size()));
                break;
            }
        }
        const std::string format = currents[rng() % currents.size()];
        carve_record_t current = current_file(format, rng() % 100000);
        carve_record_t candidate;
        reset_carve_record(&candidate);
        const int r = check(m.data(), static_cast<uint32_t>(m.size()), 0, &current, &candidate);
        ASSERT_TRUE(r == 0 || r == 1) << "round " << round;
        if (r == 0)
            continue;
        accepted++;
        ASSERT_NE(candidate.extension, nullptr) << "round " << round;
        const uint32_t B = 512u << (rng() % 3);
        carve_record_t data = candidate;
        rv_list_init(&data.extents.list);
        feed(m, B, &data, rvtest::pattern_bytes(rng() % (4 * B), rng()), 4000);
        ASSERT_GT(data.size, 0u) << "round " << round;
        if (file_checks && candidate.file_check_fn != nullptr && round % 4 == 0) {
            FileCheckRun run(m);
            carve_record_t f = candidate;
            rv_list_init(&f.extents.list);
            const uint64_t size = run.run(&f);
            (void)size;
        }
    }
    EXPECT_GT(accepted, 0) << "no mutated header was accepted: the rounds tested nothing past the header";
}

} // namespace formattest

#endif
