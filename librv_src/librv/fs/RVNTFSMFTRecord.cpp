#include "librv_src/librv/fs/RVNTFSMFTRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklayer/image/le.h"
#include "disklayer/fs/ntfs_device.h"
#include "disklayer/partition/ntfs_format.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/core/RVItemBlocks.h"
#include "librv_src/librv/core/RVNameCodec.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSName.h"
#include "librv_src/librv/develop/lowlevel/RVNTFSWrapper.h"
#include "base/RVError.h"

namespace {

// Fields of the FILE record, attribute headers and values read here that
// ntfs_format.h leaves out (offsets from their structure).
enum {
    MFT_RECORD_NUMBER = 44,     // u32, the record's own number
    NTFS_ATTR_FLAGS_FIELD = 12, // u16: 0x00FF compressed, 0x4000 encrypted
    NR_HIGHEST_VCN = 24,        // s64
    NR_ALLOCATED_SIZE = 40,     // s64, every cluster the runs cover, holes included
    NR_DATA_SIZE = 48,          // s64
    NR_INITIALIZED_SIZE = 56,   // s64
    SI_CREATION_TIME = 0,       // s64, 100 ns units since 1601
    SI_DATA_CHANGE_TIME = 8,    // s64
    SI_FILE_ATTRIBUTES = 32,    // u32: 0x4000 encrypted
    SI_VALUE_MIN = 16,          // both times
    SI_VALUE_WITH_FLAGS = 36,
    FN_PARENT_REFERENCE = 0,    // u64: 48-bit record number, 16-bit sequence
    FN_NAME_TYPE = 65,          // u8: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};

const uint16_t kAttrCompressionMask = 0x00FF;
const uint16_t kAttrEncrypted = 0x4000;
const uint32_t kFileAttrEncrypted = 0x4000;
const uint32_t kAttrAttributeList = 0x20;
const uint32_t kAttrStandardInformation = 0x10;
const uint64_t kLow48 = (1ULL << 48) - 1;
const int kNameBufferSize = 1024;
const size_t kMaxNameLength = 255; // UTF-16 units of a $FILE_NAME
const uint32_t kBestNamespaceStart = 3;
// A deleted file's blocks are dropped when its runs hold this many clusters
// more than its data: no real file leaves that much slack behind it.
const uint64_t kOverAllocationClusters = 100;
// Attribute cluster sizes taken from the attribute itself stay below this.
const uint64_t kMaxAttributeClusterSize = 0x7FFFF;

const int64_t kNtfsEpochOffset = 116444736000000000LL;

int32_t NtfsTimeToUnix(int64_t t)
{
    // Unsigned subtraction: a damaged time must not overflow.
    const int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(kNtfsEpochOffset));
    return static_cast<int32_t>(diff / 10000000);
}

const unsigned char *Bytes(const ATTR_RECORD *attr)
{
    return reinterpret_cast<const unsigned char *>(attr);
}

uint64_t Field48(const ATTR_RECORD *attr, int offset)
{
    return le64(Bytes(attr) + offset) & kLow48;
}

// The resident value of attr when it is resident and at least min bytes long.
const unsigned char *ResidentValue(const ATTR_RECORD *attr, uint32_t min, uint32_t *length = nullptr)
{
    const unsigned char *a = Bytes(attr);
    if (!ntfs_attr_is_resident(a) || ntfs_attr_value_length(a) < min)
        return nullptr;
    if (length != nullptr)
        *length = ntfs_attr_value_length(a);
    return a + ntfs_attr_value_offset(a);
}

bool IsUnnamed(const ATTR_RECORD *attr)
{
    return Bytes(attr)[NTFS_ATTR_NAME_LENGTH] == 0;
}

// The attributes of one type in a record known sound (IsSoundRecord), in
// record order up to the first attribute of a greater type: what
// libntfs-3g's lookup gives, attributes being kept sorted by type.
class AttributesOfType {
public:
    AttributesOfType(const unsigned char *record, uint32_t type)
        : mRecord(record), mOffset(ntfs_mft_attrs_offset(record)), mType(type)
    {
    }
    const ATTR_RECORD *Next()
    {
        for (;;) {
            const unsigned char *a = mRecord + mOffset;
            const uint32_t type = le32(a + NTFS_ATTR_TYPE);
            // The end marker is greater than every type.
            if (type > mType)
                return nullptr;
            mOffset += le32(a + NTFS_ATTR_LENGTH);
            if (type == mType)
                return reinterpret_cast<const ATTR_RECORD *>(a);
        }
    }

private:
    const unsigned char *mRecord;
    uint32_t mOffset;
    uint32_t mType;
};

const ATTR_RECORD *FirstAttribute(const unsigned char *record, uint32_t type)
{
    return AttributesOfType(record, type).Next();
}

// The UTF-8 text of a $FILE_NAME's length units at name in converted
// (kNameBufferSize bytes), control characters left out; its byte count.
// A name the plain conversion refuses goes through ConvertNTFSName, with its
// warnings, and then with the control characters kept.
size_t ConvertFileName(const unsigned char *name, uint32_t length, char *converted)
{
    // Most names are printable ASCII, byte for byte.
    uint32_t ascii = 0;
    while (ascii < length) {
        const uint16_t c = le16(name + 2 * ascii);
        if (c < 32 || c >= 0x80)
            break;
        converted[ascii++] = static_cast<char>(c);
    }
    if (ascii == length || le16(name + 2 * ascii) == 0) {
        converted[ascii] = 0;
        return ascii;
    }
    uint16_t taken[kMaxNameLength];
    int takenCount = 0;
    for (uint32_t i = 0; i < length; i++) {
        const uint16_t c = le16(name + 2 * i);
        if (c == 0)
            break;
        if (c >= 32)
            taken[takenCount++] = c;
    }
    const int n = NTFSNameToUTF8(taken, takenCount, converted, kNameBufferSize);
    if (n >= 0)
        return static_cast<size_t>(n);

    uint16_t whole[kMaxNameLength];
    int wholeCount = 0;
    for (uint32_t i = 0; i < length; i++) {
        const uint16_t c = le16(name + 2 * i);
        whole[wholeCount++] = c;
        if (c == 0)
            break;
    }
    char *out = converted;
    if (ConvertNTFSName(taken, takenCount, &out, kNameBufferSize) < 0) {
        // What a failed conversion leaves is cut at its last byte written.
        std::memset(converted, 0, kNameBufferSize);
        if (ConvertNTFSName(whole, wholeCount, &out, kNameBufferSize) < 0)
            RVError::Warning("NTFS解析30H属性时转码失败！", true, true, RV_REPORT_WARNING);
        converted[kNameBufferSize - 1] = 0;
    }
    return std::strlen(converted);
}

MFT_RECORD *AsRecord(const unsigned char *buffer)
{
    return reinterpret_cast<MFT_RECORD *>(const_cast<unsigned char *>(buffer));
}

std::string FileText(const std::string &name)
{
    return "文件" + name;
}

// Multiplies without leaving 63 bits; false on overflow.
bool Product(uint64_t a, uint64_t b, uint64_t &out)
{
    if (a != 0 && b > static_cast<uint64_t>(INT64_MAX) / a)
        return false;
    out = a * b;
    return true;
}

unsigned FloorLog2(uint64_t v)
{
    unsigned bits = 0;
    while (v > 1) {
        v >>= 1;
        bits++;
    }
    return bits;
}

} // namespace

