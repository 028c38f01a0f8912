// One carved format chosen by its extension, asked outside the carving loop
// whether a buffer begins a file of it: each signature the format registers
// becomes a checker that calls the format's own header check.
#ifndef RV_RVFILETYPE_H
#define RV_RVFILETYPE_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "carver/filegen.h"
#include "librv_src/librv/core/RVFileDescriptor.h"

typedef std::list<boost::shared_ptr<RVFileDescriptor>> RVFoundFileList;

// One signature of a format with the header check that answers for it.
class RVTypeChecker {
public:
    RVTypeChecker(const file_check_t &check, const std::string &extension,
                  const boost::shared_ptr<RVFoundFileList> &foundFiles);

    std::vector<unsigned char> signature_;
    uint32_t length_;
    uint32_t offset_;
    header_check_t header_check_;
    std::string extension_;
    boost::shared_ptr<RVFoundFileList> found_files_;
};

class RVFileType {
public:
    // Takes the first row of the format table with exactly this extension,
    // enabled or not; none leaves the type empty.
    explicit RVFileType(const std::string &extension);

    // One checker per signature the format registers, appended to those of an
    // earlier call. False for an empty type. Empties file_check_plist, so it
    // must not run while a pass is filing its signatures.
    bool Init();

    // Whether checker n (1-based, of the first Init) accepts the buffer as the
    // start of a file. Null records are replaced by reset ones of the call's
    // own. False for a wrong checker number, a null buffer or a negative size.
    bool CheckType(const unsigned char *buffer, int size, carve_record_t *current,
                   carve_record_t *candidate, uint32_t safe_header_only, int n);

    // Where the bytes of file stop being a file of the type, as the type's
    // own checks see them: the first checker whose header check accepts the
    // start, then its data check block by block, as carving runs it. The
    // file offset of the first damaged byte the data check reports within
    // the first length bytes; -1 when it reports none there, also when no
    // header check accepts the start, when the file ends as the type sees
    // it, and from a block that cannot be read on (nothing is known there).
    int64_t FirstDamagedByte(RVFileDescriptor &file, uint64_t length);

    const file_format_t *file_type_;
    int checker_number_;
    std::vector<std::vector<unsigned char>> signatures_;
    std::vector<uint32_t> signature_lengths_;
    std::vector<uint32_t> signature_offsets_;
    std::list<boost::shared_ptr<RVTypeChecker>> checkers_;
    boost::shared_ptr<RVFoundFileList> found_files_;
};

#endif
