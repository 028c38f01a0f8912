// The file type checker RVFileType, the type registry RVFileCheck with its
// index RVFileTypeCheck, the partition search space as data blocks and the
// block-list search loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/RVError.h"
#include "base/TaskProgress.h"
#include "carver/file_formats.h"
#include "carver/file_jpg.h"
#include "carver/filegen.h"
#include "disklayer/image/part_record.h"
#include "librv_src/librv/carving/DeepSearchSpace.h"
#include "librv_src/librv/carving/RVFileCheck.h"
#include "librv_src/librv/carving/RVFileType.h"
#include "librv_src/librv/carving/RVFileTypeCheck.h"
#include "librv_src/librv/core/RVDisk.h"
#include "librv_src/librv/core/RVPartition.h"
#include "tests/support/core_support.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Debug texts while alive, every level.
class DebugTexts {
public:
    // The level is copied in the initializer list because the body overwrites log_level, and the
    // destructor needs the earlier value.
    DebugTexts() : mLevel(log_level)
    {
        // The list is static and so outlives each object. Clearing it here keeps texts of an
        // earlier test from satisfying saw() in this one.
        sTexts.clear();
        log_level = 0;
        // The lambda captures nothing, so it can reach the texts only through the static list. The
        // hook that was installed before is kept in mOld for the destructor.
        mOld = SetDebugLogHook([](const std::string &text, int) { sTexts.push_back(text); });
    }
    ~DebugTexts()
    {
        SetDebugLogHook(mOld);
        log_level = mLevel;
    }
    // Compares whole texts, not parts of them: a message with one more character, such as a
    // trailing newline, is not found.
    bool saw(const std::string &text) const { return std::find(sTexts.begin(), sTexts.end(), text) != sTexts.end(); }

private:
    // One list for all instances, so two objects alive at once would share it and the later one
    // would empty it.
    static std::vector<std::string> sTexts;
    DebugLogHook mOld;
    int mLevel;
};
std::vector<std::string> DebugTexts::sTexts;

// A format of two signatures ("GIF87a", "GIF89a") whose header check answers
// 2 and counts its calls; it takes the "gif" row while alive.
int sGifCalls = 0;
// Six characters without a terminating zero, so the length has to travel along as 6 and string
// functions must not be used on it.
const unsigned char kGif87[6] = {'G', 'I', 'F', '8', '7', 'a'};
const unsigned char kGif89[6] = {'G', 'I', 'F', '8', '9', 'a'};
// Points at kGif87 or kGif89, so tests compare it by address. A rejected buffer leaves the
// previous value in place.
const unsigned char *sGifSeen = nullptr;

int gif_header_check(const unsigned char *buffer, uint32_t size, uint32_t, const carve_record_t *,
                     carve_record_t *candidate)
{
    // Counted before any test of the buffer, so a call that ends in a rejection counts too.
    sGifCalls++;
    // The size test comes first so that the byte reads here and at index 4 below stay inside the
    // buffer. Only "GIF" is compared.
    if (size < 6 || buffer[0] != 'G' || buffer[1] != 'I' || buffer[2] != 'F')
        return 0;
    // Index 4 is the digit that tells the versions apart: '7' in "GIF87a". Any other byte there
    // counts as 89a.
    sGifSeen = buffer[4] == '7' ? kGif87 : kGif89;
    // Both this and the next line work on the candidate, so the caller has to pass a real record
    // even when it has no use for the result.
    reset_carve_record(candidate);
    candidate->extension = "gif";
    // Neither 0 nor 1 on purpose: a caller that compared the answer with 1 instead of testing for
    // nonzero would fail the tests.
    return 2;
}

// Files 89a before 87a, while TwoSignaturesAndTheFoundFiles expects 87a as the first checker.
// Checker numbers therefore must not be read off the order of these calls.
void test_gif_register(file_type_stats_t *stats)
{
    add_file_check(0, kGif89, 6, gif_header_check, stats);
    add_file_check(0, kGif87, 6, gif_header_check, stats);
}

// TestRow stores the address of this object in the table, so it has to live at least as long as
// the row that borrows it.
const file_format_t kTestGif = {"gif", "test GIF", 0, 100, FORMAT_KEEPS_FILES, 1, test_gif_register};

// Puts format into its extension's row of the table while alive.
class TestRow {
public:
    // The extension must have a row in the table, since the result of the lookup is dereferenced
    // at once. mOld is initialized from mRow, which works because mRow is declared first.
    explicit TestRow(const file_format_t &format)
        : mRow(find_file_type(format.extension)), mOld(mRow->format)
    {
        mRow->format = &format;
    }
    // Puts back the format found at construction. Nested rows for one extension unwind correctly
    // because locals are destroyed in reverse order.
    ~TestRow() { mRow->format = mOld; }

private:
    file_type_enable_t *mRow;
    const file_format_t *mOld;
};

