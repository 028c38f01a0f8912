// The byte searches at every level this processor runs, each forced in turn
// and compared with a plain walk over every start: the first occurrence of
// a byte string, and the first JPEG mark that ends a scan's data. Buffers
// are sized exactly, so that a read past either end shows under the
// sanitizers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "carver/byte_search.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char *level_name(byte_search_level_t level)
{
    switch (level) {
    case BYTE_SEARCH_SCALAR:
        return "scalar";
    case BYTE_SEARCH_AVX2:
        return "avx2";
    case BYTE_SEARCH_AVX512BW:
        return "avx512bw";
    default:
        return "unknown";
    }
}

// What the processor says it has, asked here apart from the module.
byte_search_level_t processor_level()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (__builtin_cpu_supports("avx2"))
        return __builtin_cpu_supports("avx512bw") ? BYTE_SEARCH_AVX512BW : BYTE_SEARCH_AVX2;
#endif
    return BYTE_SEARCH_SCALAR;
}

// Index of the first match by a walk over every start, or -1.
long walk_find(const Bytes &buffer, const Bytes &needle)
{
    for (size_t i = 0; i + needle.size() <= buffer.size(); i++)
        if (memcmp(buffer.data() + i, needle.data(), needle.size()) == 0)
            return static_cast<long>(i);
    return -1;
}

long found_at(const Bytes &buffer, const Bytes &needle)
{
    const unsigned char *hit = find_bytes(buffer.data(), buffer.size(), needle.data(), needle.size());
    return hit == nullptr ? -1 : static_cast<long>(hit - buffer.data());
}

Bytes bytes_of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

bool keeps_scan_going(unsigned char b)
{
    return b == 0x00 || (b >= 0xD0 && b <= 0xD7);
}

// The first FF in [from, last) whose next byte ends the scan, else last.
size_t walk_end_mark(const Bytes &buffer, size_t from, size_t last)
{
    for (size_t i = from; i < last; i++)
        if (buffer[i] == 0xFF && !keeps_scan_going(buffer[i + 1]))
            return i;
    return last;
}

// Each test runs once per level, forced, and is skipped (with the reason)
// where the processor lacks it.
class ByteSearchLevel : public ::testing::TestWithParam<byte_search_level_t> {
protected:
    void SetUp() override
    {
        if (GetParam() > byte_search_best_level())
            GTEST_SKIP() << "this processor does not run the " << level_name(GetParam()) << " searches";
        ASSERT_EQ(byte_search_use_level(GetParam()), 0);
        ASSERT_EQ(byte_search_level(), GetParam());
    }
    void TearDown() override { byte_search_use_level(byte_search_best_level()); }
};

INSTANTIATE_TEST_SUITE_P(, ByteSearchLevel,
                         ::testing::Values(BYTE_SEARCH_SCALAR, BYTE_SEARCH_AVX2, BYTE_SEARCH_AVX512BW),
                         [](const ::testing::TestParamInfo<byte_search_level_t> &info) {
                             return std::string(level_name(info.param));
                         });

// Backgrounds a needle is planted in: random bytes, bytes drawn from the
// needle's own, its first byte repeated, its first byte every third byte,
// and the needle over and over with its last byte wrong (a candidate at
// every copy, each failing only at the end).
enum Background { RANDOM, NEEDLE_BYTES, FIRST_REPEATED, FIRST_FREQUENT, NEAR_MISSES, BACKGROUNDS };

Bytes background(Background kind, const Bytes &needle, size_t size, std::mt19937 &rng)
{
    Bytes buffer(size);
    for (size_t i = 0; i < size; i++) {
        switch (kind) {
        case RANDOM:
            buffer[i] = static_cast<unsigned char>(rng());
            break;
        case NEEDLE_BYTES:
            buffer[i] = needle[rng() % needle.size()];
            break;
        case FIRST_REPEATED:
            buffer[i] = needle[0];
            break;
        case FIRST_FREQUENT:
            buffer[i] = i % 3 == 0 ? needle[0] : static_cast<unsigned char>(rng());
            break;
        default: {
            const size_t k = i % needle.size();
            buffer[i] = k + 1 == needle.size() ? static_cast<unsigned char>(needle[k] ^ 0x01) : needle[k];
            break;
        }
        }
    }
    return buffer;
}

// Needles of 1, 2 and more bytes, the marks the format checks look for, one
// that starts with a run of its own first byte, and lengths on each side of
// the 32- and 64-byte vector widths.
std::vector<Bytes> needles(std::mt19937 &rng)
{
    std::vector<Bytes> list = {bytes_of("%"),  bytes_of("PK"), bytes_of("xl/"), bytes_of("%EOF"),
                               bytes_of(std::string("PK\x05\x06", 4)), bytes_of("xap:CreateDate"),
                               bytes_of("aaaaaaab")};
    for (size_t length : {2u, 31u, 32u, 33u, 63u, 64u, 65u, 100u}) {
        Bytes needle(length);
        for (auto &b : needle)
            b = static_cast<unsigned char>(rng());
        list.push_back(needle);
    }
    return list;
}

