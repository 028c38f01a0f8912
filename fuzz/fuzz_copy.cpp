/*
 * Runs two independent checks on copied-out files. One walks each selected file's block list and
 * asks the disk whether those bytes were lost, then weighs the hits against the problems the copy
 * reported; the other compares the written bytes of two runs. run_both_ways drives the second: its
 * callback fills a file list per disk, and the lists meet in check_two_way. The functions that
 * look for a mismatch return a name, empty for none, and their callers print it and abort.
 */
#include "fuzz/fuzz_copy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include "fuzz/fuzz_support.h"

namespace rvfuzz {

namespace fs = std::filesystem;

namespace {

// Walks the blocks in file order, charging each against the file size, so slack after the end of
// the file does not count. With a size of 700 and two 512-byte blocks, the second is tested for
// 188 bytes only.
bool reads_lost_sector(const RVFileDescriptor &file, const NoWriteDisk &disk)
{
    int64_t left = file.Size;
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
        if (left <= 0)
            break;
        if (!block)
            continue;
        const int64_t length = std::min<int64_t>(block->GetSize(), left);
        if (length <= 0)
            continue;
        // Resident blocks are charged too, before they are skipped, or later blocks would be
        // tested beyond the file's end.
        left -= length;
        if (!block->IsNonResident())
            continue;
        // The cast is unchecked: it relies on a non-resident block being an RVCommonDataBlock.
        const RVCommonDataBlock *common = static_cast<const RVCommonDataBlock *>(block.get());
        if (!common->mFlagA && common->mpDisk != nullptr && common->mOffset >= 0 &&
            disk.lost(static_cast<uint64_t>(common->mOffset), static_cast<uint64_t>(length)))
            return true;
    }
    return false;
}

} // namespace

std::string whole_file_on_failed_sector(const RVDirTreeList &copied, const RVCopyCounts &counts,
                                        const NoWriteDisk &disk)
{
    // A signed balance per folder and name: each report subtracts one, each file on a lost sector
    // adds one. Two such files of one name with a single report end at 1, a finding; a report for
    // a file that touches no lost sector leaves -1, which is ignored.
    std::map<std::pair<std::string, std::string>, int64_t> unreported;
    for (const RVCopyProblem &problem : counts.problems)
        if (problem.incomplete || problem.failed)
            unreported[{problem.folder, problem.name}]--;
    for (const auto &tree : copied) {
        if (!tree)
            continue;
        for (const auto &entry : tree->mFilMap) {
            const RVFileDescriptor *file = entry.second.get();
            if (file != nullptr && file->Selected && !file->IsDirectory && reads_lost_sector(*file, disk))
                unreported[{file->TreePath.str(), file->Name}]++;
        }
    }
    for (const auto &[key, count] : unreported)
        if (count > 0)
            return key.first + key.second;
    return std::string();
}

static std::vector<uint8_t> bytes_of(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CopiedFiles files_below(const std::string &folder, const std::set<std::string> &told)
{
    CopiedFiles out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // symlink_status does not follow links, so a link is skipped instead of its target being
        // read.
        if (!fs::is_regular_file(fs::symlink_status(it->path())))
            continue;
        // The folder part is dropped here, so one told name marks every file of that name below
        // the folder as not whole.
        const std::string name = it->path().filename().string();
        out.push_back({name, bytes_of(it->path()), told.count(name) == 0});
    }
    return out;
}

void copy_out_and_check(RVDirTreeList &results, const NoWriteDisk &disk, CopiedFiles *copied)
{
    RVDirTreeList small;
    for (const auto &tree : results) {
        if (!tree)
            continue;
        // Selection comes first because the size limit below is measured on the selected files,
        // and whole_file_on_failed_sector later looks at selected files only.
        tree->SetAllSelected(true);
        if (tree->GetSelectedSize() <= kMaxCopyBytes)
            small.push_back(tree);
    }
    CopySandbox sandbox;
    RVCopyCounts counts;
    CopyTreesTo(small, sandbox.target(), counts);
    sandbox.check();
    const std::string whole = whole_file_on_failed_sector(small, counts, disk);
    if (!whole.empty()) {
        fprintf(stderr, "fuzz: %s was copied as whole, but some of its bytes lie on a sector the disk failed\n",
                whole.c_str());
        abort();
    }
    if (copied != nullptr) {
        // Any problem counts here, not just incomplete or failed ones. Both names are kept because
        // files_below sees only the name on disk, which may be writtenAs.
        std::set<std::string> told;
        for (const RVCopyProblem &problem : counts.problems) {
            told.insert(problem.name);
            if (!problem.writtenAs.empty())
                told.insert(problem.writtenAs);
        }
        *copied = files_below(sandbox.target(), told);
    }
}

std::string two_way_difference(const CopiedFiles &failing, const CopiedFiles &readable)
{
    std::multimap<std::string, const std::vector<uint8_t> *> byName;
    std::set<std::vector<uint8_t>> contents;
    for (const CopiedFile &file : readable) {
        byName.insert({file.name, &file.bytes});
        contents.insert(file.bytes);
    }
    for (const CopiedFile &file : failing) {
        if (!file.whole)
            continue;
        const auto [first, last] = byName.equal_range(file.name);
        // Content under another name is accepted only when the readable run has no file of this
        // name. If it has a.txt with other bytes, an equal b.txt does not help.
        bool same = first == last && contents.count(file.bytes) != 0;
        for (auto it = first; it != last && !same; ++it)
            same = *it->second == file.bytes;
        if (!same)
            return file.name;
    }
    return std::string();
}

void check_two_way(const CopiedFiles &failing, const CopiedFiles &readable)
{
    const std::string name = two_way_difference(failing, readable);
    if (name.empty())
        return;
    fprintf(stderr, "fuzz: %s was copied as whole from the failing disk, but the same disk readable gives no such file\n",
            name.c_str());
    for (const auto &[run, files] : {std::pair<const char *, const CopiedFiles *>{"failing", &failing}, {"readable", &readable}})
        for (const CopiedFile &file : *files)
            fprintf(stderr, "  %s run: %s, %zu bytes%s\n", run, file.name.c_str(), file.bytes.size(),
                    file.whole ? "" : ", told");
    abort();
}

void run_both_ways(const uint8_t *data, size_t size, const std::function<void(NoWriteDisk &, CopiedFiles &)> &run)
{
    const std::unique_ptr<NoWriteDisk> failing = sparse_disk(data, size);
    if (!failing)
        return;
    failing->cache();
    CopiedFiles fromFailing;
    run(*failing, fromFailing);
    // Without a twin there is nothing to compare, but the failing run has already had the checks
    // its callback makes.
    const std::unique_ptr<NoWriteDisk> readable = readable_twin(data, size);
    if (!readable)
        return;
    readable->cache();
    CopiedFiles fromReadable;
    run(*readable, fromReadable);
    check_two_way(fromFailing, fromReadable);
}

} // namespace rvfuzz