class TestGifRow : public TestRow {
public:
    TestGifRow() : TestRow(kTestGif) {}
};

// Leaves the registration list as it was, which gives Init a known format that yields no checkers.
void register_nothing(file_type_stats_t *) {}

// A "fatseg" row whose format files no signature.
const file_format_t kSilentFatseg = {"fatseg", "no signature", 0, 100, FORMAT_KEEPS_FILES, 1,
                                     register_nothing};

// An empty result stands for a missing cjpeg. Callers have to test for it before they index or
// copy from the picture.
Bytes jpeg_or_empty(unsigned w, unsigned h, uint32_t seed)
{
    return coretest::make_jpeg(w, h, seed);
}

// ---- RVFileType ---------------------------------------------------------

TEST(RVFileType, FindsItsRowByExactExtensionWhateverItsFlag)
{
    // With every flag off, the lookups below can succeed only if the constructor ignores the
    // flags.
    disable_all_file_types();
    DebugTexts log;
    // Extensions are case-sensitive, so "JPG" matches no row. The object can still be used: Init
    // and CheckType answer false instead of following the null row.
    RVFileType upper("JPG");
    EXPECT_EQ(upper.file_type_, nullptr);
    EXPECT_TRUE(log.saw(">>> RVFileType constructor: unable to find file type"));
    EXPECT_FALSE(upper.Init());
    EXPECT_TRUE(log.saw(">>> RVFileType::Init: trying to init an empty file type."));
    const unsigned char block[8] = {0xFF, 0xD8, 0xFF, 0xE0};
    EXPECT_FALSE(upper.CheckType(block, 8, nullptr, nullptr, 0, 1));

    for (const char *extension : {"jpg", "fatseg", "fatdir", "mft"}) {
        RVFileType type(extension);
        ASSERT_NE(type.file_type_, nullptr) << extension;
        EXPECT_STREQ(type.file_type_->extension, extension);
        EXPECT_TRUE(type.Init()) << extension;
        // Init leaves the global registration list empty, so one type's signatures cannot slip
        // into the checkers of the next.
        EXPECT_TRUE(rv_list_empty(&file_check_plist)) << extension;
    }
    // Neither construction nor Init may switch a type on as a side effect.
    EXPECT_EQ(count_enabled_file_types(), 0);
}

TEST(RVFileType, JpegCheckersInSignatureOrder)
{
    RVFileType type("jpg");
    ASSERT_TRUE(type.Init());
    ASSERT_EQ(type.checker_number_, 4);
    ASSERT_EQ(type.checkers_.size(), 4u);
    const std::vector<std::vector<unsigned char>> expected = {
        {0xFF, 0xD8, 0xFF, 0xE0}, {0xFF, 0xD8, 0xFF, 0xE1}, {0xFF, 0xD8, 0xFF, 0xEC}, {0xFF, 0xD8, 0xFF, 0xFE}};
    EXPECT_EQ(type.signatures_, expected);
    // Parentheses, not braces: this is four elements of value 4, and the next line is four
    // elements of value 0.
    EXPECT_EQ(type.signature_lengths_, std::vector<uint32_t>(4, 4));
    EXPECT_EQ(type.signature_offsets_, std::vector<uint32_t>(4, 0));
    size_t i = 0;
    for (const auto &checker : type.checkers_) {
        EXPECT_EQ(checker->signature_, expected[i++]);
        EXPECT_EQ(checker->header_check_, jpg_header_check);
        EXPECT_EQ(checker->extension_, "jpg");
        // Compares the pointers, so the checkers must share the type's own list and not hold equal
        // copies.
        EXPECT_EQ(checker->found_files_, type.found_files_);
    }

    // A second Init appends a second set; the numbers keep naming the first.
    DebugTexts log;
    // The vectors grow from 4 to 8 entries while checker_number_ stays at 4, so after this the
    // number is no longer the size of the vectors.
    ASSERT_TRUE(type.Init());
    EXPECT_TRUE(log.saw(">>. RVFileType::Init: wrong checker_number_, may cuased by multiple initializations"));
    EXPECT_EQ(type.checker_number_, 4);
    EXPECT_EQ(type.checkers_.size(), 8u);
    EXPECT_EQ(type.signatures_.size(), 8u);
}

