/*
 * Checks three things: the conversion of UTF-16LE names to multibyte text, the ordering of shared
 * pointers by a signed key, and the replacement of invisible characters in a name. Most tests walk
 * a table of cases and label each failure with its case. For the conversion, the helpers build the
 * input units, the call writes into a buffer the test owns, and a log capture opened before the
 * call shows what was reported. The expected texts are UTF-8, so the non-ASCII cases hold only
 * where the conversion produces UTF-8.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <climits>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "librv_src/librv/core/RVNameCodec.h"
#include "tests/support/model_support.h"

using rvtest::LogCapture;

namespace {

// The failure test looks for this text with the reason directly after it, so both must stand next
// to each other in a single log entry.
const std::string kReportPrefix = "无法完成转码，恢复出的文件名可能出现乱码! ntfs_ucstombs 报错：";

// UTF-16LE code units laid out as little-endian bytes, whatever the host.
std::vector<uint16_t> utf16le(const std::vector<uint16_t> &units)
{
    std::vector<uint16_t> out(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        // Storing through a byte pointer fixes the order in memory: 0x6570 becomes 0x70, 0x65 even
        // where a uint16_t is big-endian.
        unsigned char *b = reinterpret_cast<unsigned char *>(&out[i]);
        b[0] = static_cast<unsigned char>(units[i] & 0xFF);
        b[1] = static_cast<unsigned char>(units[i] >> 8);
    }
    return out;
}

// One unit per char, so the text must be plain ASCII. padTo only lengthens the result with zero
// units and never cuts it; ascii("", 1) gives an empty name that still has a unit to point at.
std::vector<uint16_t> ascii(const std::string &text, size_t padTo = 0)
{
    std::vector<uint16_t> units(text.begin(), text.end());
    if (units.size() < padTo)
        units.resize(padTo, 0);
    return utf16le(units);
}

TEST(ConvertNTFSName, ConvertsToTheLocalCodePage)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> input;
        int count;
        int capacity;
        int expected;
        std::string text;
    };
    // count is in UTF-16 units, capacity in bytes with room for the terminator, and expected in
    // bytes without it. The Chinese case has 4 units but gives 3 + 3 + 1 + 1 = 8 bytes; "a.txt"
    // just fits a capacity of 6. A zero unit ends the name before count is reached.
    const Case cases[] = {
        {"plain name", ascii("a.txt"), 5, 1024, 5, "a.txt"},
        {"zeros after the name", ascii("a.txt", 255), 255, 1024, 5, "a.txt"},
        {"count shorter than the name", ascii("a.txt"), 3, 1024, 3, "a.t"},
        {"empty", ascii("", 1), 0, 1024, 0, ""},
        {"leading zero", ascii("", 4), 4, 1024, 0, ""},
        {"chinese", utf16le({0x6570, 0x636E, 0x002E, 0x0074}), 4, 1024, 8, "数据.t"},
        {"surrogate pair", utf16le({0xD83D, 0xDE00}), 2, 1024, 4, "\xF0\x9F\x98\x80"},
        {"fills the capacity exactly", ascii("a.txt"), 5, 6, 5, "a.txt"},
    };
    for (const Case &c : cases) {
        char buffer[1024];
        // With the buffer filled, a missing terminator makes the string comparison below fail
        // instead of passing on a stray zero.
        std::memset(buffer, 'x', sizeof buffer);
        char *out = buffer;
        LogCapture log;
        EXPECT_EQ(ConvertNTFSName(c.input.data(), c.count, &out, c.capacity), c.expected) << c.name;
        EXPECT_EQ(std::string(buffer), c.text) << c.name;
        // The buffer goes in by the address of its pointer; the result has to land in that buffer,
        // with the pointer unchanged.
        EXPECT_EQ(out, buffer) << c.name;
        EXPECT_TRUE(log.texts().empty()) << c.name;
    }
}

TEST(ConvertNTFSName, FailuresAreReportedOnceWithTheirReason)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> input;
        bool nullInput, nullBuffer;
        int count;
        int capacity;
        int error;
        const char *text;
    };
    // The capacity cases miss by the terminator alone: "a.txt" needs 6 bytes and gets 5, two
    // Chinese characters need 7 and get 6. The surrogate cases cover a low half without a high
    // one, and a high half followed by a letter or by nothing.
    const Case cases[] = {
        {"longer than the capacity", ascii("a.txt"), false, false, 5, 5, ENAMETOOLONG,
         "Destination buffer is too small for input string."},
        {"chinese past the capacity", utf16le({0x6570, 0x636E}), false, false, 2, 6, ENAMETOOLONG,
         "Destination buffer is too small for input string."},
        {"no capacity", ascii("a"), false, false, 1, 0, ENAMETOOLONG,
         "Destination buffer is too small for input string."},
        {"lone low surrogate", utf16le({0x0061, 0xDC00, 0x0062}), false, false, 3, 1024, EILSEQ,
         "The input string cannot be represented as a multibyte sequence according to the current locale."},
        {"high surrogate then a letter", utf16le({0xD83D, 0x0061}), false, false, 2, 1024, EILSEQ,
         "The input string cannot be represented as a multibyte sequence according to the current locale."},
        {"high surrogate at the end", utf16le({0x0061, 0xD83D}), false, false, 2, 1024, EILSEQ,
         "The input string cannot be represented as a multibyte sequence according to the current locale."},
        {"no input", {}, true, false, 1, 1024, EINVAL, "Invalid arguments (e.g. @ins or @outs is NULL)."},
        {"no output", ascii("a"), false, true, 1, 1024, EINVAL, "Invalid arguments (e.g. @ins or @outs is NULL)."},
        {"negative count", ascii("a"), false, false, -1, 1024, EINVAL,
         "Invalid arguments (e.g. @ins or @outs is NULL)."},
    };
    for (const Case &c : cases) {
        char buffer[1024];
        // Only the buffer pointer is null here; its address, which the call receives, stays valid.
        char *out = c.nullBuffer ? nullptr : buffer;
        LogCapture log;
        // Cleared so that the value left by the previous case cannot satisfy the check.
        errno = 0;
        EXPECT_LT(ConvertNTFSName(c.nullInput ? nullptr : c.input.data(), c.count, &out, c.capacity), 0) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        // Fatal, because the next line indexes the first entry.
        ASSERT_EQ(log.texts().size(), 1u) << c.name;
        EXPECT_NE(log.texts()[0].find(kReportPrefix + c.text), std::string::npos) << c.name << ": " << log.texts()[0];
    }
}

TEST(ConvertNTFSName, LeavesTheProcessLocaleAlone)
{
    // A null locale only queries. The name is copied because later setlocale calls may overwrite
    // the returned storage.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const std::vector<uint16_t> good = ascii("name.txt");
    const std::vector<uint16_t> bad = utf16le({0xDC00});
    char buffer[64];
    char *out = buffer;
    EXPECT_EQ(ConvertNTFSName(good.data(), 8, &out, 64), 8);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
    // The failing path is checked too, since an early return could skip restoring the locale.
    EXPECT_LT(ConvertNTFSName(bad.data(), 1, &out, 64), 0);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);

    // Conversions on several threads at once do not disturb each other.
    const std::vector<uint16_t> chinese = utf16le({0x6570, 0x636E});
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it. Each thread counts in its own slot
        // and has its own buffer, so no lock is needed, and the counts are read only after the
        // joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                char local[16];
                char *o = local;
                if (ConvertNTFSName(chinese.data(), 2, &o, 16) != 6 || std::string(local) != "数据")
                    ++failures[t];
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The comparison goes by the first member, so key must stay first.
struct Keyed {
    int64_t key;
    int payload;
};

TEST(LessByFirstValue, OrdersBySignedFirstMember)
{
    struct Case {
        int64_t a, b;
        bool less;
    };
    // An unsigned comparison would put -5 after 3, and a subtraction would overflow on INT64_MIN
    // against INT64_MAX. Equal keys give false although the payloads differ, as sorting requires a
    // strict order.
    const Case cases[] = {
        {-5, 3, true}, {3, -5, false}, {7, 7, false}, {INT64_MIN, INT64_MAX, true}, {-1, 0, true}, {0, -1, false},
    };
    for (const Case &c : cases) {
        boost::shared_ptr<Keyed> a(new Keyed{c.a, 1}), b(new Keyed{c.b, 2});
        EXPECT_EQ(LessByFirstValue(a, b), c.less) << c.a << " < " << c.b;
    }
    std::list<boost::shared_ptr<Keyed>> items;
    for (int64_t k : {4, -9, 0, 12, -9, 3})
        items.push_back(boost::shared_ptr<Keyed>(new Keyed{k, 0}));
    // A null pointer added last must sort to the front without being dereferenced.
    items.push_back(boost::shared_ptr<Keyed>());
    items.sort(LessByFirstValue<Keyed>);
    std::vector<int64_t> keys;
    EXPECT_FALSE(items.front());
    for (const auto &item : items)
        if (item)
            keys.push_back(item->key);
    EXPECT_EQ(keys, (std::vector<int64_t>{-9, -9, 0, 3, 4, 12}));
}

TEST(HiddenNameChars, ControlFormatAndLineSeparatorsAreHidden)
{
    struct Case {
        uint32_t c;
        bool hidden;
    };
    // Many values sit in pairs on either side of a range's edge, such as 0x1F and 0x20, 0x9F and
    // 0xA0, or 0xE007F and 0xE0080, so a bound shifted by one fails.
    const Case cases[] = {
        {0x00, true},     {0x0A, true},     {0x1F, true},     {0x20, false},    {0x7E, false},   {0x7F, true},
        {0x85, true},     {0x9F, true},     {0xA0, false},    {0xAD, true},     {0x061C, true},  {0x200A, false},
        {0x200B, true},   {0x200D, true},   {0x200E, true},   {0x200F, true},   {0x2010, false}, {0x2028, true},
        {0x2029, true},   {0x202A, true},   {0x202E, true},   {0x202F, false},  {0x2060, true},  {0x2064, true},
        {0x2066, true},   {0x2069, true},   {0x6570, false},  {0xFEFF, true},   {0xFFFD, false}, {0xFFFB, true},
        {0x1F600, false}, {0xE0001, true},  {0xE007F, true},  {0xE0080, false}, {0x110BD, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsHiddenNameChar(c.c), c.hidden) << std::hex << "U+" << c.c;
}

TEST(HiddenNameChars, EachHiddenCharacterBecomesOneUnderscore)
{
    struct Case {
        const char *what;
        std::string in, out;
    };
    // Replacement counts characters, not bytes: two four-byte tag characters become two
    // underscores. Malformed UTF-8 passes through byte for byte. The literal is split before "b"
    // because the hex escape would otherwise take it as another digit.
    const Case cases[] = {
        {"plain", "report.txt", "report.txt"},
        {"chinese", "数据.txt", "数据.txt"},
        {"right-to-left override", "evil\u202Egpj.exe", "evil_gpj.exe"},
        {"zero-width space and joiner", "a\u200Bb\u200Dc", "a_b_c"},
        {"byte order mark", "\uFEFFname", "_name"},
        {"isolates", "\u2066x\u2069", "_x_"},
        {"newline and tab", "first\nsecond\t.txt", "first_second_.txt"},
        {"C1 next line", "a\u0085b", "a_b"},
        {"line separator", "a\u2028b", "a_b"},
        {"tag characters", "flag\U000E0067\U000E007F", "flag__"},
        {"emoji kept", "\U0001F600.png", "\U0001F600.png"},
        {"invalid bytes kept", "a\xFF\xC0\x80" "b", "a\xFF\xC0\x80" "b"},
        {"cut sequence kept", "a\xE2\x80", "a\xE2\x80"},
        {"encoded surrogate kept", "\xED\xA0\x80", "\xED\xA0\x80"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReplaceHiddenNameChars(c.in), c.out) << c.what;

    // The 7 already in the list shows that it is not cleared. The invalid byte 0xFF is neither
    // replaced nor recorded.
    std::vector<uint32_t> hidden{7};
    EXPECT_EQ(ReplaceHiddenNameChars("\uFEFFa\u202Eb\nc\xFF", &hidden), "_a_b_c\xFF");
    EXPECT_EQ(hidden, (std::vector<uint32_t>{7, 0xFEFF, 0x202E, 0x0A})) << "appended, in order";
}

} // namespace
