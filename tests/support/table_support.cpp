/*
 * Builds MBR and GPT structures byte by byte in memory, and reads an image's partitions back
 * through sfdisk and sgdisk. build_gpt writes the protective MBR with put_mbr_entry and
 * put_signature, then prepares the entry array before the header, because the header stores the
 * array's checksum and then its own. Both tool readers run their command through capture and pick
 * fields out of the text. The list helpers only inspect a partition list, while ImageDisk owns the
 * record it opens.
 */
#include "tests/support/table_support.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "disklayer/image/engine_log.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/part_gpt.h"

namespace rvtable {

// The sector byte lends its top two bits to cylinder bits 8 and 9. LBA 63 is cylinder 0, head 1,
// sector 1, stored as 01 01 00.
static void put_chs(uint8_t *out, uint32_t lba)
{
    uint32_t c = lba / (255 * 63);
    uint32_t h = (lba / 63) % 255;
    uint32_t s = lba % 63 + 1;
    // The cylinder has only ten bits, so from LBA 16450560 (1024 * 255 * 63) on the address is
    // pinned to FE FF FF.
    if (c > 1023) {
        c = 1023;
        h = 254;
        s = 63;
    }
    out[0] = static_cast<uint8_t>(h);
    out[1] = static_cast<uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    out[2] = static_cast<uint8_t>(c);
}

void put_mbr_entry(uint8_t *sector, int index, uint8_t boot, uint8_t type, uint32_t lba,
                   uint32_t count)
{
    uint8_t *e = sector + 446 + 16 * index;
    memset(e, 0, 16);
    e[0] = boot;
    put_chs(e + 1, lba);
    e[4] = type;
    // The end address is that of the last sector inside the partition. A count of 0 uses lba
    // itself, as an empty range has no last sector.
    put_chs(e + 5, count > 0 ? lba + count - 1 : lba);
    put_le32(e + 8, lba);
    put_le32(e + 12, count);
}

void put_signature(uint8_t *sector)
{
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

static uint32_t crc32_of(const uint8_t *p, size_t n)
{
    return ~gpt_crc32(p, n, 0xFFFFFFFFu);
}

// disk must hold at least two whole sectors, since the MBR and header go straight into its first
// 1024 bytes. The header names the last sector as its alternate, but no backup header or array is
// written there.
void build_gpt(std::vector<uint8_t> &disk, const GptLayout &layout,
               const std::vector<GptEntry> &entries)
{
    const uint64_t sectors = disk.size() / 512;
    uint8_t *mbr = disk.data();
    memset(mbr + 446, 0, 64);
    put_mbr_entry(mbr, 0, 0, 0xEE, 1, static_cast<uint32_t>(sectors - 1));
    put_signature(mbr);

    // absurd header values describe arrays no test needs in full
    const size_t array_bytes = static_cast<size_t>(std::min<uint64_t>(
        static_cast<uint64_t>(layout.entry_count) * layout.entry_size, 1u << 24));
    std::vector<uint8_t> array(array_bytes, 0);
    for (size_t i = 0; i < entries.size(); i++) {
        // With 4 entries of 128 bytes the array has 512 bytes, so a fifth entry would end at 640
        // and is dropped. An entry size below 128 cannot hold all the fields and leaves the array
        // zeroed.
        if ((i + 1) * layout.entry_size > array_bytes || layout.entry_size < 128)
            break;
        uint8_t *e = array.data() + i * layout.entry_size;
        memcpy(e, entries[i].type_guid, 16);
        memcpy(e + 16, entries[i].unique_guid, 16);
        put_le64(e + 32, entries[i].first_lba);
        put_le64(e + 40, entries[i].last_lba);
        for (size_t u = 0; u < entries[i].name.size() && u < 36; u++)
            put_le16(e + 56 + 2 * u, entries[i].name[u]);
    }
    // An array that runs past the disk is cut at its end, and one that starts past it is not
    // written. The checksum below still covers the whole array in memory.
    if (layout.array_lba < sectors) {
        const uint64_t at = layout.array_lba * 512;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(array_bytes, disk.size() - at));
        if (n > 0)
            memcpy(disk.data() + at, array.data(), n);
    }

    uint8_t *h = disk.data() + 512;
    memset(h, 0, 512);
    memcpy(h, "EFI PART", 8);
    put_le32(h + 8, 0x00010000u);
    put_le32(h + 12, layout.header_size);
    put_le64(h + 24, layout.self_lba);
    put_le64(h + 32, sectors - 1);
    put_le64(h + 40, layout.first_usable);
    // The default leaves 33 sectors at the end, room for a backup array of 32 sectors and its
    // header: 2048 sectors give 2014.
    put_le64(h + 48, layout.last_usable != 0 ? layout.last_usable : sectors - 34);
    for (int i = 0; i < 16; i++)
        h[56 + i] = static_cast<uint8_t>(0xA0 + i);
    put_le64(h + 72, layout.array_lba);
    put_le32(h + 80, layout.entry_count);
    put_le32(h + 84, layout.entry_size);
    put_le32(h + 88, crc32_of(array.data(), array.size()) ^ (layout.bad_array_crc ? 1u : 0u));
    const uint32_t hs = layout.header_size <= 512 ? layout.header_size : 512;
    // This must stay the last write to the header: the checksum covers the fields above and is
    // taken while its own four bytes are still zero. Flipping one bit makes it wrong for certain.
    put_le32(h + 16, crc32_of(h, hs) ^ (layout.bad_header_crc ? 1u : 0u));
}

// Hex digits of either case are accepted. When fewer than 16 bytes parse, out is left untouched.
bool guid_from_text(const std::string &text, uint8_t out[16])
{
    unsigned v[16];
    if (sscanf(text.c_str(), "%2x%2x%2x%2x-%2x%2x-%2x%2x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1],
               &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
               &v[13], &v[14], &v[15]) != 16)
        return false;
    // The first three groups are stored little-endian and the rest as written, so EBD0A0A2-B9E5
    // becomes A2 A0 D0 EB E5 B9.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<uint8_t>(v[order[i]]);
    return true;
}

std::string guid_to_text(const uint8_t g[16])
{
    char text[40];
    snprintf(text, sizeof text,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
             g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
             g[15]);
    return text;
}

// The exit status is not reported: a command that fails without output looks the same as one that
// printed nothing.
std::string capture(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<SfdiskPart> sfdisk_dump(const std::string &image)
{
    std::vector<SfdiskPart> parts;
    const std::string text = capture("sfdisk --dump '" + image + "'");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = line.find(" : start=");
        if (colon == std::string::npos)
            continue;
        // The partition number is the run of digits just before the colon, so "disk.img12 :
        // start=" gives 12.
        size_t digits = colon;
        while (digits > 0 && isdigit(static_cast<unsigned char>(line[digits - 1])))
            digits--;
        SfdiskPart p{};
        p.number = static_cast<unsigned>(std::stoul(line.substr(digits, colon - digits)));
        unsigned long long start = 0, size = 0;
        unsigned type = 0;
        if (sscanf(line.c_str() + colon, " : start= %llu, size= %llu, type=%x", &start, &size,
                   &type) != 3)
            continue;
        p.start = start;
        p.size = size;
        p.type = type;
        p.bootable = line.find("bootable") != std::string::npos;
        parts.push_back(p);
    }
    return parts;
}

// Takes the rest of the line after the first occurrence of label. A missing label and an empty
// value both give an empty string.
static std::string field_after(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return "";
    const size_t from = at + label.size();
    const size_t end = text.find('\n', from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool sgdisk_info(const std::string &image, unsigned number, SgdiskPart &out)
{
    const std::string text = capture("sgdisk -i " + std::to_string(number) + " '" + image + "'");
    out.number = number;
    // 36 characters are the length of a GUID in text; the cut drops the type name that sgdisk
    // prints after it.
    out.type_guid = field_after(text, "Partition GUID code: ").substr(0, 36);
    out.unique_guid = field_after(text, "Partition unique GUID: ").substr(0, 36);
    const std::string first = field_after(text, "First sector: ");
    const std::string last = field_after(text, "Last sector: ");
    std::string name = field_after(text, "Partition name: ");
    if (out.type_guid.size() != 36 || first.empty() || last.empty())
        return false;
    out.first = std::stoull(first);
    out.last = std::stoull(last);
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'')
        name = name.substr(1, name.size() - 2);
    out.name = name;
    return true;
}

std::vector<part_record *> list_records(part_list_node *list)
{
    std::vector<part_record *> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->part);
    return out;
}

bool list_well_formed(const part_list_node *list, size_t limit)
{
    const part_list_node *prev = nullptr;
    size_t n = 0;
    for (const part_list_node *node = list; node != nullptr; node = node->next) {
        // The limit ends the walk on a list that loops back on itself. An empty list passes, and
        // so do two records with equal offset and size.
        if (++n > limit || node->prev != prev || node->part == nullptr)
            return false;
        if (prev != nullptr) {
            const part_record *a = prev->part, *b = node->part;
            if (a->part_offset > b->part_offset ||
                (a->part_offset == b->part_offset && a->part_size > b->part_size))
                return false;
        }
        prev = node;
    }
    return true;
}

ImageDisk::ImageDisk(const std::string &path, const part_table_type *type)
    : mDisk(file_test_availability(path.c_str(), 0, type, 0))
{
}

ImageDisk::~ImageDisk()
{
    if (mDisk != nullptr)
        disk_record_free(mDisk);
}

} // namespace rvtable