TEST(RVFileType, CheckTypeAnswersThroughTheHeaderCheck)
{
    const Bytes jpeg = jpeg_or_empty(120, 90, 3);
    if (jpeg.empty())
        GTEST_SKIP() << "cjpeg is not installed";
    RVFileType type("jpg");
    ASSERT_TRUE(type.Init());
    DebugTexts log;
    // Checkers are numbered from 1, so with four of them 0 and 5 are the nearest numbers outside
    // the range. The last two rows pin the shortest head that passes: two bytes do, one does not.
    const struct {
        const char *what;
        size_t size;
        int n;
        bool expected;
    } cases[] = {
        {"whole picture, checker 1", jpeg.size(), 1, true},
        {"64-byte head", 64, 1, true},
        {"checker 4 (header checks do not compare the signature)", 64, 4, true},
        {"checker 0", 64, 0, false},
        {"checker past the last", 64, 5, false},
        {"two bytes", 2, 1, true},
        {"one byte", 1, 1, false},
    };
    for (const auto &c : cases) {
        // Exactly sized, so that a read past size is caught.
        Bytes buffer(jpeg.begin(), jpeg.begin() + static_cast<long>(c.size));
        EXPECT_EQ(type.CheckType(buffer.data(), static_cast<int>(buffer.size()), nullptr, nullptr, 0, c.n), c.expected)
            << c.what;
    }
    EXPECT_TRUE(log.saw(">>> RVFileType::CheckType: wrong checker No."));
    EXPECT_TRUE(log.saw("Input: 5, total checker number: 4"));

    // With records of the caller: the candidate is filled.
    carve_record_t current, candidate;
    // The records are plain locals, so they are reset before CheckType sees them.
    reset_carve_record(&current);
    reset_carve_record(&candidate);
    ASSERT_TRUE(type.CheckType(jpeg.data(), static_cast<int>(jpeg.size()), &current, &candidate, 0, 1));
    EXPECT_STREQ(candidate.extension, "jpg");
    // The header check also hands over the function that will check the data after the header, so
    // a yes without this field would be incomplete.
    EXPECT_EQ(candidate.data_check_fn, jpg_marker_data_check);
    // The size is a signed int. A negative one must be refused, not converted to a huge unsigned
    // length.
    EXPECT_FALSE(type.CheckType(jpeg.data(), -1, nullptr, nullptr, 0, 1));
    EXPECT_FALSE(type.CheckType(nullptr, 64, nullptr, nullptr, 0, 1));

    // Init is what creates the checkers, so here number 1 names nothing and even a good picture
    // gets a no.
    RVFileType unready("jpg");
    EXPECT_FALSE(unready.CheckType(jpeg.data(), 64, nullptr, nullptr, 0, 1));
}

// Where a file laid out on a disk stops being a JPEG, as the type's header
// and data checks see it: a picture cut after 16 KiB and followed by
// another picture is damaged where that one's SOI stands in the scan; one
// followed by zeros, one whole, one checked only up to the cut and bytes
// that are no JPEG tell nothing.
TEST(RVFileType, FirstDamagedByteOfAJpegLaidOutOnADisk)
{
    const Bytes jpeg = jpeg_or_empty(416, 320, 5);
    const Bytes next = jpeg_or_empty(200, 150, 6);
    if (jpeg.empty() || next.empty())
        GTEST_SKIP() << "cjpeg is not installed";
    // Ensures that the cut at 16384 really removes something: more than 3,600 bytes of the picture
    // are lost.
    ASSERT_GT(jpeg.size(), 20000u);
    const size_t cut = 16384;
    Bytes cutThenNext(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
    cutThenNext.insert(cutThenNext.end(), next.begin(), next.end());
    Bytes cutThenZeros(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
    // resize fills only the bytes it adds, so the first 16 KiB stay picture data and everything
    // after them is zero.
    cutThenZeros.resize(jpeg.size() + 512, 0);
    Bytes wholeThenNext = jpeg;
    wholeThenNext.insert(wholeThenNext.end(), next.begin(), next.end());
    // length is how far the check may go and damaged is the expected offset, with -1 for no damage
    // found. The second picture starts with FF at 16384 and D8 at 16385; the FF alone could still
    // belong to the scan, so the damage is reported at cut + 1.
    const struct Case {
        const char *what;
        Bytes bytes;
        uint64_t length;
        int64_t damaged;
    } cases[] = {
        {"cut, then another picture", cutThenNext, cutThenNext.size(), static_cast<int64_t>(cut) + 1},
        {"cut, then another picture, checked up to the cut", cutThenNext, cut, -1},
        {"cut, then zeros", cutThenZeros, cutThenZeros.size(), -1},
        {"whole, then another picture", wholeThenNext, wholeThenNext.size(), -1},
        {"no JPEG", rvtest::pattern_bytes(16384, 5), 16384, -1},
    };
    RVFileType type("jpg");
    ASSERT_TRUE(type.Init());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes in two extents, 4 KiB apart on the disk, as a file
        // whose clusters are not one run.
        const size_t split = 8192;
        // The 4 KiB gap is filled with 0xEE. A reader that ran straight on past the first extent
        // would get these bytes in place of the file's.
        Bytes image(c.bytes.size() + 4096, 0xEE);
        std::copy(c.bytes.begin(), c.bytes.begin() + split, image.begin());
        // File byte 8192 lands at disk byte 12288, which is where the second data block below
        // starts. The two offsets have to change together.
        std::copy(c.bytes.begin() + split, c.bytes.end(), image.begin() + split + 4096);
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        RVDataBlockList blocks;
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(0, split, &disk)));
        blocks.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(split + 4096, static_cast<int64_t>(c.bytes.size() - split), &disk)));
        RVFileDescriptor file(1, 0, false, "photo.jpg", static_cast<int64_t>(c.bytes.size()), 0, 0, 0, false, blocks,
                              true);
        EXPECT_EQ(type.FirstDamagedByte(file, c.length), c.damaged);
        // Looking for damage must leave the disk as it was, so the log of writes has to stay
        // empty.
        EXPECT_TRUE(rvtest::fake_of(record)->written_log.empty());
        disk_record_free(record);
    }
}