RVNTFSMFTRecord::RVNTFSMFTRecord()
{
    Reset();
}

void RVNTFSMFTRecord::Reset()
{
    inode = static_cast<uint64_t>(-1);
    parentInode = static_cast<uint64_t>(-1);
    createTime = -1;
    modifyTime = -1;
    isDirectory = false;
    isDeleted = false;
    name.clear();
    fileSize = 0;
    dataBlocks.clear();
    corrupted = 0;
    mFileAttributes = 0;
}

bool RVNTFSMFTRecord::IsSoundRecord(const unsigned char *buffer, uint32_t size)
{
    if (buffer == nullptr || size < NTFS_MFT_RECORD_MIN || size % NTFS_USA_STRIDE != 0)
        return false;
    if (!ntfs_mft_is_file_record(buffer) || ntfs_mft_bytes_allocated(buffer) != size)
        return false;
    // The update sequence covers every stride and ends before the attributes.
    const uint32_t usaOffset = ntfs_mft_usa_offset(buffer);
    const uint32_t usaCount = ntfs_mft_usa_count(buffer);
    if (usaOffset % 2 != 0 || usaOffset < NTFS_MFT_USA_MIN || usaCount != size / NTFS_USA_STRIDE + 1 ||
        usaOffset + 2 * usaCount > ntfs_mft_attrs_offset(buffer))
        return false;
    return ntfs_record_walk_is_sound(AsRecord(buffer)) != 0;
}

