#include "tests/support/claims_model_support.h"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "librv_src/librv/core/RVDirTree.h"
#include "librv_src/librv/core/RVFileDescriptor.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "tests/support/fat_image_support.h"

namespace rvtest {

namespace {

const uint32_t kClusterBytes = 512;
const uint32_t kNoCut = UINT32_MAX;

typedef std::pair<int32_t, int32_t> Written; // write time, creation time

bool same_identity(const ClaimsEntry &a, const ClaimsEntry &b)
{
    return a.first() == b.first() && a.size == b.size && a.written == b.written && a.created == b.created &&
           a.folder == b.folder;
}

// An entry listed again (same first cluster, size, times and kind) is the
// same entry: it takes the runs of the first listing.
ClaimsCase canonical(const ClaimsCase &c)
{
    ClaimsCase out = c;
    for (size_t i = 0; i < out.entries.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (same_identity(out.entries[i], out.entries[j])) {
                out.entries[i].runs = out.entries[j].runs;
                out.entries[i].jpeg = out.entries[j].jpeg;
                break;
            }
    return out;
}

// The clusters of the entry's runs in the order of its data.
std::vector<uint32_t> laid_clusters(const ClaimsEntry &e)
{
    std::vector<uint32_t> laid;
    for (const ClaimsRun &run : e.runs)
        for (uint32_t k = run.first; k < run.first + run.clusters; k++)
            laid.push_back(k);
    return laid;
}

class Model {
public:
    explicit Model(const ClaimsCase &c) : mCase(c), mLast(c.clusters + 1) {}

    bool Free(uint64_t k) const { return k >= 2 && k <= mLast && mCase.live.count(static_cast<uint32_t>(k)) == 0; }

    bool Head(uint32_t k) const
    {
        if (mCase.heads.count(k))
            return true;
        for (const ClaimsEntry &e : mCase.entries)
            if (e.jpeg && e.first() == k)
                return true;
        return false;
    }

    // The JPEG check over clusters laid one after another as a file of
    // size bytes: the position of the first cluster after the first that
    // begins with a head inside the checked bytes (whole 512-byte blocks of
    // the file), or -1; -1 also when the first cluster is no head.
    long FirstDamagedCluster(const std::vector<uint32_t> &laid, int64_t size) const
    {
        const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(size), laid.size() * kClusterBytes);
        if (laid.empty() || !Head(laid[0]))
            return -1;
        for (size_t p = 1; p < laid.size() && (p + 1) * kClusterBytes <= length; p++)
            if (Head(laid[p]))
                return static_cast<long>(p);
        return -1;
    }

    std::vector<ClaimsVerdict> Run()
    {
        const std::vector<ClaimsEntry> &entries = mCase.entries;
        const size_t n = entries.size();
        // One owner per entry; a listing again has its first listing's.
        std::vector<size_t> ownerOf(n);
        for (size_t i = 0; i < n; i++) {
            ownerOf[i] = i;
            for (size_t j = 0; j < i; j++)
                if (same_identity(entries[i], entries[j])) {
                    ownerOf[i] = ownerOf[j];
                    break;
                }
        }

        // Every cluster an owner claims: by its runs (true) or guessed
        // (false).
        std::vector<std::map<uint32_t, bool>> claims(n);
        for (size_t o = 0; o < n; o++) {
            if (ownerOf[o] != o)
                continue;
            const ClaimsEntry &e = entries[o];
            const std::vector<uint32_t> own = laid_clusters(e);
            for (const uint32_t k : own)
                if (Free(k))
                    claims[o][k] = true;
            const int64_t held = static_cast<int64_t>(own.size()) * kClusterBytes;
            if (e.folder || e.size <= held)
                continue;
            // The rest goes on through the free clusters after its last run.
            const uint64_t more = static_cast<uint64_t>(e.size - held + kClusterBytes - 1) / kClusterBytes;
            std::vector<uint32_t> guess;
            for (uint64_t k = static_cast<uint64_t>(e.runs.back().first) + e.runs.back().clusters;
                 k <= mLast && guess.size() < more; k++)
                if (Free(k))
                    guess.push_back(static_cast<uint32_t>(k));
            // A guess ends at the first cluster where the file's check
            // finds damage; damage inside the runs says nothing of it.
            if (e.jpeg) {
                std::vector<uint32_t> laid = own;
                laid.insert(laid.end(), guess.begin(), guess.end());
                const long damaged = FirstDamagedCluster(laid, e.size);
                if (damaged >= static_cast<long>(own.size()))
                    guess.resize(static_cast<size_t>(damaged) - own.size());
            }
            // A guess over the entry's own runs claims no more than they do.
            for (const uint32_t k : guess)
                claims[o].emplace(k, false);
        }

        std::vector<bool> lost(n, false), maybe(n, false), won(n, false);
        std::vector<uint32_t> cutAt(n, kNoCut);
        for (uint32_t k = 2; k <= mLast; k++) {
            // Every claimant of the cluster: those whose claims were cut
            // at or before it hold it no more.
            std::vector<size_t> holders;
            for (size_t o = 0; o < n; o++)
                if (claims[o].count(k) && k < cutAt[o])
                    holders.push_back(o);
            if (holders.size() < 2)
                continue;
            Written latest(INT32_MIN, INT32_MIN);
            for (const size_t o : holders)
                latest = std::max(latest, Time(o));
            // Everyone written before the latest loses.
            std::vector<size_t> ofLatest, sure, firsts;
            for (const size_t o : holders) {
                if (Time(o) < latest) {
                    lost[o] = true;
                    continue;
                }
                ofLatest.push_back(o);
                if (claims[o].at(k)) {
                    sure.push_back(o);
                    if (entries[o].first() == k)
                        firsts.push_back(o);
                }
            }
            // Of those of the latest time holding it by their extents: the
            // one whose first cluster it is (and no one else's) keeps it;
            // the others' extents only assumed it, and they lose it and all
            // they claim after it.
            if (sure.size() >= 2 && firsts.size() == 1) {
                const size_t keeper = firsts[0];
                won[keeper] = true;
                for (const size_t o : sure)
                    if (o != keeper) {
                        cutAt[o] = k;
                        ofLatest.erase(std::find(ofLatest.begin(), ofLatest.end(), o));
                    }
                sure = firsts;
            }
            // Two or more by their extents: both lose. One by its extent
            // under the others' guesses: possibly overwritten.
            if (!sure.empty() && ofLatest.size() >= 2) {
                for (const size_t o : sure)
                    (sure.size() >= 2 ? lost : maybe)[o] = true;
            }
        }

        std::vector<ClaimsVerdict> verdicts(n);
        for (size_t i = 0; i < n; i++) {
            const ClaimsEntry &e = entries[i];
            const size_t o = ownerOf[i];
            ClaimsVerdict &v = verdicts[i];
            std::vector<uint32_t> laid = laid_clusters(e);
            v.kept = static_cast<uint32_t>(laid.size());
            if (e.folder)
                continue;
            if (lost[o] || (cutAt[o] != kNoCut && !won[o])) {
                v.overwritten = true;
                continue;
            }
            v.maybe = maybe[o];
            // A cut keeps the data in front of the cluster it lost.
            if (cutAt[o] != kNoCut)
                v.kept = static_cast<uint32_t>(std::find(laid.begin(), laid.end(), cutAt[o]) - laid.begin());
            // An entry that kept its first cluster against another's
            // assumed run: its check runs over what it keeps.
            if (won[o] && e.jpeg) {
                laid.resize(v.kept);
                const long damaged = FirstDamagedCluster(laid, e.size);
                if (damaged > 0)
                    v.kept = static_cast<uint32_t>(damaged);
            }
        }
        return verdicts;
    }

private:
    Written Time(size_t o) const { return Written(mCase.entries[o].written, mCase.entries[o].created); }

    const ClaimsCase &mCase;
    uint32_t mLast;
};

std::string verdict_text(const ClaimsVerdict &v)
{
    return std::string(v.overwritten ? "overwritten" : v.maybe ? "maybe" : "whole") + ", keeps " +
           std::to_string(v.kept);
}

// The extents the entry keeps of its runs when it keeps kept clusters, as
// " offset+bytes" each.
std::string kept_extents_text(const fatimg::VolumeBuilder &b, const ClaimsEntry &e, uint32_t kept)
{
    std::string text;
    for (const ClaimsRun &run : e.runs) {
        if (kept == 0)
            break;
        const uint32_t take = std::min(kept, run.clusters);
        text += " " + std::to_string(b.offset_of(run.first)) + "+" +
                std::to_string(static_cast<uint64_t>(take) * kClusterBytes);
        kept -= take;
    }
    return text;
}

} // namespace

uint32_t ClaimsEntry::clusters() const
{
    uint32_t total = 0;
    for (const ClaimsRun &run : runs)
        total += run.clusters;
    return total;
}

bool append_run(ClaimsEntry &e, uint32_t gap, uint32_t clusters, bool before, uint32_t last)
{
    if (e.runs.empty() || gap == 0 || clusters == 0)
        return false;
    const ClaimsRun &previous = e.runs.back();
    ClaimsRun run{0, clusters};
    if (before) {
        if (previous.first < 3 + gap)
            return false;
        const uint32_t end = previous.first - gap; // one past the run
        run.first = end >= 2 + clusters ? end - clusters : 2;
        run.clusters = end - run.first;
    } else {
        run.first = previous.first + previous.clusters + gap;
        if (run.first > last)
            return false;
        run.clusters = std::min(clusters, last - run.first + 1);
    }
    for (const ClaimsRun &other : e.runs)
        if (run.first < other.first + other.clusters && other.first < run.first + run.clusters)
            return false;
    e.runs.push_back(run);
    return true;
}

std::vector<uint8_t> jpeg_head_then_scan(size_t bytes)
{
    std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00, 0x01, 0x01,
                                 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    head.resize(head.size() + 64, 0x01); // the quantisation table
    const std::vector<uint8_t> frame = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00,
                                        0xFF, 0xC4, 0x00, 0x1F, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01,
                                        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
                                        0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01,
                                        0x00, 0x00, 0x3F, 0x00};
    head.insert(head.end(), frame.begin(), frame.end());
    head.resize(bytes, 0x55);
    return head;
}

