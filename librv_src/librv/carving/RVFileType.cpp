/*
 * Turns a format's registered signatures into numbered checkers and uses them to recognise a
 * file's start and to look for damage in it. The constructor picks the table row, and Init must
 * run before the checks, since it has the row's register function fill the shared file_check_plist
 * and copies the entries out. CheckType runs one checker's header check by number.
 * FirstDamagedByte has StartsFile choose a checker, then walks the file through the data check
 * left in the carve record, which carries the state from one read to the next.
 */
#include "librv_src/librv/carving/RVFileType.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "base/RVError.h"
#include "carver/data_walk.h"
#include "carver/file_formats.h"

// The signature bytes are copied, so they outlive the list entry. A null signature gives an empty
// signature_ while length_ keeps the registered value, so the two can differ.
RVTypeChecker::RVTypeChecker(const file_check_t &check, const std::string &extension,
                             const boost::shared_ptr<RVFoundFileList> &foundFiles)
    : signature_(check.signature, check.signature + (check.signature != nullptr ? check.length : 0)),
      length_(check.length), offset_(check.offset), header_check_(check.header_check),
      extension_(extension), found_files_(foundFiles)
{
}

RVFileType::RVFileType(const std::string &extension)
    : file_type_(nullptr), checker_number_(0), found_files_(new RVFoundFileList())
{
    file_type_ = find_file_format(extension.c_str());
    if (file_type_ == nullptr) {
        LogAtLevel3(">>> RVFileType constructor: unable to find file type");
        LogAtLevel3(extension);
    }
}

bool RVFileType::Init()
{
    if (file_type_ == nullptr) {
        LogAtLevel3(">>> RVFileType::Init: trying to init an empty file type.");
        return false;
    }
    const std::string extension = file_type_->extension != nullptr ? file_type_->extension : "";
    if (checker_number_ != 0) {
        LogAtLevel3(">>. RVFileType::Init: wrong checker_number_, may cuased by multiple initializations");
        LogAtLevel3(extension);
    }
    // Only the count restarts; the vectors and checkers_ keep their entries. After two calls for a
    // format with two signatures there are four checkers, and numbers 1 and 2 still reach the
    // first two.
    checker_number_ = 0;
    // Entries left by another registration would otherwise become checkers of this format.
    if (!rv_list_empty(&file_check_plist)) {
        LogAtLevel3(">>> RVFileType::Init: about to clean all checkers in file_check_plist.");
        LogAtLevel3(extension);
        free_file_check_plist();
    }
    file_type_stats_t stats = {0, 0, nullptr};
    if (file_type_->register_fn != nullptr)
        file_type_->register_fn(&stats);
    // A format that registers nothing still initialises: Init returns true with no checkers, and
    // CheckType then refuses every number.
    if (rv_list_empty(&file_check_plist)) {
        LogAtLevel4(">>> RVFileType::Init: Unable to init file_check_t");
        LogAtLevel4(extension);
    }
    // The list is circular and ends back at its head. All four containers grow together, so
    // checker n has index n - 1 in each.
    for (rv_list_t *m = file_check_plist.next; m != &file_check_plist; m = m->next) {
        const file_check_t *check = rv_list_entry(m, file_check_t, list);
        checker_number_++;
        signature_offsets_.push_back(check->offset);
        signature_lengths_.push_back(check->length);
        boost::shared_ptr<RVTypeChecker> checker(new RVTypeChecker(*check, extension, found_files_));
        signatures_.push_back(checker->signature_);
        checkers_.push_back(checker);
    }
    // Freed only after the loop, because check points into the entries; the next type then finds
    // the list empty.
    free_file_check_plist();
    return true;
}

bool RVFileType::CheckType(const unsigned char *buffer, int size, carve_record_t *current,
                           carve_record_t *candidate, uint32_t safe_header_only, int n)
{
    if (n < 1 || n > checker_number_) {
        LogAtLevel4(">>> RVFileType::CheckType: wrong checker No.");
        LogAtLevel4("Input: " + std::to_string(n) + ", total checker number: " + std::to_string(checker_number_));
        return false;
    }
    if (buffer == nullptr || size < 0)
        return false;
    carve_record_t own_current;
    carve_record_t own_candidate;
    // With a null record, whatever the header check writes is dropped when the call returns.
    if (current == nullptr) {
        reset_carve_record(&own_current);
        own_current.start_space_extent = nullptr;
        own_current.block_size = 0;
        current = &own_current;
    }
    if (candidate == nullptr) {
        reset_carve_record(&own_candidate);
        own_candidate.start_space_extent = nullptr;
        own_candidate.block_size = 0;
        candidate = &own_candidate;
    }
    std::list<boost::shared_ptr<RVTypeChecker>>::iterator it = checkers_.begin();
    std::advance(it, n - 1);
    const boost::shared_ptr<RVTypeChecker> &checker = *it;
    if (checker->header_check_ == nullptr)
        return false;
    return checker->header_check_(buffer, static_cast<uint32_t>(size), safe_header_only, current, candidate) != 0;
}

