/*
 * Checks what reaches the engine's log and in which layout, along with the allocation and text
 * helpers declared beside it. Most tests capture the log in memory and compare the text exactly,
 * spaces included. Mask, quiet depth and log file persist between calls, so a test that changes
 * the mask or begins a quiet section undoes it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklayer/image/engine_log.h"
#include "tests/support/test_support.h"

namespace {

// Captures what write_log sends to the log into a string.
using rvtest::CapturedLog;

TEST(EngineLog, MaskDropsLevelOneByDefault)
{
    CapturedLog log;
    EXPECT_EQ(write_log(1, "one %d\n", 1), 0);
    EXPECT_GT(write_log(2, "two %d\n", 2), 0);
    unsigned int old = log_set_mask(0);
    // 0x3FE has bits 1 to 9 set and bit 0 clear, so level 1 is dropped while 2 and 128 pass.
    EXPECT_EQ(old, 0x3FEu);
    write_log(128, "silenced\n");
    log_set_mask(old);
    EXPECT_EQ(log.text(), "two 2\n");
}

// A probe inside a probe: the outer one stays quiet after the inner ends.
TEST(EngineLog, QuietSectionsNest)
{
    CapturedLog log;
    log_quiet_begin();
    log_quiet_begin();
    write_log(128, "inner\n");
    log_quiet_end();
    write_log(128, "outer\n");
    log_quiet_end();
    write_log(128, "after\n");
    EXPECT_EQ(log.text(), "after\n");
}

TEST(EngineLog, NoFileWritesNothing)
{
    log_set_file(nullptr);
    EXPECT_EQ(write_log(128, "x\n"), 0);
}

TEST(EngineLog, DumpBytesLayout)
{
    CapturedLog log;
    // A line has room for 16 bytes in four groups. With 5 given, the second group lacks 3 bytes,
    // or 6 spaces, and two groups stay blank. Byte 0x01 is shown as a dot, and the 22 spaces at
    // the end are two for each of the 11 missing bytes.
    log_dump_bytes("ABC\x01Z", 5);
    std::string expected = "0000 41424301 5a";
    expected += std::string(3 * 2, ' ') + " "; // rest of the second group
    for (int g = 2; g < 4; g++)
        expected += std::string(8, ' ') + " ";
    expected += "  ABC.Z" + std::string(22, ' ') + "\n";
    EXPECT_EQ(log.text(), expected);
}

TEST(EngineLog, DumpBytesSecondLineOffset)
{
    CapturedLog log;
    unsigned char data[17];
    for (int i = 0; i < 17; i++)
        data[i] = static_cast<unsigned char>('a' + i);
    log_dump_bytes(data, 17);
    const std::string text = log.text();
    EXPECT_EQ(text.substr(0, 5), "0000 ");
    const size_t second = text.find('\n') + 1;
    // The 17th byte is 'a' + 16 = 'q', or 0x71, and opens the second line at offset 0x10.
    EXPECT_EQ(text.substr(second, 7), "0010 71");
}

TEST(EngineLog, DumpTwoSideBySide)
{
    CapturedLog log;
    log_dump_two("ABCDEFGH", "abcdefgh", 8);
    EXPECT_EQ(log.text(), "0000 41424344 45464748   ABCDEFGH  61626364 65666768   abcdefgh\n");
}

TEST(EngineLog, OpenModeZeroDoesNotCreate)
{
    rvtest::TempDir dir;
    const std::string path = dir.file("missing/dir/log.txt");
    EXPECT_EQ(log_open(path.c_str(), 0), nullptr);
    const std::string ok = dir.file("log.txt");
    FILE *f = log_open(ok.c_str(), 0);
    ASSERT_NE(f, nullptr);
    write_log(8, "hello\n");
    // Closing flushes what is still buffered, so it has to come before the file is read back.
    log_close();
    EXPECT_EQ(rvtest::read_file(ok), std::vector<uint8_t>({'\n', 'h', 'e', 'l', 'l', 'o', '\n'}));
}

TEST(EngineLog, ZeroByteAllocationEndsTheProcess)
{
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
    EXPECT_EXIT(alloc_zeroed_or_exit(0), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(alloc_zeroed_or_exit(static_cast<size_t>(-1) / 2), ::testing::ExitedWithCode(1),
                "");
    unsigned char *p = static_cast<unsigned char *>(alloc_zeroed_or_exit(64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(p[i], 0);
    free(p);
}

TEST(EngineLog, TextHelpers)
{
    char out[16];
    copy_name_field(out, "ABCDEFGH", 4);
    EXPECT_STREQ(out, "ABCD");
    copy_name_field(out, "AB", 4);
    EXPECT_STREQ(out, "AB");
    copy_name_field(out, "AB", 0);
    EXPECT_STREQ(out, "");
    copy_name_field_trimmed(out, "NAME    EXT", 8);
    EXPECT_STREQ(out, "NAME");
    copy_name_field_trimmed(out, "        ", 8);
    EXPECT_STREQ(out, "");

    // One character left after trimming counts as nothing: "  a  " gives null, " ab " gives a
    // copy. Spaces inside the text stay.
    struct Case {
        const char *in;
        const char *out; // nullptr: no copy
    } cases[] = {{"  a  ", nullptr}, {" ab ", "ab"}, {"", nullptr}, {"\t x y\n", "x y"}};
    for (const Case &c : cases) {
        std::string buf = c.in;
        char *r = dup_trimmed(&buf[0]);
        if (c.out == nullptr) {
            EXPECT_EQ(r, nullptr) << "'" << c.in << "'";
        } else {
            ASSERT_NE(r, nullptr) << "'" << c.in << "'";
            EXPECT_STREQ(r, c.out);
        }
        // The copy belongs to the caller; freeing null does nothing.
        free(r);
    }
}

} // namespace