std::string show(const Bytes &needle)
{
    std::string text;
    for (unsigned char b : needle) {
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02x", b);
        text += b >= 0x20 && b < 0x7F ? std::string(1, static_cast<char>(b)) : std::string(hex);
    }
    return text;
}

// A match planted at every position of a buffer longer than two of the
// widest rounds, in each background: the search finds what the walk finds
// (the planted match, or an earlier one the background makes).
TEST_P(ByteSearchLevel, FindBytesMatchesTheWalkAtEveryPosition)
{
    std::mt19937 rng(7);
    const size_t size = 600;
    for (const Bytes &needle : needles(rng)) {
        for (int kind = 0; kind < BACKGROUNDS; kind++) {
            const Bytes plain = background(static_cast<Background>(kind), needle, size, rng);
            ASSERT_EQ(found_at(plain, needle), walk_find(plain, needle))
                << show(needle) << " background " << kind << " without a match";
            for (size_t at = 0; at + needle.size() <= size; at++) {
                Bytes buffer = plain;
                memcpy(buffer.data() + at, needle.data(), needle.size());
                ASSERT_EQ(found_at(buffer, needle), walk_find(buffer, needle))
                    << show(needle) << " background " << kind << " planted at " << at;
            }
        }
    }
}

// Every buffer length up to past two of the widest rounds, the needle at its
// front, at its very end, and cut short by the end.
TEST_P(ByteSearchLevel, FindBytesAtTheBufferEnds)
{
    std::mt19937 rng(11);
    for (const Bytes &needle : needles(rng)) {
        for (int kind = 0; kind < BACKGROUNDS; kind++) {
            for (size_t size = needle.size(); size <= 600; size++) {
                const Bytes plain = background(static_cast<Background>(kind), needle, size, rng);
                Bytes front = plain;
                memcpy(front.data(), needle.data(), needle.size());
                ASSERT_EQ(found_at(front, needle), 0) << show(needle) << " background " << kind << " size " << size;
                Bytes back = plain;
                memcpy(back.data() + size - needle.size(), needle.data(), needle.size());
                ASSERT_EQ(found_at(back, needle), walk_find(back, needle))
                    << show(needle) << " background " << kind << " size " << size << " at the end";
                if (needle.size() > 1) {
                    // All but the needle's last byte, as the buffer's last bytes.
                    Bytes cut = plain;
                    memcpy(cut.data() + size - needle.size() + 1, needle.data(), needle.size() - 1);
                    ASSERT_EQ(found_at(cut, needle), walk_find(cut, needle))
                        << show(needle) << " background " << kind << " size " << size << " cut by the end";
                }
            }
        }
    }
}

// The first occurrence, as a plain walk over every start finds it, for short
// and long marks in buffers that hold their first byte rarely, often or in
// every byte.
TEST_P(ByteSearchLevel, FirstOccurrenceLikeAWalkOverEveryStart)
{
    std::mt19937 rng(33);
    const std::string marks[] = {"%", "%E", "%EOF", "PK\x07\x08", "xap:CreateDate", "aab", "aaaaaaab"};
    for (const std::string &text : marks) {
        const Bytes mark = bytes_of(text);
        for (int round = 0; round < 300; round++) {
            // Random bytes, then bytes drawn from the mark's own, then one repeated byte.
            const int kind = round % 3;
            Bytes buffer(1 + rng() % 3000);
            for (auto &b : buffer)
                b = kind == 0 ? static_cast<unsigned char>(rng())
                    : kind == 1 ? mark[rng() % mark.size()]
                                : mark[0];
            if (rng() % 2 == 0 && buffer.size() >= mark.size()) {
                const size_t at = rng() % (buffer.size() - mark.size() + 1);
                memcpy(buffer.data() + at, mark.data(), mark.size());
            }
            ASSERT_EQ(found_at(buffer, mark), walk_find(buffer, mark)) << text << " round " << round;
        }
    }
    // At the very end, after thousands of false first bytes, and cut by the end.
    Bytes repeated(5000, 'a');
    memcpy(repeated.data() + repeated.size() - 3, "aab", 3);
    EXPECT_EQ(found_at(repeated, bytes_of("aab")), 4997);
    EXPECT_EQ(found_at(repeated, bytes_of("aabx")), -1);
    const Bytes cut = {'x', '%', 'E', 'O'};
    EXPECT_EQ(found_at(cut, bytes_of("%EOF")), -1);
    EXPECT_EQ(found_at(cut, bytes_of("%EO")), 1);
}

TEST(FindBytes, EmptyMarkShortBufferAndNull)
{
    const unsigned char text[] = "abc";
    EXPECT_EQ(find_bytes(text, 3, "", 0), text);
    EXPECT_EQ(find_bytes(nullptr, 0, "", 0), nullptr);
    EXPECT_EQ(find_bytes(text, 2, "abc", 3), nullptr);
    EXPECT_EQ(find_bytes(text, 0, "a", 1), nullptr);
    EXPECT_EQ(find_bytes(nullptr, 10, "a", 1), nullptr);
}