// Blocks the data checks are given (the carving of partitions uses the
// same), and how many are read at once.
static const uint32_t kCheckBlock = 512;
static const uint32_t kCheckBlocksPerRead = 128;

// Whether a checker of type, its signature and its header check, accepts
// the size bytes at buffer; record is then the candidate it filled.
static bool StartsFile(RVFileType &type, const unsigned char *buffer, uint64_t size, carve_record_t &record)
{
    const int readable = static_cast<int>(std::min<uint64_t>(size, INT_MAX));
    for (int n = 1; n <= type.checker_number_; n++) {
        // The signature first, as the carving's lookup compares it.
        const size_t i = static_cast<size_t>(n - 1);
        // The sum below is made in 64 bits so that a large offset cannot wrap. A 4-byte signature
        // at offset 4 needs 8 readable bytes; an empty one matches any start.
        const uint32_t at = type.signature_offsets_[i];
        const std::vector<unsigned char> &signature = type.signatures_[i];
        if (static_cast<uint64_t>(at) + signature.size() > static_cast<uint64_t>(readable) ||
            (!signature.empty() && memcmp(buffer + at, signature.data(), signature.size()) != 0))
            continue;
        // Reset for each try, so that nothing a refusing checker wrote reaches the next one.
        reset_carve_record(&record);
        record.start_space_extent = nullptr;
        record.block_size = kCheckBlock;
        // A checker that accepts but sets no data check is passed over, as the walk would have
        // nothing to run.
        if (type.CheckType(buffer, readable, nullptr, &record, 0, n) && record.data_check_fn != nullptr) {
            // Set again because the header check could write to the record.
            record.block_size = kCheckBlock;
            return true;
        }
    }
    return false;
}

int64_t RVFileType::FirstDamagedByte(RVFileDescriptor &file, uint64_t length)
{
    // Only whole blocks are checked: for a length of 1300 that is 2 blocks, and the last 276 bytes
    // are not looked at.
    const uint64_t blocks = length / kCheckBlock;
    if (blocks == 0 || checker_number_ == 0 || file_type_ == nullptr)
        return -1;
    // The previous block, then the blocks read: a data check looks at the
    // block before the one it is given.
    std::vector<unsigned char> buffer(static_cast<size_t>(kCheckBlock) * (kCheckBlocksPerRead + 1), 0);
    // The spare block in front is zero for the first read, when there is no previous block.
    unsigned char *area = buffer.data() + kCheckBlock;
    carve_record_t record;
    reset_carve_record(&record);
    const data_walk_t walk = {kCheckBlock, file_type_->max_size, 0, nullptr, nullptr};
    for (uint64_t first = 0; first < blocks; first += kCheckBlocksPerRead) {
        const uint64_t count = std::min<uint64_t>(kCheckBlocksPerRead, blocks - first);
        const int got = file.ReadData(reinterpret_cast<char *>(area), static_cast<int64_t>(first * kCheckBlock),
                                      static_cast<int64_t>(count * kCheckBlock));
        // A failed read counts as no blocks, and a partly read block is left out.
        const uint64_t whole = got > 0 ? static_cast<uint64_t>(got) / kCheckBlock : 0;
        if (first == 0 && !StartsFile(*this, area, whole * kCheckBlock, record))
            return -1;
        data_walk_end_t end;
        walk_data_checks(&walk, &record, area, whole, &end);
        // An error_offset of 0 means no damage reported, and one at or past length is outside the
        // range asked about.
        if (end == DATA_WALK_END_FOUND)
            return record.error_offset != 0 && record.error_offset < length
                       ? static_cast<int64_t>(record.error_offset)
                       : -1;
        // A check that let go of the file finds no damage further on.
        if (end != DATA_WALK_ON || record.data_check_fn == nullptr || whole < count)
            return -1;
        // The last block read becomes the previous block of the next round. After a full read of
        // 128 blocks that is the one at byte 65024 of area. whole equals count here, so it is at
        // least 1.
        memmove(buffer.data(), area + (whole - 1) * kCheckBlock, kCheckBlock);
    }
    return -1;
}
