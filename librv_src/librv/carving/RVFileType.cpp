#include "librv_src/librv/carving/RVFileType.h"

#include <iterator>

#include "carver/file_formats.h"
#include "librv_src/librv/services/RVError.h"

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
    checker_number_ = 0;
    if (!rv_list_empty(&file_check_plist)) {
        LogAtLevel3(">>> RVFileType::Init: about to clean all checkers in file_check_plist.");
        LogAtLevel3(extension);
        free_file_check_plist();
    }
    file_type_stats_t stats = {0, 0, nullptr};
    if (file_type_->register_fn != nullptr)
        file_type_->register_fn(&stats);
    if (rv_list_empty(&file_check_plist)) {
        LogAtLevel4(">>> RVFileType::Init: Unable to init file_check_t");
        LogAtLevel4(extension);
    }
    for (rv_list_t *m = file_check_plist.next; m != &file_check_plist; m = m->next) {
        const file_check_t *check = rv_list_entry(m, file_check_t, list);
        checker_number_++;
        signature_offsets_.push_back(check->offset);
        signature_lengths_.push_back(check->length);
        boost::shared_ptr<RVTypeChecker> checker(new RVTypeChecker(*check, extension, found_files_));
        signatures_.push_back(checker->signature_);
        checkers_.push_back(checker);
    }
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