void RVNTFSMFTRecord::ReadStandardInformation(const ATTR_RECORD *attr)
{
    uint32_t length = 0;
    const unsigned char *value = ResidentValue(attr, SI_VALUE_MIN, &length);
    if (value == nullptr)
        return;
    createTime = NtfsTimeToUnix(static_cast<int64_t>(le64(value + SI_CREATION_TIME)));
    modifyTime = NtfsTimeToUnix(static_cast<int64_t>(le64(value + SI_DATA_CHANGE_TIME)));
    if (length >= SI_VALUE_WITH_FLAGS)
        mFileAttributes = le32(value + SI_FILE_ATTRIBUTES);
}

int RVNTFSMFTRecord::Parse(const unsigned char *buffer, uint32_t size, uint64_t partitionOffset, RVDisk *disk,
                           ntfs_volume *volume)
{
    if (!IsSoundRecord(buffer, size))
        return -2;
    Reset();

    const ATTR_RECORD *si = FirstAttribute(buffer, kAttrStandardInformation);
    if (si != nullptr)
        ReadStandardInformation(si);
    isDirectory = FirstAttribute(buffer, NTFS_ATTR_INDEX_ROOT) != nullptr;
    inode = le32(buffer + MFT_RECORD_NUMBER);

    ReadFileNames(buffer);
    if (ReadDataBlocks(volume, buffer, dataBlocks, disk, partitionOffset) < 0)
        RVError::Error("无法获取数据流!", true, true, RV_REPORT_ERROR);
    if (mFileAttributes & kFileAttrEncrypted)
        corrupted |= RV_NTFS_DATA_ENCRYPTED;
    // A folder's own data is its index, which is not copied.
    if (isDirectory)
        corrupted = 0;
    return static_cast<int64_t>(parentInode) < 0 ? -1 : 0;
}

bool RVNTFSMFTRecord::HoldsSoundRecord(const unsigned char *buffer, uint32_t size)
{
    // The bytes-allocated field is the record's own word: it counts only
    // when the buffer holds that many bytes.
    if (buffer == nullptr || size < NTFS_MFT_RECORD_MIN)
        return false;
    const uint32_t allocated = ntfs_mft_bytes_allocated(buffer);
    return allocated <= size && IsSoundRecord(buffer, allocated);
}

int RVNTFSMFTRecord::GetFileNames(const unsigned char *buffer, uint32_t size)
{
    if (!HoldsSoundRecord(buffer, size))
        return -1;
    return ReadFileNames(buffer);
}

int RVNTFSMFTRecord::ReadFileNames(const unsigned char *buffer)
{
    uint32_t bestNamespace = kBestNamespaceStart;
    std::string longestExtension;
    int count = 0;
    char converted[kNameBufferSize];
    AttributesOfType names(buffer, NTFS_ATTR_FILE_NAME);
    while (const ATTR_RECORD *attr = names.Next()) {
        count++;
        const unsigned char *value = ResidentValue(attr, NTFS_FILE_NAME_NAME);
        if (value == nullptr)
            continue;
        const uint32_t length = value[NTFS_FILE_NAME_LENGTH];
        if (NTFS_FILE_NAME_NAME + 2 * length > ntfs_attr_value_length(Bytes(attr)))
            continue;
        const size_t n = ConvertFileName(value + NTFS_FILE_NAME_NAME, length, converted);

        parentInode = le64(value + FN_PARENT_REFERENCE) & kLow48;

        const uint32_t nameSpace = value[FN_NAME_TYPE];
        if (nameSpace > bestNamespace)
            continue;
        name.assign(converted, n);
        const size_t dot = name.rfind('.');
        // The name keeps the longest extension of the names taken.
        if (!isDirectory && dot != std::string::npos) {
            const size_t extension = n - dot - 1;
            if (extension > longestExtension.size()) {
                longestExtension.assign(converted + dot + 1, extension);
            } else {
                name.resize(dot + 1);
                name += longestExtension;
            }
        }
        bestNamespace = nameSpace;
    }
    return count;
}