std::vector<ClaimsVerdict> claims_model(const ClaimsCase &c)
{
    const ClaimsCase same = canonical(c);
    return Model(same).Run();
}

std::string claims_case_text(const ClaimsCase &c)
{
    std::string text = std::to_string(c.clusters) + " clusters; live";
    for (const uint32_t k : c.live)
        text += " " + std::to_string(k);
    text += "; heads";
    for (const uint32_t k : c.heads)
        text += " " + std::to_string(k);
    text += "\n";
    for (size_t i = 0; i < c.entries.size(); i++) {
        const ClaimsEntry &e = c.entries[i];
        text += "  " + std::to_string(i) + ":";
        for (const ClaimsRun &run : e.runs)
            text += " " + std::to_string(run.first) + " +" + std::to_string(run.clusters) + ",";
        text += " " + std::to_string(e.size) + " bytes, at " + std::to_string(e.written) + "/" +
                std::to_string(e.created) + (e.folder ? ", folder" : e.jpeg ? ", jpg" : ", bin") + ", tree " +
                std::to_string(e.tree) + "\n";
    }
    return text;
}

std::string run_claims_model(const ClaimsCase &given)
{
    const ClaimsCase c = canonical(given);
    fatimg::VolumeBuilder b(false, c.clusters);
    for (const uint32_t k : c.live)
        b.set_fat(k, 0xFFFF);
    const Model model(c);
    const std::vector<uint8_t> head = jpeg_head_then_scan(kClusterBytes), scan(kClusterBytes, 0x55);
    for (uint32_t k = 2; k <= c.clusters + 1; k++)
        b.put(k, model.Head(k) ? head : scan);
    fatimg::MemoryVolume v(b.image(), UP_FAT16);
    if (v.partition->Init() != 0)
        return "the volume does not open";

    RVDirTree trees[2];
    std::vector<boost::shared_ptr<RVFileDescriptor>> files;
    for (const ClaimsEntry &e : c.entries) {
        boost::shared_ptr<RVFileDescriptor> file(new RVFileDescriptor());
        file->ID = 1000 + static_cast<int64_t>(files.size());
        file->Name = "f" + std::to_string(files.size()) + (e.jpeg ? ".jpg" : ".bin");
        file->IsDeleted = true;
        file->IsDirectory = e.folder;
        file->ModifyTime = e.written;
        file->CreateTime = e.created;
        for (const ClaimsRun &run : e.runs)
            file->AddDataBlock(static_cast<int64_t>(b.offset_of(run.first)),
                               static_cast<int64_t>(run.clusters) * kClusterBytes, v.disk.disk());
        file->Size = e.size;
        trees[e.tree == 1 ? 1 : 0].Insert(file);
        files.push_back(file);
    }
    FATUtils::MarkFilesTakenByLaterOnes({&trees[0], &trees[1]}, *v.partition);

    const std::vector<ClaimsVerdict> want = Model(c).Run();
    for (size_t i = 0; i < files.size(); i++) {
        const RVFileDescriptor &file = *files[i];
        ClaimsVerdict got;
        got.overwritten = (file.Corrupted & RV_DAMAGE_OVERWRITTEN) != 0;
        got.maybe = (file.Corrupted & RV_DAMAGE_MAYBE_OVERWRITTEN) != 0;
        std::string extents;
        for (const auto &block : file.DataBlocks) {
            const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
            if (extent == nullptr) {
                extents += " (not an extent)";
                continue;
            }
            extents += " " + std::to_string(extent->mOffset) + "+" + std::to_string(extent->mSize);
        }
        const std::string wantExtents = kept_extents_text(b, c.entries[i], want[i].kept);
        got.kept = extents == wantExtents ? want[i].kept : UINT32_MAX;
        if (!(got == want[i]) || (file.Corrupted & ~(RV_DAMAGE_OVERWRITTEN | RV_DAMAGE_MAYBE_OVERWRITTEN)) != 0 ||
            file.Size != c.entries[i].size)
            return "entry " + std::to_string(i) + ": the sweep gives " +
                   std::string(got.overwritten ? "overwritten" : got.maybe ? "maybe" : "whole") + " (marks " +
                   std::to_string(file.Corrupted) + ", size " + std::to_string(file.Size) + ", extents" + extents +
                   "), the model " + verdict_text(want[i]) + "\n" + claims_case_text(c);
    }
    if (!v.disk.fake().written_log.empty())
        return "the sweep wrote to the disk\n" + claims_case_text(c);
    return "";
}

} // namespace rvtest