TEST(RVFileType, TwoSignaturesAndTheFoundFiles)
{
    TestGifRow gif;
    RVFileType type("gif");
    ASSERT_TRUE(type.Init());
    ASSERT_EQ(type.checker_number_, 2);
    EXPECT_EQ(type.signatures_[0], std::vector<unsigned char>(kGif87, kGif87 + 6));
    EXPECT_EQ(type.signatures_[1], std::vector<unsigned char>(kGif89, kGif89 + 6));
    const unsigned char gif89[16] = {'G', 'I', 'F', '8', '9', 'a'};
    sGifCalls = 0;
    // Checker 2 is the 89a one. The call passes no candidate although the header check writes to
    // one, so CheckType has to supply a record itself.
    EXPECT_TRUE(type.CheckType(gif89, 16, nullptr, nullptr, 0, 2)) << "a header check answering 2 is a yes";
    EXPECT_FALSE(type.CheckType(gif89, 16, nullptr, nullptr, 0, 3));
    // Only the call with number 2 reached the header check; number 3 was refused before it.
    EXPECT_EQ(sGifCalls, 1);

    // The found-file list outlives the type while a checker holds it.
    boost::shared_ptr<RVTypeChecker> checker = type.checkers_.front();
    // Goes into the outer type's list. The final size of 1 thus also shows that two types of one
    // extension do not share their found files.
    type.found_files_->push_back(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor()));
    {
        RVFileType gone("gif");
        gone.Init();
        // From here the checker belongs to the inner type, and it is the only thing that keeps
        // that type's list alive after the block ends.
        checker = gone.checkers_.front();
        gone.found_files_->push_back(boost::shared_ptr<RVFileDescriptor>(new RVFileDescriptor()));
    }
    EXPECT_EQ(checker->found_files_->size(), 1u);
}

TEST(RVFileType, InitEmptiesAListLeftByAnotherRegistration)
{
    static const unsigned char other[2] = {'P', 'K'};
    // Two leftovers without a header check. Init has to drop them before it registers the JPEG
    // signatures, or the count below would exceed 4.
    add_file_check(0, other, 2, nullptr, nullptr);
    add_file_check(4, other, 2, nullptr, nullptr);
    DebugTexts log;
    RVFileType type("jpg");
    ASSERT_TRUE(type.Init());
    EXPECT_TRUE(log.saw(">>> RVFileType::Init: about to clean all checkers in file_check_plist."));
    EXPECT_EQ(type.checker_number_, 4);
    EXPECT_TRUE(rv_list_empty(&file_check_plist));

    TestRow silent(kSilentFatseg);
    RVFileType none("fatseg");
    // A format that files no signature is not a failure of Init: the answer is still true and only
    // the debug text tells.
    EXPECT_TRUE(none.Init());
    EXPECT_TRUE(log.saw(">>> RVFileType::Init: Unable to init file_check_t"));
}

// ---- RVFileCheck and RVFileTypeCheck -----------------------------------

class TypeRegistry : public ::testing::Test {
protected:
    // The registry is global, so each test starts and ends with it empty and does not depend on
    // what ran before.
    void SetUp() override { ClearTypeRegistry(); }
    void TearDown() override
    {
        ClearTypeRegistry();
        disable_all_file_types();
    }
};