// Scan data full of stuffed zeros and restart markers, an ending mark (EOI,
// another marker, a second FF) planted at every position, the search
// starting at every place before it: the search stops where the walk does,
// never at a mark the scan's data keeps.
TEST_P(ByteSearchLevel, JpgEndMarkBehindStuffedAndRestartMarkers)
{
    std::mt19937 rng(5);
    const size_t size = 160;
    const unsigned char enders[] = {0xD9, 0xC4, 0xDA, 0xD8, 0xFF, 0x01, 0xCF, 0xFE};
    for (int fill = 0; fill < 3; fill++) {
        // Stuffed and restart pairs back to back, then between data bytes,
        // then data bytes that are never FF.
        Bytes scan(size);
        for (size_t i = 0; i + 1 < size; i += 2) {
            const unsigned char kept = rng() % 2 == 0 ? 0x00 : static_cast<unsigned char>(0xD0 + rng() % 8);
            const bool pair = fill == 0 || (fill == 1 && rng() % 2 == 0);
            scan[i] = pair ? 0xFF : static_cast<unsigned char>(rng() % 0xFF);
            scan[i + 1] = pair ? kept : static_cast<unsigned char>(rng() % 0xFF);
        }
        scan[size - 1] = static_cast<unsigned char>(rng() % 0xFF);
        const size_t last = size - 1;
        EXPECT_EQ(find_jpg_end_mark(scan.data(), 0, last), walk_end_mark(scan, 0, last)) << "fill " << fill;
        for (unsigned char ender : enders) {
            for (size_t at = 0; at < last; at++) {
                Bytes buffer = scan;
                buffer[at] = 0xFF;
                buffer[at + 1] = ender;
                for (size_t from = 0; from <= at + 1; from++)
                    ASSERT_EQ(find_jpg_end_mark(buffer.data(), from, last), walk_end_mark(buffer, from, last))
                        << "fill " << fill << " ender " << int(ender) << " at " << at << " from " << from;
            }
        }
    }
}

// The mark's next byte may be the one at last, read but never searched; a
// mark at last itself does not count; an empty range gives last.
TEST_P(ByteSearchLevel, JpgEndMarkAtTheRangeEnd)
{
    for (size_t size = 2; size <= 200; size++) {
        const size_t last = size - 1;
        Bytes buffer(size, 0x00);
        buffer[last - 1] = 0xFF;
        buffer[last] = 0xD9;
        EXPECT_EQ(find_jpg_end_mark(buffer.data(), 0, last), last - 1) << "size " << size;
        buffer[last] = 0xD7;
        EXPECT_EQ(find_jpg_end_mark(buffer.data(), 0, last), last) << "size " << size << " restart";
        buffer[last - 1] = 0x00;
        buffer[last] = 0xFF;
        EXPECT_EQ(find_jpg_end_mark(buffer.data(), 0, last), last) << "size " << size << " mark at last";
        EXPECT_EQ(find_jpg_end_mark(buffer.data(), last, last), last) << "size " << size << " empty";
    }
}

// Random scan data dense in marks, random ranges.
TEST_P(ByteSearchLevel, JpgEndMarkLikeTheWalkOnRandomData)
{
    std::mt19937 rng(9);
    const unsigned char common[] = {0xFF, 0xFF, 0xFF, 0x00, 0xD0, 0xD7, 0xD8, 0xD9, 0xCF};
    for (int round = 0; round < 3000; round++) {
        Bytes buffer(2 + rng() % 700);
        for (auto &b : buffer)
            b = rng() % 4 == 0 ? static_cast<unsigned char>(rng()) : common[rng() % sizeof(common)];
        const size_t last = buffer.size() - 1 - rng() % (buffer.size() / 2);
        const size_t from = rng() % (last + 1);
        ASSERT_EQ(find_jpg_end_mark(buffer.data(), from, last), walk_end_mark(buffer, from, last))
            << "round " << round << " from " << from << " last " << last;
    }
}

// Without forcing, the searches use the widest level the processor has;
// a level it lacks is refused and leaves the one in use.
TEST(ByteSearchDispatch, WidestLevelOfTheProcessorChosenOnce)
{
    const byte_search_level_t best = processor_level();
    EXPECT_EQ(byte_search_best_level(), best);
    EXPECT_EQ(byte_search_level(), best);
    for (int level = BYTE_SEARCH_SCALAR; level < BYTE_SEARCH_LEVELS; level++) {
        const byte_search_level_t wanted = static_cast<byte_search_level_t>(level);
        if (wanted <= best) {
            EXPECT_EQ(byte_search_use_level(wanted), 0) << level_name(wanted);
            EXPECT_EQ(byte_search_level(), wanted);
        } else {
            EXPECT_EQ(byte_search_use_level(BYTE_SEARCH_SCALAR), 0);
            EXPECT_EQ(byte_search_use_level(wanted), -1) << level_name(wanted);
            EXPECT_EQ(byte_search_level(), BYTE_SEARCH_SCALAR) << level_name(wanted);
        }
    }
    EXPECT_EQ(byte_search_use_level(static_cast<byte_search_level_t>(BYTE_SEARCH_LEVELS)), -1);
    byte_search_use_level(best);
}

} // namespace
