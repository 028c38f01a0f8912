#include "tests/support/driver_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "librv_src/librv/fs/RVPartitionClasses.h"
#include "tests/support/test_support.h"

namespace drivertest {

std::vector<uint8_t> make_jpeg(const std::string &work, uint32_t width, uint32_t height, uint32_t seed,
                               int quality)
{
    const std::string stem = work + "/pic_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                             std::to_string(seed);
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> ppm(header.begin(), header.end());
    // Smooth gradients with some noise: compresses like a photograph, not
    // like a flat colour, so the sizes differ from picture to picture.
    const std::vector<uint8_t> noise = rvtest::pattern_bytes(static_cast<size_t>(width) * height, seed);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const uint8_t n = noise[static_cast<size_t>(y) * width + x] & 0x1F;
            ppm.push_back(static_cast<uint8_t>((x * 255 / (width ? width : 1) + seed * 37 + n) & 0xFF));
            ppm.push_back(static_cast<uint8_t>((y * 255 / (height ? height : 1) + seed * 11 + n) & 0xFF));
            ppm.push_back(static_cast<uint8_t>(((x + y) * 3 + seed + n) & 0xFF));
        }
    }
    rvtest::write_file(stem + ".ppm", ppm);
    if (rvtest::run("cjpeg -quality " + std::to_string(quality) + " -outfile '" + stem + ".jpg' '" + stem +
                    ".ppm'") != 0)
        return {};
    return rvtest::read_file(stem + ".jpg");
}

void write_image(const std::string &path, uint64_t size, uint32_t seed, const std::vector<Placed> &files)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const size_t piece = 1 << 20;
    std::vector<uint8_t> noise = rvtest::pattern_bytes(piece, seed);
    for (uint64_t at = 0; at < size; at += piece) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(piece, size - at));
        // Vary each piece cheaply so that no two megabytes repeat.
        for (size_t i = 0; i < count; i += 4096)
            noise[i] = static_cast<uint8_t>(noise[i] + (at >> 20));
        out.write(reinterpret_cast<const char *>(noise.data()), static_cast<std::streamsize>(count));
    }
    out.close();
    for (const Placed &file : files)
        patch_file(path, file.offset, file.bytes);
}

void patch_file(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

boost::shared_ptr<RVDisk> open_disk(const std::string &path)
{
    RegisterPartitionClasses();
    const char *old = getenv("RV_DISKS");
    const std::string saved = old != nullptr ? old : "";
    setenv("RV_DISKS", path.c_str(), 1);
    std::list<boost::shared_ptr<RVDisk>> disks = RVDisk::EnumerateDisks();
    if (old != nullptr)
        setenv("RV_DISKS", saved.c_str(), 1);
    else
        unsetenv("RV_DISKS");
    if (disks.empty())
        return boost::shared_ptr<RVDisk>();
    return disks.front();
}

RVFileDescriptor *child_named(const RVFileDescriptor &folder, const std::string &name)
{
    for (RVFileDescriptor *child : folder.GetChildren())
        if (child->Name == name)
            return child;
    return nullptr;
}

std::vector<std::string> child_names(const RVFileDescriptor &folder)
{
    std::vector<std::string> names;
    for (RVFileDescriptor *child : folder.GetChildren())
        names.push_back(child->Name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> contents(RVFileDescriptor &file)
{
    const uint64_t size = file.GetSize();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size == 0)
        return bytes;
    const int got = file.ReadData(reinterpret_cast<char *>(bytes.data()), 0, static_cast<int64_t>(size));
    if (got < 0 || static_cast<uint64_t>(got) != size)
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

} // namespace drivertest