TEST_F(TypeRegistry, AddQueryAndRemove)
{
    TestGifRow gif;
    DebugTexts log;
    EXPECT_TRUE(RVFileCheck::AddType("gif"));
    // A type is held once. The refused second call must not file the signatures again, which the
    // bucket size of 2 below confirms.
    EXPECT_FALSE(RVFileCheck::AddType("gif"));
    EXPECT_TRUE(log.saw(">>> RVFileCheck::AddType: type already exists"));
    EXPECT_FALSE(RVFileCheck::AddType("JPG"));
    EXPECT_EQ(RVFileCheck::Types().size(), 1u);
    EXPECT_TRUE(RVFileCheck::HasType("gif"));

    // A query has to match in offset, first signature byte and extension. The next two lines each
    // change one of these and get a no.
    EXPECT_TRUE(RVFileTypeCheck::QueryChecker(0, 'G', "gif"));
    EXPECT_FALSE(RVFileTypeCheck::QueryChecker(0, 'P', "gif"));
    EXPECT_FALSE(RVFileTypeCheck::QueryChecker(0, 'G', "jpg"));
    ASSERT_EQ(RVFileTypeCheck::Index().size(), 1u);
    // The index has one node for each offset, with buckets chosen by the signature's first byte.
    // "GIF87a" and "GIF89a" both start with 'G' at offset 0, so they share a bucket.
    EXPECT_EQ(RVFileTypeCheck::Index().front().buckets['G'].size(), 2u);

    // jpg shares the offset-0 node; a signature at offset 4 gets its own.
    EXPECT_TRUE(RVFileCheck::AddType("jpg"));
    EXPECT_EQ(RVFileTypeCheck::Index().size(), 1u);
    EXPECT_TRUE(RVFileTypeCheck::QueryChecker(0, 0xFF, "jpg"));
    static const unsigned char ftyp[4] = {'f', 't', 'y', 'p'};
    // Zero-initialized, so the header check and the other fields not set here are null. Adding and
    // querying do not need them.
    file_check_t at4 = {};
    at4.signature = ftyp;
    at4.length = 4;
    at4.offset = 4;
    boost::shared_ptr<RVTypeChecker> mov(new RVTypeChecker(at4, "mov", boost::shared_ptr<RVFoundFileList>()));
    // This checker enters the index directly and "mov" never becomes a registered type, which is
    // why it is removed below with RemoveCheckers and not RemoveType.
    EXPECT_TRUE(RVFileTypeCheck::AddChecker(mov));
    ASSERT_EQ(RVFileTypeCheck::Index().size(), 2u);
    EXPECT_EQ(RVFileTypeCheck::Index().back().offset, 4);
    EXPECT_FALSE(RVFileTypeCheck::AddChecker(boost::shared_ptr<RVTypeChecker>()));
    file_check_t empty = {};
    // A signature of length 0 has no first byte to choose a bucket by, so it is refused like the
    // null pointer above.
    EXPECT_FALSE(RVFileTypeCheck::AddChecker(
        boost::shared_ptr<RVTypeChecker>(new RVTypeChecker(empty, "none", boost::shared_ptr<RVFoundFileList>()))));

    EXPECT_TRUE(RVFileCheck::RemoveType("gif"));
    EXPECT_FALSE(RVFileCheck::HasType("gif"));
    EXPECT_FALSE(RVFileTypeCheck::QueryChecker(0, 'G', "gif"));
    EXPECT_EQ(RVFileTypeCheck::Index().size(), 2u) << "jpg still holds the offset-0 node";
    EXPECT_TRUE(RVFileCheck::RemoveType("jpg"));
    RVFileTypeCheck::RemoveCheckers("mov");
    // A node goes away with its last checker: the offset-0 node when jpg leaves and the offset-4
    // node when mov does.
    EXPECT_TRUE(RVFileTypeCheck::Index().empty());
    EXPECT_FALSE(RVFileCheck::RemoveType("gif"));
    EXPECT_TRUE(log.saw(">>> RVFileCheck::RemoveType: type does not exist"));
}

TEST_F(TypeRegistry, EnabledTypesTestABlockAtOnce)
{
    const Bytes jpeg = jpeg_or_empty(200, 100, 5);
    if (jpeg.empty())
        GTEST_SKIP() << "cjpeg is not installed";
    TestGifRow gif;
    disable_all_file_types();
    set_file_type_enable("jpg", 1);
    set_file_type_enable("gif", 1);
    // Registers the types whose flag is set, following the table. gif comes out first although jpg
    // was enabled first.
    AddEnabledTypes();
    ASSERT_EQ(RVFileCheck::Types().size(), 2u);
    EXPECT_STREQ(RVFileCheck::Types().front()->file_type_->extension, "gif") << "table order";

    Bytes block(512, 0);
    // Copies exactly one block, so the picture has to be at least 512 bytes long.
    std::copy(jpeg.begin(), jpeg.begin() + 512, block.begin());
    EXPECT_TRUE(TestBlockTypes(block.data(), 512, 0));
    const Bytes noise = rvtest::pattern_bytes(512, 8);
    EXPECT_FALSE(TestBlockTypes(noise.data(), 512, 0));
    sGifCalls = 0;
    const unsigned char gif87[8] = {'G', 'I', 'F', '8', '7', 'a', 1, 1};
    EXPECT_TRUE(TestBlockTypes(gif87, 8, 0));
    // The address shows which signature was recognized; a plain yes would not tell 87a from 89a.
    EXPECT_EQ(sGifSeen, kGif87);
    EXPECT_FALSE(TestBlockTypes(gif87, 0, 0)) << "no node offset lies inside an empty block";
    EXPECT_FALSE(TestBlockTypes(nullptr, 512, 0));
}