int RVNTFSMFTRecord::AppendRuns(ntfs_volume *volume, const ATTR_RECORD *attr, bool hasAttributeList,
                                RVDataBlockList &blocks, RVDisk *disk, uint64_t partitionOffset,
                                uint64_t &clusterSize)
{
    const unsigned char *a = Bytes(attr);
    // Sparse files carry a compression unit too: only the flags tell.
    if ((le16(a + NTFS_ATTR_FLAGS_FIELD) & kAttrCompressionMask) != 0)
        corrupted |= RV_NTFS_DATA_COMPRESSED;
    if (le16(a + NTFS_ATTR_FLAGS_FIELD) & kAttrEncrypted)
        corrupted |= RV_NTFS_DATA_ENCRYPTED;
    const uint64_t dataSize = Field48(attr, NR_DATA_SIZE);
    const uint64_t initializedSize = Field48(attr, NR_INITIALIZED_SIZE);
    const uint64_t highestVcn = Field48(attr, NR_HIGHEST_VCN);
    if (volume == nullptr || volume->cluster_size == 0) {
        corrupted |= RV_NTFS_DATA_CUT_SHORT;
        clusterSize = 0;
        return -1;
    }

    // The allocated size counts every cluster the runs cover, holes included,
    // so it gives the cluster size the record was written with (the
    // compressed size counts only clusters on disk). Behind an attribute
    // list the runs here may be only the first part of the data: no guess.
    const uint64_t volumeClusterSize = volume->cluster_size;
    const uint64_t c = Field48(attr, NR_ALLOCATED_SIZE) / (highestVcn + 1);
    uint64_t C = volumeClusterSize;
    const uint32_t savedSize = volume->cluster_size;
    const uint8_t savedBits = volume->cluster_size_bits;
    if (c != 0 && c % 512 == 0 && c <= kMaxAttributeClusterSize && is_power_of_two(c) && c != volumeClusterSize &&
        !hasAttributeList) {
        LogAtLevel1("MFT记录的簇大小需要调整。分区的簇大小为" + std::to_string(volumeClusterSize) + "B,MFT的簇大小为" +
                    std::to_string(c) + "B!");
        volume->cluster_size = static_cast<uint32_t>(c);
        volume->cluster_size_bits = static_cast<uint8_t>(FloorLog2(c));
        C = c;
    }
    runlist_element *runs = NTFSMappingPairsDecompress(volume, attr, nullptr);
    volume->cluster_size = savedSize;
    volume->cluster_size_bits = savedBits;
    clusterSize = C;

    if (runs == nullptr) {
        LogAtLevel3("文件记录号:" + std::to_string(inode) + "无法解析80H runlist记录, 该文件已经损坏！");
        corrupted |= RV_NTFS_DATA_CUT_SHORT;
    } else if (runs[0].length <= 0) {
        RVError::Warning(FileText(name) + "文件的数据为空, nonresident AttData 包含runlist, 但 runlist为空. 文件名：" +
                             name,
                         true, true, RV_REPORT_WARNING);
        free(runs);
        return 0;
    } else if (dataSize != 0) {
        // Clusters the volume has; runs beyond them are not this volume's.
        const uint64_t volumeClusters =
            C == volumeClusterSize && volume->nr_clusters > 0 ? static_cast<uint64_t>(volume->nr_clusters) : 0;
        uint64_t covered = 0;
        for (size_t i = 0; runs[i].length > 0; i++) {
            if (i > 0 && covered >= dataSize)
                break;
            const uint64_t length = static_cast<uint64_t>(runs[i].length);
            uint64_t bytes = 0;
            if (!Product(length, C, bytes) || (length >= 2 && (length - 2) > dataSize / C)) {
                LogAtLevel1("rl[i].length > attData->size_vcn， 一个损坏的run_list!");
                corrupted |= RV_NTFS_DATA_CUT_SHORT;
                break;
            }
            const int64_t lcn = runs[i].lcn;
            if (lcn >= 0) {
                uint64_t start = 0;
                if (!Product(static_cast<uint64_t>(lcn), C, start) ||
                    start + partitionOffset > static_cast<uint64_t>(INT64_MAX) - bytes) {
                    corrupted |= RV_NTFS_DATA_OUTSIDE;
                    break;
                }
                if (volumeClusters != 0 && static_cast<uint64_t>(lcn) + length > volumeClusters)
                    corrupted |= RV_NTFS_DATA_OUTSIDE;
                blocks.push_back(RVItems::make_item<RVCommonDataBlock>(static_cast<int64_t>(partitionOffset + start),
                                                                       static_cast<int64_t>(bytes), disk));
            } else {
                if (lcn == LCN_HOLE) {
                    LogAtLevel1(FileText(name) + "数据流为LCN_HOLE类型， sparse data, 有可能为数据破坏所致!");
                } else {
                    LogAtLevel1(FileText(name) +
                                "数据流为LCN_RL_NOT_MAPPED， 用 0 填充对应数据区块, 有可能为数据破坏所致!");
                    corrupted |= RV_NTFS_DATA_ELSEWHERE;
                }
                blocks.push_back(RVItems::make_item<RVCommonDataBlock>(0, static_cast<int64_t>(bytes), disk, true));
            }
            covered += bytes;
        }
        if (blocks.size() >= 2)
            LogAtLevel1(FileText(name) +
                        "存在多个runlist, 这一情况还没有经过完整测试,可能存在bug,如果该文件恢复不正常，请与软件开发者联系！");
    }
    free(runs);
    fileSize = std::max(fileSize, std::max(dataSize, initializedSize));
    return 0;
}

