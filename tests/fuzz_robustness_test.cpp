// Damaged-disk robustness of the disk layer's parsers: random sectors, sectors
// that start as valid boot sectors, tables and superblocks and are then
// mutated, disks cut short, unreadable sectors and absurd geometries, fed to
// the file-system checks, the three partition-table readers and the search.
// Passing means no crash, no sanitizer report, no endless loop, no
// allocation sized by unchecked disk data (alloc_zeroed_or_exit would end
// the process on one), nothing written to the disk, well-formed lists and
// the stop flag left clear. Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "disklayer/image/disk_record.h"
#include "disklayer/image/engine_log.h"
#include "disklayer/partition/fat_boot.h"
#include "disklayer/partition/fs_signatures.h"
#include "disklayer/image/le.h"
#include "disklayer/partition/ntfs_boot.h"
#include "disklayer/partition/part_gpt.h"
#include "disklayer/partition/part_i386.h"
#include "disklayer/image/part_record.h"
#include "disklayer/partition/part_search.h"
#include "disklayer/image/part_table.h"
#include "disklayer/partition/part_table_types.h"
#include "base/task_progress_c.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each draw moves the one generator on, so a draw added, dropped or moved changes what a seed
// makes from there on.
class Rng {
public:
    explicit Rng(uint32_t seed) : mGen(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(mGen()); }
    uint64_t u64() { return (static_cast<uint64_t>(u32()) << 32) | u32(); }
    // Gives 0 to n - 1. For n = 0 it returns 0 without a draw, where the modulo would divide by
    // zero.
    uint32_t below(uint32_t n) { return n ? u32() % n : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    template <typename T, size_t N> T pick(const T (&a)[N]) { return a[below(N)]; }

private:
    std::mt19937 mGen;
};

// Interesting values for sizes and counts taken from disk data.
uint64_t edgy64(Rng &r)
{
    // Values at the edges of sector, 16-bit, 32-bit and 64-bit arithmetic. UINT64_MAX - 511 is the
    // highest multiple of 512: adding one more sector wraps to 0.
    static const uint64_t v[] = {0,          1,          2,           511,
                                 512,        4096,       65535,       65536,
                                 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,  0x100000000ULL,
                                 UINT64_MAX, UINT64_MAX - 511, 1ULL << 63};
    // Shifting by 0 to 63 bits spreads the random values over small and large magnitudes; a shift
    // by 64 would be undefined.
    return r.chance(60) ? v[r.below(sizeof v / sizeof v[0])] : r.u64() >> r.below(64);
}

uint32_t edgy32(Rng &r)
{
    // Cutting an edge value to its low half gives further edges: 0x100000000 becomes 0 and
    // UINT64_MAX - 511 becomes 0xFFFFFE00.
    return static_cast<uint32_t>(r.chance(70) ? edgy64(r) : r.u32() >> r.below(32));
}

// A field that would run past the image's end is dropped whole, so the later parts of a template
// may lie outside a short image.
void put16(Bytes &d, size_t at, uint16_t v)
{
    if (at + 2 <= d.size())
        put_le16(&d[at], v);
}
void put32(Bytes &d, size_t at, uint32_t v)
{
    if (at + 4 <= d.size())
        put_le32(&d[at], v);
}
// Two halves with a bound check each: with four bytes left, the low half is written and the high
// one dropped.
void put64(Bytes &d, size_t at, uint64_t v)
{
    put32(d, at, static_cast<uint32_t>(v));
    put32(d, at + 4, static_cast<uint32_t>(v >> 32));
}
void put_text(Bytes &d, size_t at, const char *t)
{
    for (size_t i = 0; t[i] && at + i < d.size(); i++)
        d[at + i] = static_cast<uint8_t>(t[i]);
}
// The mark sits at bytes 510 and 511 even where the disk's sectors are larger than 512 bytes.
void put_sig(Bytes &d, size_t sector_at)
{
    if (sector_at + 512 <= d.size()) {
        d[sector_at + 510] = 0x55;
        d[sector_at + 511] = 0xAA;
    }
}

// ---- templates, each planted at a sector of the image ----------------------------

// A FAT boot sector whose fields agree with each other (so the check goes all
// the way) unless the dice say otherwise; its size may exceed the disk.
void plant_fat(Rng &r, Bytes &d, size_t at, unsigned ss)
{
    // The single bytes and the memset below are written with no bound check, so the caller must
    // leave a whole sector at this place. make_image does so by planting no later than the last
    // whole sector but one.
    const int kind = r.below(3); // FAT12, FAT16, FAT32
    const uint32_t spc = 1u << r.below(4);
    // The number of clusters decides the FAT type, so each kind stays in its own range: 100 to
    // 3999 for FAT12, 4100 to 64099 for FAT16 and 65600 upwards for FAT32.
    const uint32_t clusters = kind == 0   ? 100 + r.below(3900)
                              : kind == 1 ? 4100 + r.below(60000)
                                          : 65600 + r.below(200000);
    const uint32_t per_entry_x2 = kind == 0 ? 3 : kind == 1 ? 4 : 8; // bytes x 2
    // The two extra entries are the reserved ones at the start of a FAT. For 1000 FAT12 clusters
    // and 512-byte sectors, 1002 * 3 / 2 is 1503 bytes, which is 2 full sectors and 3 with the one
    // added.
    const uint32_t fat_length = ((clusters + 2) * per_entry_x2 / 2) / ss + 1;
    const uint32_t reserved = kind == 2 ? 32 : 1;
    const uint32_t root_entries = kind == 2 ? 0 : 512;
    // Rounded up: 512 entries of 32 bytes take 32 sectors of 512 bytes or 4 of 4096. FAT32 comes
    // out as 0, since its root directory is a cluster chain.
    const uint32_t root_sectors = (root_entries * 32 + ss - 1) / ss;
    const uint64_t total = reserved + 2ULL * fat_length + root_sectors + uint64_t(clusters) * spc;
    d[at] = 0xEB;
    d[at + 1] = 0x3C;
    d[at + 2] = 0x90;
    put_text(d, at + 3, "MSWIN4.1");
    put16(d, at + 11, static_cast<uint16_t>(r.chance(90) ? ss : edgy32(r)));
    d[at + 13] = static_cast<uint8_t>(r.chance(90) ? spc : r.u32());
    put16(d, at + 14, static_cast<uint16_t>(reserved));
    d[at + 16] = static_cast<uint8_t>(r.chance(90) ? 2 : r.below(4));
    put16(d, at + 17, static_cast<uint16_t>(root_entries));
    // The total has two places: the 16-bit field at byte 19 if it fits, otherwise that field is 0
    // and the 32-bit one at byte 32 holds it. FAT32 uses the second for any size.
    const bool small = kind != 2 && total < 65536;
    put16(d, at + 19, static_cast<uint16_t>(small ? total : 0));
    d[at + 21] = 0xF8;
    put16(d, at + 22, static_cast<uint16_t>(kind == 2 ? 0 : fat_length));
    put16(d, at + 24, 63);
    put16(d, at + 26, 255);
    put32(d, at + 28, static_cast<uint32_t>(at / ss));
    put32(d, at + 32, small ? 0 : static_cast<uint32_t>(r.chance(90) ? total : edgy32(r)));
    // From byte 36 on the layouts part: FAT32 has its FAT length here, FAT12 and FAT16 have their
    // extended boot signature at 38. Clearing first keeps old image bytes out of fields not set
    // below.
    memset(&d[at + 36], 0, 8);
    if (kind == 2) {
        put32(d, at + 36, fat_length);
        put32(d, at + 44, r.chance(80) ? 2 : edgy32(r));
        put16(d, at + 48, 1);
        put16(d, at + 50, 6);
        put_text(d, at + 71, "NO NAME    ");
        put_text(d, at + 82, "FAT32   ");
    } else {
        d[at + 38] = 0x29;
        put_text(d, at + 43, "NO NAME    ");
        put_text(d, at + 54, kind == 0 ? "FAT12   " : "FAT16   ");
    }
    put_sig(d, at);
}

// The fields are drawn one by one, so unlike those of plant_fat they need not agree with each
// other.
void plant_ntfs(Rng &r, Bytes &d, size_t at, unsigned ss)
{
    d[at] = 0xEB;
    d[at + 1] = 0x52;
    d[at + 2] = 0x90;
    put_text(d, at + 3, "NTFS    ");
    put16(d, at + 11, r.chance(85) ? ss : edgy32(r));
    d[at + 13] = static_cast<uint8_t>(r.chance(80) ? 1u << r.below(8) : r.u32());
    memset(&d[at + 14], 0, 10); // reserved, bytes 16-20, u16 at 22 must be 0
    put32(d, at + 32, 0);
    // NTFS counts one sector less than its partition has, because the last one holds the backup
    // boot sector; hence the - 1.
    put64(d, at + 40, r.chance(50) ? d.size() / ss - 1 : edgy64(r));
    put64(d, at + 48, r.chance(50) ? r.below(8) : edgy64(r));
    put64(d, at + 56, edgy64(r));
    // A negative value here is a power of two: 0xF6 is -10, so a record has 2^10 = 1024 bytes, the
    // size of the FILE record that plant_other makes.
    d[at + 64] = static_cast<uint8_t>(r.chance(60) ? 0xF6 : r.u32());
    d[at + 68] = static_cast<uint8_t>(r.chance(60) ? 0x01 : r.u32());
    put_sig(d, at);
}

void plant_exfat(Rng &r, Bytes &d, size_t at, unsigned ss)
{
    d[at] = 0xEB;
    d[at + 1] = 0x76;
    d[at + 2] = 0x90;
    put_text(d, at + 3, "EXFAT   ");
    put64(d, at + 64, r.chance(50) ? at / ss : edgy64(r));
    put64(d, at + 72, edgy64(r));
    put32(d, at + 80, edgy32(r));
    put32(d, at + 84, edgy32(r));
    put32(d, at + 88, edgy32(r));
    put32(d, at + 92, edgy32(r));
    put32(d, at + 96, edgy32(r));
    // This byte and the next are shifts: 9 to 12 give sectors of 512 to 4096 bytes, and 0 to 16
    // give 1 to 65536 sectors per cluster. The random values can go far beyond the width of an
    // integer.
    d[at + 108] = static_cast<uint8_t>(r.chance(70) ? 9 + r.below(4) : r.u32());
    d[at + 109] = static_cast<uint8_t>(r.chance(70) ? r.below(17) : r.u32());
    put_sig(d, at);
}

// MBR or EBR with entries inside and outside the disk, extended links,
// loops included.
void plant_mbr(Rng &r, Bytes &d, size_t at, unsigned ss)
{
    // Types 05, 0F and 85 are extended partitions, whose start leads a reader to a further table;
    // a start that points back closes a loop.
    static const uint8_t types[] = {0x05, 0x0F, 0x85, 0x07, 0x0B, 0x0C, 0x06,
                                    0x01, 0x83, 0xA5, 0xA6, 0xEB, 0xEE, 0x17};
    const uint64_t sectors = d.size() / ss;
    for (int e = 0; e < 4; e++) {
        // A skipped entry keeps what the image held there, be it zeros, pattern bytes or part of
        // an earlier template.
        if (r.chance(30))
            continue;
        // Four entries of 16 bytes from byte 446 end at 510, right before the signature.
        uint8_t *p = &d[at + 446 + 16 * e];
        p[0] = r.chance(20) ? 0x80 : 0;
        for (int i = 1; i < 4; i++)
            p[i] = static_cast<uint8_t>(r.u32());
        p[4] = r.chance(85) ? r.pick(types) : static_cast<uint8_t>(r.u32());
        for (int i = 5; i < 8; i++)
            p[i] = static_cast<uint8_t>(r.u32());
        put_le32(p + 8, static_cast<uint32_t>(r.chance(70) && sectors ? r.below(sectors)
                                                                       : edgy32(r)));
        put_le32(p + 12, static_cast<uint32_t>(r.chance(70) && sectors ? r.below(sectors)
                                                                        : edgy32(r)));
    }
    put_sig(d, at);
}

void plant_gpt(Rng &r, Bytes &d, unsigned ss)
{
    // Asks for the MBR, the header, a sector of entries and 512 bytes more. This also keeps the
    // subtraction of 2 * ss further down from wrapping.
    if (d.size() < 3 * ss + 512)
        return;
    plant_mbr(r, d, 0, ss);
    // Has to follow plant_mbr, which may have skipped this entry or given it another type: 0xEE is
    // what announces a GPT.
    d[446 + 4] = 0xEE;
    const size_t h = ss;
    const uint32_t entries = r.chance(70) ? 128 : edgy32(r);
    const uint32_t entry_size = r.chance(70) ? 128 : edgy32(r);
    put_text(d, h, "EFI PART");
    put32(d, h + 8, 0x00010000);
    put32(d, h + 12, r.chance(80) ? 92 : edgy32(r));
    put64(d, h + 24, 1);
    put64(d, h + 32, r.chance(50) ? d.size() / ss - 1 : edgy64(r));
    // The first sector behind a usual table in 512-byte sectors: 2 + 128 * 128 / 512 = 34.
    put64(d, h + 40, 34);
    put64(d, h + 48, r.chance(50) ? d.size() / ss - 34 : edgy64(r));
    put64(d, h + 72, r.chance(80) ? 2 : edgy64(r));
    put32(d, h + 80, entries);
    put32(d, h + 84, entry_size);
    // Entries: basic data partitions at random places.
    for (size_t e = 0; e < 16 && 2 * ss + 128 * (e + 1) <= d.size(); e++) {
        // The entries stand 128 bytes apart whatever size the header claims, so with another
        // claimed size a reader cuts them at the wrong places.
        const size_t p = 2 * ss + 128 * e;
        memcpy(&d[p], GPT_GUID_MS_BASIC_DATA, 16);
        // First and last sector are drawn apart, so an entry may end before it begins.
        put64(d, p + 32, r.chance(70) ? r.below(static_cast<uint32_t>(d.size() / ss)) : edgy64(r));
        put64(d, p + 40, r.chance(70) ? r.below(static_cast<uint32_t>(d.size() / ss)) : edgy64(r));
    }
    if (r.chance(70)) {
        // Valid checksums let the reader go past them to the sizes.
        const uint64_t bytes = static_cast<uint64_t>(entries) * entry_size;
        // The product is taken in 64 bits, where two 32-bit factors cannot overflow. A table that
        // claims more than the image holds gets no checksum, as there are no such bytes to sum.
        if (bytes <= d.size() - 2 * ss)
            put32(d, h + 88, ~gpt_crc32(&d[2 * ss], static_cast<size_t>(bytes), 0xFFFFFFFFu));
        const uint32_t hs = le32(&d[h + 12]);
        // The header's checksum is computed with its own field at zero. It has to come after the
        // checksum of the entries, which sits at byte 88, inside the usual 92 header bytes, and
        // would otherwise make it stale.
        put32(d, h + 16, 0);
        if (hs <= ss)
            put32(d, h + 16, ~gpt_crc32(&d[h], hs, 0xFFFFFFFFu));
    }
}

// Superblocks of the further file systems, at the distance their checks read.
void plant_other(Rng &r, Bytes &d, size_t at)
{
    // A block that does not fit is left out whole, and that turn plants nothing. btrfs needs 69632
    // bytes from its start, so an image of 66048 bytes has no place for it even at sector 0.
    auto room = [&](size_t need) { return at + need <= d.size(); };
    switch (r.below(10)) {
    case 0: // BSD disklabel in the second sector
        if (room(1024)) {
            put32(d, at + 512, 0x82564557);
            put32(d, at + 512 + 132, 0x82564557);
            put16(d, at + 512 + 138, static_cast<uint16_t>(r.chance(70) ? r.below(20) : r.u32()));
        }
        break;
    case 1: // HPFS
        if (room(512)) {
            put_text(d, at + 3, "IBM");
            put16(d, at + 11, static_cast<uint16_t>(edgy32(r)));
            put16(d, at + 19, static_cast<uint16_t>(edgy32(r)));
            put32(d, at + 32, edgy32(r));
            put_sig(d, at);
        }
        break;
    case 2: // ISO9660 primary volume descriptor
        if (room(32768 + 2048)) {
            d[at + 32768] = 1;
            put_text(d, at + 32769, "CD001");
            put32(d, at + 32768 + 80, edgy32(r));
            put16(d, at + 32768 + 128, static_cast<uint16_t>(edgy32(r)));
        }
        break;
    case 3: // NetWare
        if (room(512)) {
            put_text(d, at + 1, "Nw_PaRtItIoN");
            put32(d, at + 20, edgy32(r));
        }
        break;
    case 4: // SysV4
        if (room(1024)) {
            // One magic number in both byte orders, so that file systems of either order come up.
            put32(d, at + 512 + 504, r.chance(50) ? 0xFD187E20 : 0x207E18FD);
            put32(d, at + 512 + 508, edgy32(r));
            put32(d, at + 512 + 4, edgy32(r));
        }
        break;
    case 5: // BeFS
        if (room(1024)) {
            put32(d, at + 512 + 32, 0x42465331);
            put32(d, at + 512 + 68, 0xDD121031);
            put32(d, at + 512 + 112, 0x15B6830E);
            put32(d, at + 512 + 44, edgy32(r));
            put64(d, at + 512 + 48, edgy64(r));
        }
        break;
    case 6: // btrfs
        if (room(65536 + 4096)) {
            put_text(d, at + 65536 + 64, "_BHRfS_M");
            put32(d, at + 65536 + 233, edgy32(r));
            put64(d, at + 65536 + 209, edgy64(r));
            put64(d, at + 65536 + 48, edgy64(r));
        }
        break;
    case 7: // cramfs
        if (room(1024)) {
            put32(d, at + 512, 0x28CD3D45);
            put32(d, at + 512 + 4, edgy32(r));
        }
        break;
    case 8: // GFS2
        if (room(65536 + 512)) {
            // Written as bytes because GFS2 stores its numbers big-endian, while put32 writes them
            // little-endian.
            const uint8_t magic[] = {0x01, 0x16, 0x19, 0x70};
            const uint8_t format[] = {0x00, 0x00, 0x00, 0x64};
            memcpy(&d[at + 65536], magic, 4);
            memcpy(&d[at + 65536 + 16], format, 4);
        }
        break;
    default: // MFT FILE record, for the attribute walk behind an NTFS boot sector
        if (room(1024)) {
            put_text(d, at, "FILE");
            put16(d, at + 20, static_cast<uint16_t>(r.chance(70) ? 56 : r.u32()));
            put32(d, at + 24, edgy32(r));
            put32(d, at + 28, r.chance(60) ? 1024 : edgy32(r));
            size_t a = at + 56;
            // Places up to four attributes whose 24-byte headers lie inside the 1024-byte record;
            // the length an attribute claims may still reach past the record's end.
            for (int i = 0; i < 4 && a + 24 <= at + 1024; i++) {
                static const uint32_t types[] = {0x10, 0x30, 0x60, 0x80, 0x90, 0xFFFFFFFF};
                put32(d, a, r.pick(types));
                const uint16_t len = static_cast<uint16_t>(r.chance(70) ? 24 + 8 * r.below(20)
                                                                        : r.u32());
                put16(d, a + 4, len);
                d[a + 8] = static_cast<uint8_t>(r.below(2));
                put16(d, a + 16, static_cast<uint16_t>(r.chance(70) ? r.below(200) : r.u32()));
                put16(d, a + 20, static_cast<uint16_t>(r.chance(70) ? 24 : r.u32()));
                put16(d, a + 32, static_cast<uint16_t>(r.chance(70) ? 64 : r.u32()));
                // Follows the claimed length if it is at least 24 and a multiple of 8, and
                // otherwise steps by 24, so a claimed length of 0 does not put the next attribute
                // on top of this one.
                a += len >= 24 && len % 8 == 0 ? len : 24;
            }
        }
        break;
    }
}

// Overwrites 0 to 11 bytes, so some templates stay as planted. A place past the image's end is
// passed over, which lets span be larger than what is left.
void mutate(Rng &r, Bytes &d, size_t at, size_t span)
{
    const unsigned n = r.below(12);
    for (unsigned i = 0; i < n && span; i++) {
        const size_t p = at + r.below(static_cast<uint32_t>(span));
        if (p < d.size())
            d[p] = static_cast<uint8_t>(r.u32());
    }
}

struct Image {
    Bytes data;
    std::vector<uint64_t> planted;
};

Image make_image(Rng &r, unsigned ss)
{
    // 66048 is 65536 + 512, exactly what a GFS2 superblock needs when planted at sector 0, and
    // 70000 is a little over the 69632 bytes that btrfs needs.
    static const size_t sizes[] = {4096, 16384, 70000, 66048, 140000, 200704};
    Image img;
    size_t size = r.pick(sizes);
    // Gives whole sectors, at least three of them: 4096 bytes become (1 + 2) * 4096 = 12288.
    if (ss > 512)
        size = (size / ss + 2) * ss;
    if (r.chance(30))
        size += r.below(ss); // cut inside a sector
    img.data = r.chance(50) ? rvtest::pattern_bytes(size, r.u32()) : Bytes(size, 0);
    const unsigned count = 1 + r.below(6);
    for (unsigned i = 0; i < count; i++) {
        const size_t sectors = size / ss;
        if (sectors < 2)
            break;
        // The draw ends at the last whole sector but one, so the templates' direct writes stay
        // inside the image. The first template goes to sector 0 at least half the time.
        const size_t at =
            (i == 0 && r.chance(50) ? 0 : r.below(static_cast<uint32_t>(sectors - 1))) * ss;
        switch (r.below(6)) {
        case 0: plant_fat(r, img.data, at, ss); break;
        case 1: plant_ntfs(r, img.data, at, ss); break;
        case 2: plant_exfat(r, img.data, at, ss); break;
        case 3: plant_mbr(r, img.data, at, ss); break;
        // The GPT goes to the start of the disk whatever place was drawn; that place is still
        // mutated and recorded below, and may hold plain image data.
        case 4: plant_gpt(r, img.data, ss); break;
        default: plant_other(r, img.data, at); break;
        }
        mutate(r, img.data, at, 512);
        img.planted.push_back(at);
    }
    return img;
}

// Damages the disk's description rather than its bytes. Heads and sectors of 0 and 0xFFFFFFFF
// bring out divisions by zero and products that overflow. The caller releases the result with
// disk_record_free.
disk_record *make_disk(Rng &r, const Image &img, unsigned ss)
{
    static const uint32_t heads[] = {0, 1, 2, 16, 255, 256, 0xFFFFFFFF};
    static const uint32_t sectors[] = {0, 1, 32, 63, 64, 0xFFFFFFFF};
    disk_record *disk = rvtest::make_fake_disk(img.data, ss);
    if (r.chance(50)) {
        disk->geometry.heads_per_cylinder = r.pick(heads);
        disk->geometry.sectors_per_head = r.pick(sectors);
        disk->geometry.cylinders = r.chance(50) ? r.below(2000) : r.u32();
    }
    if (r.chance(30))
        disk->shown_size += r.below(1 << 20); // claims more than can be read
    // Comes after the line that may enlarge shown_size, so real_size can take over the false claim
    // too.
    if (r.chance(20))
        disk->real_size = disk->shown_size;
    rvtest::FakeDisk *f = rvtest::fake_of(disk);
    // Up to four draws of a sector that fails to read. The + 1 lets the partial sector at the end
    // of a cut disk be drawn as well.
    const unsigned bad = r.chance(40) ? r.below(5) : 0;
    for (unsigned i = 0; i < bad; i++)
        f->bad_sectors.insert(r.below(static_cast<uint32_t>(img.data.size() / ss + 1)));
    return disk;
}

const part_table_type *pick_type(Rng &r)
{
    static const part_table_type *types[] = {&part_table_i386, &part_table_gpt, &part_table_none};
    return r.pick(types);
}

// Bytes of the image at offset, zeros past its end; a random cut emulates a
// sector that came back short.
Bytes sector_at(Rng &r, const Bytes &data, uint64_t offset, size_t size)
{
    Bytes out(size, 0);
    // For an offset past the end the subtraction below would wrap; such a place stays all zeros.
    if (offset < data.size()) {
        size_t n = std::min<uint64_t>(size, data.size() - offset);
        if (r.chance(15))
            n = r.below(static_cast<uint32_t>(n + 1));
        memcpy(out.data(), data.data() + offset, n);
    }
    return out;
}

// Makes a record that the caller has to free or hand to a list. Its size is 0, the rest of the
// disk, or an edge value. The min turns the rest into 0 when the offset lies past the end, where
// the subtraction would wrap.
part_record *record_at(Rng &r, const part_table_type *type, uint64_t offset, uint64_t disk_size)
{
    part_record *p = new_part_record(type);
    p->part_offset = offset;
    const int k = r.below(4);
    p->part_size = k == 0 ? 0 : k == 1 ? disk_size - std::min(offset, disk_size) : edgy64(r);
    p->mbr_type_id = r.chance(50) ? r.below(256) : 0;
    p->upart_type = r.chance(50) ? r.below(40) : 0;
    return p;
}

// Every check that takes a sector in memory or reads the disk at a record.
void exercise_checks(Rng &r, disk_record *disk, const Bytes &data, uint64_t offset)
{
    const part_table_type *type = pick_type(r);
    const uint64_t size = data.size();
    const int verbose = r.below(3);
    const int dump = r.below(2);
    // More than one sector, because the checks are also given b + 512 and the attribute walk takes
    // up to 1047 bytes; with a short buffer the test itself would read past the end.
    Bytes buf = sector_at(r, data, offset, 8192);
    const uint8_t *b = buf.data();
    auto fresh = [&]() { return record_at(r, type, offset, size); };
    // A new record for each check, since a check may fill it in and so steer the next one. Results
    // are dropped here: what counts is that the call returns.
    auto run_one = [&](auto fn) {
        part_record *p = fresh();
        fn(p);
        free(p);
    };

    run_one([&](part_record *p) { check_FAT(disk, b, p, verbose, dump); });
    run_one([&](part_record *p) { recover_FAT(disk, b, p, verbose, dump, r.below(2)); });
    run_one([&](part_record *p) { test_FAT(disk, p, verbose); });
    run_one([&](part_record *p) {
        static const uint32_t kinds[] = {UP_FAT12, UP_FAT16, UP_FAT32, UP_NTFS};
        p->upart_type = r.pick(kinds);
        fat32_set_part_name(disk, b, p);
    });
    run_one([&](part_record *p) { comp_FAT(disk, p, edgy64(r), edgy64(r)); });
    run_one([&](part_record *p) {
        static const int fat_types[] = {FAT_TYPE_12, FAT_TYPE_16, FAT_TYPE_32, 7};
        get_next_cluster(disk, p, r.pick(fat_types), edgy64(r), edgy32(r));
    });
    run_one([&](part_record *p) { check_OS2MB(disk, p, verbose); });
    run_one([&](part_record *p) { is_part_fat(p); });
    fsinfo_free_count(b, disk->sector_size);
    fsinfo_next_free(b, disk->sector_size);
    // An 11-byte label at byte 43, where FAT12 and FAT16 keep it. It has no closing zero, so the
    // length goes along.
    check_volume_name(reinterpret_cast<const char *>(b + 43), 11);

    run_one([&](part_record *p) { test_exFAT(b, p); });
    run_one([&](part_record *p) { recover_exFAT(disk, b, p); });
    run_one([&](part_record *p) { check_exFAT(disk, p); });
    exFAT_cluster_offset(b, edgy32(r));
    run_one([&](part_record *p) { check_HPFS(disk, p, verbose); });
    run_one([&](part_record *p) { check_ISO(disk, p); });
    run_one([&](part_record *p) { check_Netware(disk, p); });
    run_one([&](part_record *p) { check_sysv4(disk, p, verbose); });
    run_one([&](part_record *p) { check_BeFS(disk, p); });
    run_one([&](part_record *p) { check_btrfs(disk, p); });
    run_one([&](part_record *p) { check_cramfs(disk, p, verbose); });
    run_one([&](part_record *p) { check_gfs2(disk, p); });
    run_one([&](part_record *p) { check_BSD(disk, p, verbose, r.chance(50) ? 8 : 16); });
    run_one([&](part_record *p) { check_linux(disk, p, verbose); });
    run_one([&](part_record *p) {
        test_BSD_label(disk->sector_size, b + 512, p, verbose, dump, r.chance(50) ? 8 : 16);
    });
    {
        // These functions take their superblock in memory, so it is fetched from its distance
        // behind the volume's start: 32 KiB for ISO 9660, 64 KiB for btrfs and GFS2.
        Bytes iso = sector_at(r, data, offset + 32768, 4096);
        run_one([&](part_record *p) { recover_ISO(disk, iso.data(), p); });
        Bytes far = sector_at(r, data, offset + 65536, 8192);
        run_one([&](part_record *p) { recover_btrfs(disk, far.data(), p, verbose, dump); });
        run_one([&](part_record *p) { recover_gfs2(disk, far.data(), p, verbose, dump); });
    }
    run_one([&](part_record *p) { recover_BSD(disk, b + 512, p, verbose, dump); });
    run_one([&](part_record *p) { recover_HPFS(disk, b, p, verbose); });
    run_one([&](part_record *p) { recover_Netware(disk, b, p); });
    run_one([&](part_record *p) { recover_sysv4(disk, b + 512, p, verbose, dump); });
    run_one([&](part_record *p) { recover_BeFS(disk, b + 512, p, dump); });
    run_one([&](part_record *p) { recover_cramfs(disk, b + 512, p, verbose, dump); });

    run_one([&](part_record *p) { ntfs_boot_sector_test(disk, b, p, verbose, dump); });
    run_one([&](part_record *p) { ntfs_recognise(disk, b, p, verbose, dump, r.below(2)); });
    run_one([&](part_record *p) { check_ntfs_partition(disk, p, verbose, dump); });
    run_one([&](part_record *p) { ntfs_read_volume_name(disk, b, p, verbose); });
    ntfs_mft_record_size(b);
    log_ntfs_boot_sector(b);
    run_one([&](part_record *p) {
        // The record's end anywhere inside the buffer, the walk must stay inside.
        const size_t len = 24 + r.below(1024);
        // A heap copy of exactly 24 to 1047 bytes, so an address sanitizer can report a read past
        // its end; inside the larger buffer such a read would go unseen.
        Bytes rec(b, b + len);
        static const char *names[] = {nullptr, "$MFT", "x"};
        static const uint32_t attrs[] = {0x30, 0x60, 0x80, 0x90, 0x10};
        ntfs_get_attr(rec.data(), r.pick(attrs), p, rec.data() + rec.size(), verbose,
                      r.pick(names));
    });

    run_one([&](part_record *p) { search_type_0(b, disk, p, verbose, dump); });
    run_one([&](part_record *p) { i386_ebr_to_partition(disk, b, p); });
    {
        Bytes out(8192);
        run_one([&](part_record *p) { search_ntfs_backup(out.data(), disk, p, verbose, dump); });
        run_one([&](part_record *p) { search_fat_backup(out.data(), disk, p, verbose, dump); });
        run_one([&](part_record *p) { search_exfat_backup(out.data(), disk, p); });
    }
    for (const part_table_type *t : {&part_table_i386, &part_table_gpt, &part_table_none}) {
        if (!t->check_part)
            continue;
        part_record *p = record_at(r, t, offset, size);
        t->check_part(disk, verbose, p, 0);
        free(p);
    }
}

// The parsers only read: the fake disk still holds the image as it was made.
void expect_nothing_written(disk_record *disk, const Bytes &image)
{
    // The image has to be the bytes the disk was made from, so planting and mutating must be
    // finished before make_disk is called.
    EXPECT_EQ(disk->written, 0);
    EXPECT_TRUE(rvtest::fake_of(disk)->data == image);
}

// A reader's list: sorted, linked both ways, bounded, of the reader's type.
void expect_table_list(const part_list_node *list, const part_table_type *type)
{
    EXPECT_TRUE(rvtable::list_well_formed(list, 1 << 16)) << type->name;
    for (const part_list_node *n = list; n; n = n->next)
        EXPECT_EQ(n->part->table_type, type) << type->name;
}

class Robustness : public ::testing::Test {
protected:
    void SetUp() override
    {
        mNull = fopen("/dev/null", "w");
        ASSERT_NE(mNull, nullptr);
        // Every level on, into /dev/null: the log texts' arguments are formatted.
        log_set_file(mNull);
        mOldMask = log_set_mask(0xFFFF);
        // A stop flag left set by an earlier test could end the readers early and hide what they
        // do with the data.
        task_set_stop(0);
    }
    void TearDown() override
    {
        // The log must let go of the file before it is closed, or a later message would go to a
        // closed file.
        log_set_file(nullptr);
        log_set_mask(mOldMask);
        fclose(mNull);
    }
    FILE *mNull = nullptr;
    unsigned int mOldMask = 0;
};

TEST_F(Robustness, ChecksOnDamagedSectors)
{
    // Each seed gets its own generator, so the seed named in a failure's trace can be run without
    // those before it.
    for (uint32_t seed = 1; seed <= 1500; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng r(seed);
        const unsigned ss = r.chance(85) ? 512 : 4096;
        Image img = make_image(r, ss);
        disk_record *disk = make_disk(r, img, ss);
        disk->table_type = pick_type(r);
        // Besides the planted places come the start, an offset that need not be aligned, the last
        // 512 bytes, a place at or just past the end, and an edge value with which sums of offsets
        // can wrap.
        std::vector<uint64_t> offsets = img.planted;
        offsets.push_back(0);
        offsets.push_back(r.below(static_cast<uint32_t>(img.data.size() + 1)));
        offsets.push_back(img.data.size() >= 512 ? img.data.size() - 512 : 0);
        offsets.push_back(img.data.size() + r.below(4096));
        offsets.push_back(edgy64(r));
        for (uint64_t off : offsets)
            exercise_checks(r, disk, img.data, off);
        expect_nothing_written(disk, img.data);
        EXPECT_EQ(task_get_stop(), 0);
        disk_record_free(disk);
    }
}

TEST_F(Robustness, TableReadersOnDamagedDisks)
{
    for (uint32_t seed = 10001; seed <= 11500; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng r(seed);
        const unsigned ss = r.chance(85) ? 512 : 4096;
        Image img = make_image(r, ss);
        // Tables are read from the start of the disk: plant one there too.
        if (r.chance(50))
            plant_gpt(r, img.data, ss);
        else if (img.data.size() >= 512)
            plant_mbr(r, img.data, 0, ss);
        // Three sectors take in the MBR, the GPT header and the first entries, so a hit can make a
        // valid checksum wrong again.
        if (r.chance(50))
            mutate(r, img.data, 0, 3 * ss);
        disk_record *disk = make_disk(r, img, ss);
        for (const part_table_type *t : {&part_table_i386, &part_table_gpt, &part_table_none}) {
            disk->table_type = t;
            for (int verbose = 0; verbose <= 2; verbose += 2) {
                part_list_node *list = t->read_part_table(disk, verbose, 0);
                expect_table_list(list, t);
                free_part_list(list);
            }
            // A table type may leave this function out. The call passes no length, so the image
            // must hold a full 512-byte sector.
            if (t->get_geometry_from_table && img.data.size() >= 512) {
                chs_geometry g{};
                t->get_geometry_from_table(img.data.data(), 1, &g);
            }
        }
        // The list may come from any of the readers, so just its shape is checked, not the type of
        // its records.
        part_list_node *list = read_part_table_auto(disk);
        EXPECT_TRUE(rvtable::list_well_formed(list, 1 << 16));
        free_part_list(list);
        expect_nothing_written(disk, img.data);
        EXPECT_EQ(task_get_stop(), 0);
        disk_record_free(disk);
    }
}

TEST_F(Robustness, SearchOnDamagedDisks)
{
    for (uint32_t seed = 20001; seed <= 20800; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng r(seed);
        const unsigned ss = r.chance(85) ? 512 : 4096;
        Image img = make_image(r, ss);
        // Also where an MBR disk is searched: track starts of 63 sectors.
        const size_t tracks = img.data.size() / (63 * ss);
        // Track 0 is left to make_image. 140000 bytes in 512-byte sectors hold 4 whole tracks of
        // 32256 bytes, so tracks 1 to 3 can be drawn. With 4096-byte sectors a track has 258048
        // bytes, more than the largest image made here, and nothing is added.
        for (int i = r.below(4); i > 0 && tracks > 1; i--) {
            const size_t at = (1 + r.below(static_cast<uint32_t>(tracks - 1))) * 63 * ss;
            switch (r.below(3)) {
            case 0: plant_fat(r, img.data, at, ss); break;
            case 1: plant_ntfs(r, img.data, at, ss); break;
            default: plant_mbr(r, img.data, at, ss); break;
            }
            mutate(r, img.data, at, 512);
        }
        disk_record *disk = make_disk(r, img, ss);
        disk->table_type = pick_type(r);
        part_list_node *known = nullptr;
        // Up to two partitions that are already known. When merged is set, the list has not taken
        // the record and it is freed here; otherwise it belongs to the list and goes with
        // free_part_list.
        for (int i = r.below(3); i > 0; i--) {
            int merged = 0;
            part_record *k = record_at(r, disk->table_type, edgy64(r), img.data.size());
            known = insert_part_sorted(known, k, 0, &merged);
            if (merged)
                free(k);
        }
        // The known list stays with the caller. Both lists are freed below, so the result must not
        // share nodes with it.
        part_list_node *found =
            run_search_part(disk, known, r.below(3), r.below(2), r.below(2), 0, r.below(2));
        // What comes back lies on the disk as the search saw it.
        EXPECT_TRUE(rvtable::list_well_formed(found, 1 << 16));
        for (const part_list_node *n = found; n; n = n->next) {
            // A find must come back as deleted, larger than 1 and of the disk's table type,
            // although the known records and the damaged sectors carry random sizes.
            EXPECT_EQ(n->part->status, static_cast<uint32_t>(PART_STATUS_DELETED));
            EXPECT_GT(n->part->part_size, 1u);
            EXPECT_EQ(n->part->table_type, disk->table_type);
        }
        EXPECT_EQ(task_get_stop(), 0);
        expect_nothing_written(disk, img.data);
        free_part_list(found);
        free_part_list(known);
        disk_record_free(disk);
    }
}

} // namespace