// ---- Search space and the block-list loop -------------------------------

TEST(SearchSpaceBlocks, WholePartitionIsOneBlockAndFreeSpaceMayBeEmpty)
{
    // The disk holds 4 KiB while the partition claims 500 MiB starting at 1 MiB. This works only
    // because the space is built from the record's numbers without reading.
    disk_record *record = rvtest::make_fake_disk(Bytes(4096, 0));
    RVDisk disk(record);
    part_record *part = new_part_record(nullptr);
    part->part_offset = 1 << 20;
    part->part_size = 500ull << 20;
    {
        RVPartition partition(part, &disk);
        boost::shared_ptr<RVSearchSpace> whole = GetSearchSpace(&partition, &disk, true);
        ASSERT_EQ(whole->size(), 1u);
        const RVCommonDataBlock *block = dynamic_cast<const RVCommonDataBlock *>(whole->front().get());
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->mOffset, 1 << 20);
        EXPECT_EQ(block->mSize, 500ll << 20);
        EXPECT_EQ(block->mpDisk, &disk);
        EXPECT_FALSE(block->mFlagA);
        EXPECT_FALSE(block->mFlagB);
        EXPECT_TRUE(rvtest::fake_of(record)->reads.empty()) << "no disk access";

        boost::shared_ptr<RVSearchSpace> free_space = GetSearchSpace(&partition, &disk, false);
        // No free space is an empty list, not a null pointer, so callers can walk the result
        // without a test.
        ASSERT_TRUE(free_space);
        EXPECT_TRUE(free_space->empty());
    }
    disk_record_free(record);
}

class DeepSearch : public ::testing::Test {
protected:
    // A skip here also skips the test body, but TearDown still runs and so must not rely on the
    // lines after the skip.
    void SetUp() override
    {
        mSmall = jpeg_or_empty(100, 80, 11);
        mLarge = jpeg_or_empty(500, 300, 12);
        if (mSmall.empty() || mLarge.empty())
            GTEST_SKIP() << "cjpeg is not installed";
        disable_all_file_types();
        set_file_type_enable("jpg", 1);
    }
    void TearDown() override { disable_all_file_types(); }
    Bytes mSmall, mLarge;
};