int RVNTFSMFTRecord::GetDataBlocks(ntfs_volume *volume, const unsigned char *buffer, uint32_t size,
                                   RVDataBlockList &blocks, RVDisk *disk, uint64_t partitionOffset)
{
    if (buffer == nullptr) {
        RVError::Warning(FileText(name) + "没有找到MFT记录，无法搜索80H属性！", true, true, RV_REPORT_WARNING);
        return -1;
    }
    if (!HoldsSoundRecord(buffer, size))
        return -1;
    return ReadDataBlocks(volume, buffer, blocks, disk, partitionOffset);
}

int RVNTFSMFTRecord::ReadDataBlocks(ntfs_volume *volume, const unsigned char *buffer, RVDataBlockList &blocks,
                                    RVDisk *disk, uint64_t partitionOffset)
{
    fileSize = 0;
    blocks.clear();
    const bool hasAttributeList = FirstAttribute(buffer, kAttrAttributeList) != nullptr;
    uint64_t C = volume != nullptr ? volume->cluster_size : 0;
    bool haveData = false;
    int result = 0;
    AttributesOfType data(buffer, NTFS_ATTR_DATA);
    while (const ATTR_RECORD *attr = data.Next()) {
        // Named streams (Zone.Identifier and the like) are not the file's data.
        if (!IsUnnamed(attr))
            continue;
        // The first unnamed $DATA of the record holds the start of the data.
        if (haveData)
            continue;
        haveData = true;
        const unsigned char *a = Bytes(attr);
        if (ntfs_attr_is_resident(a)) {
            const uint32_t length = ntfs_attr_value_length(a);
            fileSize = length;
            unsigned char *copy = static_cast<unsigned char *>(std::malloc(length != 0 ? length : 1));
            if (copy == nullptr) {
                result = -1;
                continue;
            }
            std::memcpy(copy, a + ntfs_attr_value_offset(a), length);
            blocks.push_back(RVItems::make_item<RVNTFSResidentDataBlock>(copy, static_cast<int64_t>(length)));
        } else if (AppendRuns(volume, attr, hasAttributeList, blocks, disk, partitionOffset, C) < 0) {
            result = -1;
        }
    }
    if (!haveData && !isDirectory && hasAttributeList)
        corrupted |= RV_NTFS_DATA_ELSEWHERE;

    const uint64_t allocSize = GetBlockListSize(blocks);
    if (fileSize > allocSize) {
        LogAtLevel1(FileText(name) + "数据流解析错误fileSize = " + std::to_string(fileSize) +
                    "allocSize = " + std::to_string(allocSize));
        fileSize = allocSize;
        corrupted |= RV_NTFS_DATA_CUT_SHORT;
    }
    if (C != 0 && allocSize - fileSize > kOverAllocationClusters * C) {
        LogAtLevel1(FileText(name) +
                    "为文件分配的空间比文件的实际大小大了超过100个簇，数据可能已经被破坏, 安全起见，将放弃恢复这一文件！");
        blocks.clear();
        if (fileSize != 0)
            corrupted |= RV_NTFS_DATA_CUT_SHORT;
    }
    if (blocks.empty())
        return result < 0 ? -1 : 0;
    // Blocks left are those allocSize counts.
    const uint64_t cut = allocSize - fileSize;
    if (cut > static_cast<uint64_t>(blocks.back()->GetSize()))
        LogAtLevel1("数据流解析结果不合法。文件：" + name + "已经损坏，恢复结果可能存在错误！");
    // The copy writes every block byte: the list must end with the data.
    TruncateBlockList(blocks, fileSize);
    return result < 0 ? -1 : static_cast<int>(blocks.size());
}

