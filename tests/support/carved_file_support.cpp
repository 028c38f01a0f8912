#include "tests/support/carved_file_support.h"

#include <cstdio>
#include <cstring>
#include <list>

#include "carver/file_formats.h"
#include "carver/rvfile.h"
#include "librv_src/librv/carving/CarvedFileModel.h"
#include "librv_src/librv/carving/CarvingPasses.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "tests/support/core_support.h"
#include "tests/support/test_support.h"

namespace carvetest {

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
        for (const auto &file : *list)
            files[file->Name] = CarvedFile{coretest::descriptor_bytes(*file), file->ModifyTime};
        rvfile_set_disk(nullptr);
    }
    disk_record_free(record);
    return files;
}

Bytes image_with(size_t size, const std::map<uint64_t, Bytes> &pieces, uint32_t seed)
{
    Bytes image = rvtest::pattern_bytes(size, seed);
    for (const auto &p : pieces)
        std::copy(p.second.begin(), p.second.end(), image.begin() + static_cast<long>(p.first));
    return image;
}

file_type_stats_t *stats_of(const std::string &extension)
{
    static std::map<std::string, file_type_stats_t> records;
    const file_format_t *format = find_file_format(extension.c_str());
    if (format == nullptr)
        return nullptr;
    file_type_stats_t &s = records[extension];
    s.format = format;
    return &s;
}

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