TEST_F(DeepSearch, CarvesTheBlocksExactlyAndWritesNothing)
{
    const uint64_t part_offset = 64 * 1024;
    Bytes image = rvtest::pattern_bytes(4 << 20, 21);
    // first is 65536 + 32768 = 98304 and second is 65536 + 2097152 = 2162688. Both are multiples
    // of 4096, so each picture begins on a block boundary at either block size used below.
    const uint64_t first = part_offset + 8 * 4096, second = part_offset + (2ull << 20);
    std::copy(mSmall.begin(), mSmall.end(), image.begin() + static_cast<long>(first));
    std::copy(mLarge.begin(), mLarge.end(), image.begin() + static_cast<long>(second));
    disk_record *record = rvtest::make_fake_disk(image);
    RVDisk disk(record);
    part_record *part = new_part_record(nullptr);
    part->part_offset = part_offset;
    part->part_size = image.size() - part_offset;
    part->upart_type = UP_UNK;

    rvtest::TempDir cwd;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    // The scan runs inside an empty directory, so that a file it created by relative name would
    // show up in the listing at the end.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    RVPartition partition(part, &disk);
    for (uint64_t block_size : {512ull, 4096ull}) {
        // Two extents: the space before the second picture and the rest.
        RVSearchSpace space;
        // The first extent ends exactly where the second picture begins, so that picture has to be
        // found at the very start of the next extent.
        space.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(part_offset), static_cast<int64_t>(second - part_offset), &disk)));
        space.push_back(boost::shared_ptr<RVFileDataBlock>(new RVCommonDataBlock(
            static_cast<int64_t>(second), static_cast<int64_t>(image.size() - second), &disk)));
        boost::shared_ptr<RVFoundFiles> found;
        std::string trace;
        boost::shared_ptr<RVFoundFiles> result = DeepSearchSpace(&partition, &disk, space, block_size, found, &trace);
        EXPECT_FALSE(found) << "the found list is handed back, not kept";
        ASSERT_TRUE(result);
        ASSERT_EQ(result->size(), 2u) << block_size;
        const Bytes *expected[] = {&mSmall, &mLarge};
        const uint64_t at[] = {first, second};
        size_t i = 0;
        for (const auto &file : *result) {
            // The ID is the header's byte offset on the disk, not in the partition: 98304 and
            // 2162688.
            EXPECT_EQ(file->ID, static_cast<int64_t>(at[i])) << block_size;
            EXPECT_EQ(file->Size, static_cast<int64_t>(expected[i]->size())) << block_size << ": ends at its EOI";
            EXPECT_TRUE(coretest::descriptor_bytes(*file) == *expected[i]) << block_size;
            i++;
        }
        EXPECT_NE(trace.find("reading at 0\n"), std::string::npos);
        // Trace positions count from the start of the partition, so the second extent shows as
        // 2097152. The newline in the search text keeps a longer number with the same first digits
        // from matching.
        EXPECT_NE(trace.find("reading at " + std::to_string(second - part_offset) + "\n"), std::string::npos);
        // The search has to leave the global signature index empty, or the round with the other
        // block size would start with leftovers.
        EXPECT_TRUE(rv_list_empty(&file_check_index));
    }
    ASSERT_EQ(chdir(old_cwd), 0);
    // ls -A lists hidden files too, and test -z succeeds with status 0 only when the listing is
    // empty.
    EXPECT_EQ(rvtest::run("test -z \"$(ls -A '" + cwd.path() + "')\""), 0) << "nothing written while scanning";
    EXPECT_TRUE(rvtest::fake_of(record)->written_log.empty());
    disk_record_free(record);
}

TEST_F(DeepSearch, BadArgumentsAndTheTypeIndexWalk)
{
    boost::shared_ptr<RVFoundFiles> found;
    RVSearchSpace space;
    // Bad arguments give an empty list that can be used at once, while DeepSearchPart reports them
    // as -1.
    EXPECT_TRUE(DeepSearchSpace(nullptr, nullptr, space, 0, found)->empty());
    EXPECT_EQ(DeepSearchPart(nullptr, boost::shared_ptr<RVSearchSpace>(), 512), -1);

    Bytes image = rvtest::pattern_bytes(300 * 1024, 31);
    std::copy(mSmall.begin(), mSmall.end(), image.begin() + 4096);
    disk_record *record = rvtest::make_fake_disk(image);
    RVDisk disk(record);
    part_record *part = new_part_record(nullptr);
    part->part_size = image.size();
    {
        RVPartition partition(part, &disk);
        boost::shared_ptr<RVSearchSpace> whole = GetSearchSpace(&partition, &disk, true);
        // The 0 means that the walk completed. It is no count of finds, for the image does hold a
        // picture at 4096.
        EXPECT_EQ(DeepSearchPart(&partition, whole, 512), 0);
        const size_t reads = rvtest::fake_of(record)->reads.size();
        EXPECT_GT(reads, 0u);
    }
    disk_record_free(record);
}

// A stopped job's searches read nothing of the space.
TEST_F(DeepSearch, StoppedSearchesReadNothing)
{
    Bytes image = rvtest::pattern_bytes(300 * 1024, 32);
    std::copy(mSmall.begin(), mSmall.end(), image.begin() + 4096);
    struct Case {
        const char *name;
        std::function<void(RVPartition &, RVDisk &)> search;
    };
    const Case cases[] = {
        {"DeepSearchSpace",
         [](RVPartition &partition, RVDisk &disk) {
             boost::shared_ptr<RVFoundFiles> found;
             // The space is a temporary, but it lives until the end of the full expression and so
             // through the whole search.
             EXPECT_TRUE(DeepSearchSpace(&partition, &disk, *GetSearchSpace(&partition, &disk, true), 512, found)
                             ->empty());
         }},
        {"DeepSearchPart",
         [](RVPartition &partition, RVDisk &disk) {
             // Being stopped is not an error here: the answer is the same 0 as for a complete
             // walk, so only the list of reads shows the difference.
             EXPECT_EQ(DeepSearchPart(&partition, GetSearchSpace(&partition, &disk, true), 512), 0);
         }},
    };
    for (const Case &c : cases) {
        // Each case gets a new disk, because the list of reads would otherwise carry over from the
        // case before.
        disk_record *record = rvtest::make_fake_disk(image);
        RVDisk disk(record);
        part_record *part = new_part_record(nullptr);
        part->part_size = image.size();
        {
            RVPartition partition(part, &disk);
            // The flag is global. It is cleared right after the search, or every later search in
            // this program would stop at once.
            stop_requested = true;
            c.search(partition, disk);
            stop_requested = false;
        }
        EXPECT_TRUE(rvtest::fake_of(record)->reads.empty()) << c.name;
        disk_record_free(record);
    }
}