bool RVNTFSMFTRecord::IsMetadataFile() const
{
    if (static_cast<int64_t>(inode) <= 16)
        return true;
    // Most names hold no '$', which one quick scan tells.
    if (name.find('$') != std::string::npos && name.find("$TxfLog") != std::string::npos)
        return true;
    // Every listed name but "." begins with '$'.
    if (name.empty() || (name[0] != '$' && name[0] != '.'))
        return false;
    static const char *const kNames[] = {".",       "$AttrDef", "$BadClus", "$Bitmap",    "$Boot",   "$LogFile",
                                         "$MFTMirr", "$MFT",     "$UpCase",  "$Volume",    "$Tops",   "$Repair",
                                         "$RmMetadata", "$Extend", "$ObjId", "$Reparse", "$Secure", "$Quota",
                                         "$Txf",    "$UsnJrnl"};
    for (const char *n : kNames)
        if (name == n)
            return true;
    return false;
}

std::ostream &operator<<(std::ostream &out, const RVNTFSMFTRecord &record)
{
    return out << "INODE: " << record.inode << "\t NAME:" << record.name << "\tPARENT_INODE:" << record.parentInode;
}

// The fields of file that come from record, name and blocks aside; true
// when the record's blocks belong to the file.
static bool FillFromRecord(RVFileDescriptor &file, const RVNTFSMFTRecord &record)
{
    file.ID = static_cast<int64_t>(record.inode);
    const int64_t parent = static_cast<int64_t>(record.parentInode);
    file.ParentID = parent == FILE_root ? 0 : parent;
    file.IsDirectory = record.isDirectory;
    file.Size = static_cast<int64_t>(record.fileSize);
    file.ModifyTime = record.modifyTime;
    file.CreateTime = record.createTime;
    file.IsDeleted = record.isDeleted;
    file.Corrupted = record.corrupted;
    return !record.isDirectory && parent >= 0;
}

RVFileDescriptor::RVFileDescriptor(const boost::shared_ptr<RVNTFSMFTRecord> &record, int64_t /*partitionOffset*/,
                                   RVDisk * /*disk*/)
    : RVFileDescriptor()
{
    Name = record->name;
    if (FillFromRecord(*this, *record))
        DataBlocks = record->dataBlocks;
}

boost::shared_ptr<RVFileDescriptor> TakeFileDescriptor(RVNTFSMFTRecord &record)
{
    // Cut from the shared item blocks: found files come by the ten thousand.
    const boost::shared_ptr<RVFileDescriptor> file = RVItems::make_item<RVFileDescriptor>();
    file->Name.swap(record.name);
    if (FillFromRecord(*file, record))
        file->DataBlocks.swap(record.dataBlocks);
    return file;
}