// Blocks of 16 MiB (128 of them passed the int range of a read) and of the
// largest size taken, 32 MiB: the picture at the second block is carved
// whole; a larger block finds nothing and reads nothing.
TEST_F(DeepSearch, LargestBlocks)
{
    const uint64_t part_offset = 1 << 20;
    // 128 blocks of 16 MiB are 2147483648 bytes, one more than a 32-bit int can hold. The last
    // size is 512 bytes over the limit and must be refused.
    for (const uint64_t block_size : {16ull << 20, 32ull << 20, (32ull << 20) + 512}) {
        SCOPED_TRACE(block_size);
        // The partition is three blocks long and the picture starts at the second, for example at
        // 17 MiB on the disk for blocks of 16 MiB.
        const uint64_t at = part_offset + block_size;
        disk_record *record = coretest::make_sparse_disk(part_offset + 3 * block_size, {{at, mLarge}});
        RVDisk disk(record);
        part_record *part = new_part_record(nullptr);
        part->part_offset = part_offset;
        part->part_size = 3 * block_size;
        part->upart_type = UP_UNK;
        {
            RVPartition partition(part, &disk);
            boost::shared_ptr<RVSearchSpace> whole = GetSearchSpace(&partition, &disk, true);
            boost::shared_ptr<RVFoundFiles> found;
            boost::shared_ptr<RVFoundFiles> result = DeepSearchSpace(&partition, &disk, *whole, block_size, found);
            ASSERT_TRUE(result);
            // A block size that is too large still yields a list, which is empty, and it must be
            // turned down before the first read.
            if (block_size > (32ull << 20)) {
                EXPECT_TRUE(result->empty());
                EXPECT_EQ(coretest::sparse_disk_reads(record), 0u);
            } else {
                ASSERT_EQ(result->size(), 1u);
                EXPECT_EQ(result->front()->ID, static_cast<int64_t>(at));
                EXPECT_TRUE(coretest::descriptor_bytes(*result->front()) == mLarge);
                // The counter keeps running over both searches, so its value is noted here to show
                // that the second one reads the disk itself.
                const uint64_t reads = coretest::sparse_disk_reads(record);
                EXPECT_EQ(DeepSearchPart(&partition, whole, block_size), 0);
                EXPECT_GT(coretest::sparse_disk_reads(record), reads);
            }
        }
        disk_record_free(record);
    }
}

// ---- Robustness ---------------------------------------------------------

TEST(FileTypeFuzz, MutatedHeadersThroughCheckTypeAndTheIndex)
{
    Bytes jpeg = coretest::make_jpeg(160, 120, 41);
    if (jpeg.empty()) {
        jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
        jpeg.resize(600, 0x55);
    }
    RVFileType type("jpg");
    ASSERT_TRUE(type.Init());
    // The type above keeps its own checkers, so clearing the registry does not affect it. The two
    // calls in the loop take separate routes to the same header check.
    ClearTypeRegistry();
    ASSERT_TRUE(RVFileCheck::AddType("jpg"));
    // The fixed seed makes each run produce the same buffers, so a failing round can be repeated.
    std::mt19937 rng(90210);
    for (int round = 0; round < 6000; round++) {
        // The remainder runs from 0 to one below the limit, so empty buffers occur as well, and
        // their data() may be null.
        const size_t size = rng() % std::min<size_t>(jpeg.size(), 4096);
        Bytes buffer(jpeg.begin(), jpeg.begin() + static_cast<long>(size));
        const int flips = static_cast<int>(rng() % 8);
        // About half of the changes write 0xFF, the byte that opens a JPEG marker, to reach the
        // marker parsing more often than random values would. An empty buffer is left out because
        // the index would be a remainder by zero.
        for (int f = 0; f < flips && !buffer.empty(); f++)
            buffer[rng() % buffer.size()] = static_cast<unsigned char>(rng() % 2 ? rng() : 0xFF);
        // 0 to 5 includes both numbers just outside the four checkers. The answers are discarded:
        // the rounds only have to finish without a crash or a bad read.
        const int n = static_cast<int>(rng() % 6);
        (void)type.CheckType(buffer.data(), static_cast<int>(buffer.size()), nullptr, nullptr, rng() % 2, n);
        (void)TestBlockTypes(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
    }
    ClearTypeRegistry();
}

} // namespace
