// Deleted entries that claim the same clusters: the one written later owns
// them (of one time, the one whose first cluster it is), the files of the
// others are marked overwritten.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/TaskProgress.h"
#include "disklayer/partition/fat_bpb.h"
#include "librv_src/librv/fs/FATUtils.h"

namespace {

// The partition's free clusters in cluster order, numbered from 0. A
// deleted entry's clusters are free ones (those in use belong to live
// files): its claim is a range of these numbers, and a file whose chain is
// gone goes on through the next free ones, as FAT allocates.
class FreeNumbers {
public:
    explicit FreeNumbers(const RVFATPartition &partition)
    {
        for (const auto &run : partition.freeSpaceMap) {
            if (run.second < run.first)
                continue;
            mFirst.push_back(run.first);
            mLast.push_back(run.second);
            mBefore.push_back(mTotal);
            mTotal += static_cast<uint64_t>(run.second) - run.first + 1;
        }
    }
    // The number of free clusters below cluster.
    uint64_t Below(uint64_t cluster) const
    {
        const auto after = std::upper_bound(mFirst.begin(), mFirst.end(), cluster);
        if (after == mFirst.begin())
            return 0;
        const size_t i = static_cast<size_t>(after - mFirst.begin()) - 1;
        return mBefore[i] + std::min<uint64_t>(cluster, static_cast<uint64_t>(mLast[i]) + 1) - mFirst[i];
    }
    uint64_t Total() const { return mTotal; }
    // The clusters of the free numbers from, to (to excluded) as runs of
    // consecutive clusters: first cluster, count.
    std::vector<std::pair<uint64_t, uint64_t>> Clusters(uint64_t from, uint64_t to) const
    {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        size_t i = static_cast<size_t>(std::upper_bound(mBefore.begin(), mBefore.end(), from) - mBefore.begin());
        for (i = i == 0 ? 0 : i - 1; from < to && i < mFirst.size(); i++) {
            const uint64_t skip = from - mBefore[i];
            const uint64_t take = std::min(mLast[i] - mFirst[i] + 1 - skip, to - from);
            runs.push_back(std::make_pair(mFirst[i] + skip, take));
            from += take;
        }
        return runs;
    }

private:
    std::vector<uint64_t> mFirst, mLast, mBefore;
    uint64_t mTotal = 0;
};

// Free numbers from, to (to excluded) that an owner claims; guessed: where
// the rest of a file whose extents fall short would lie.
struct Claim {
    uint64_t from;
    uint64_t to;
    size_t owner;
    bool guessed;
};

// A guessed claim and the file whose rest it guesses: held bytes of the
// file lie in its extents, the guess begins after them.
struct Guess {
    size_t claim;
    RVFileDescriptor *file;
    uint64_t held;
};

// The claims of a deleted entry, joined where they meet: the clusters of
// its extents and, for a file whose extents hold less than its size, as
// many free clusters after its last extent as the rest needs (guessed; then
// appended to guesses).
void add_claims(RVFileDescriptor &file, const RVFATPartition &partition, const FreeNumbers &free, size_t owner,
                std::vector<Claim> &claims, std::vector<Guess> &guesses)
{
    const uint64_t clusterBytes = partition.clusterBytes;
    if (clusterBytes == 0 || partition.mpPart == nullptr)
        return;
    const uint64_t dataStart = partition.mpPart->part_offset + partition.dataStart;
    std::vector<Claim> own;
    uint64_t held = 0;
    uint64_t next = 0;
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (extent == nullptr || extent->mSize <= 0 || extent->mOffset < 0 ||
            static_cast<uint64_t>(extent->mOffset) < dataStart)
            continue;
        const uint64_t start = static_cast<uint64_t>(extent->mOffset) - dataStart;
        const uint64_t size = static_cast<uint64_t>(extent->mSize);
        const uint64_t first = start / clusterBytes + FAT_FIRST_CLUSTER;
        next = (start + size + clusterBytes - 1) / clusterBytes + FAT_FIRST_CLUSTER;
        held += size;
        own.push_back(Claim{free.Below(first), free.Below(next), owner, false});
    }
    if (own.empty())
        return;
    if (!file.IsDirectory && file.Size > 0 && static_cast<uint64_t>(file.Size) > held) {
        const uint64_t more = (static_cast<uint64_t>(file.Size) - held + clusterBytes - 1) / clusterBytes;
        const uint64_t from = free.Below(next);
        claims.push_back(Claim{from, std::min(free.Total(), from + more), owner, true});
        if (claims.back().from >= claims.back().to)
            claims.pop_back();
        else
            guesses.push_back(Guess{claims.size() - 1, &file, held});
    }
    std::sort(own.begin(), own.end(), [](const Claim &a, const Claim &b) { return a.from < b.from; });
    const size_t firstOwn = claims.size();
    for (const Claim &claim : own) {
        if (claim.from >= claim.to)
            continue;
        if (claims.size() > firstOwn && claims.back().to >= claim.from)
            claims.back().to = std::max(claims.back().to, claim.to);
        else
            claims.push_back(claim);
    }
}

// Walks the free numbers the claims cover in rising order: at each number
// where claims begin or end, close(claim) for those ending there, then
// open(claim) for those beginning, then span(at, next) up to the next
// such number.
template <typename Open, typename Close, typename Span>
void sweep(const std::vector<Claim> &claims, Open open, Close close, Span span)
{
    struct Edge {
        uint64_t at;
        bool opens;
        const Claim *claim;
    };
    std::vector<Edge> edges;
    edges.reserve(2 * claims.size());
    for (const Claim &claim : claims) {
        edges.push_back(Edge{claim.from, true, &claim});
        edges.push_back(Edge{claim.to, false, &claim});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) {
        return a.at != b.at ? a.at < b.at : (!a.opens && b.opens);
    });
    for (size_t i = 0; i < edges.size();) {
        const uint64_t at = edges[i].at;
        for (; i < edges.size() && edges[i].at == at; i++) {
            if (edges[i].opens)
                open(*edges[i].claim);
            else
                close(*edges[i].claim);
        }
        span(at, i < edges.size() ? edges[i].at : at);
    }
}

// For each claim, the end of the last span in it that another owner claims
// too (its from where none does): what of a guess can decide anything.
std::vector<uint64_t> contested_ends(const std::vector<Claim> &claims, size_t owners)
{
    std::vector<uint64_t> ends;
    for (const Claim &claim : claims)
        ends.push_back(claim.from);
    std::vector<unsigned> held(owners, 0);
    size_t holding = 0;
    std::set<size_t> open; // claims, by index
    sweep(
        claims,
        [&](const Claim &claim) {
            if (held[claim.owner]++ == 0)
                holding++;
            open.insert(static_cast<size_t>(&claim - claims.data()));
        },
        [&](const Claim &claim) {
            if (--held[claim.owner] == 0)
                holding--;
            open.erase(static_cast<size_t>(&claim - claims.data()));
        },
        [&](uint64_t, uint64_t next) {
            if (holding >= 2)
                for (const size_t c : open)
                    ends[c] = std::max(ends[c], next);
        });
    return ends;
}

// The checker of each file type met, made once; null for types without one.
class TypeCheckers {
public:
    RVFileType *For(const std::string &name)
    {
        std::string extension = name;
        for (char &c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        boost::shared_ptr<RVFileType> &type = mTypes[extension];
        if (!type && mTried.insert(extension).second && !extension.empty()) {
            boost::shared_ptr<RVFileType> made(new RVFileType(extension));
            if (made->file_type_ != nullptr && made->Init() && made->checker_number_ > 0)
                type = made;
        }
        return type.get();
    }

private:
    std::map<std::string, boost::shared_ptr<RVFileType>> mTypes;
    std::set<std::string> mTried;
};

// The most a file's check reads: a larger file (a video whose first run
// is long) keeps its guess rather than make the scan read all of it.
const uint64_t kMostCheckedBytes = 64ull << 20;

// A guess is where FAT would have put the rest of the file, not where it
// is: where the file's own type check finds damage inside the guessed run,
// the file does not go on, and the guess claims nothing from that cluster
// on. Only the part up to contestedEnd is read: the rest decides nothing.
void cut_guess_at_damage(const Guess &guess, Claim &claim, uint64_t contestedEnd, const RVFATPartition &partition,
                         const FreeNumbers &free, TypeCheckers &checkers)
{
    RVFileDescriptor &file = *guess.file;
    RVFileType *type = checkers.For(file.GetExtension());
    if (type == nullptr || contestedEnd <= claim.from || file.Size <= 0)
        return;
    const uint64_t clusterBytes = partition.clusterBytes;
    const uint64_t dataStart = partition.mpPart->part_offset + partition.dataStart;
    RVDataBlockList laid = file.DataBlocks;
    for (const auto &run : free.Clusters(claim.from, contestedEnd))
        laid.push_back(boost::shared_ptr<RVFileDataBlock>(
            new RVCommonDataBlock(static_cast<int64_t>(dataStart + (run.first - FAT_FIRST_CLUSTER) * clusterBytes),
                                  static_cast<int64_t>(run.second * clusterBytes), partition.mpDisk)));
    RVFileDescriptor guessed(file.ID, file.ParentID, false, file.Name, file.Size, file.ModifyTime, file.CreateTime,
                             0, false, laid, true);
    const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(file.Size), guessed.GetSize());
    if (length > kMostCheckedBytes)
        return;
    const int64_t damaged = type->FirstDamagedByte(guessed, length);
    if (damaged < 0 || static_cast<uint64_t>(damaged) < guess.held)
        return;
    claim.to = std::min(claim.to, claim.from + (static_cast<uint64_t>(damaged) - guess.held) / clusterBytes);
}

typedef std::pair<int32_t, int32_t> Written; // write time, creation time
// The order of ownership: when written, then the owner.
typedef std::pair<Written, size_t> Rank;

// Who holds the free number a sweep is at, and who has lost.
class Holders {
public:
    explicit Holders(const std::vector<Rank> &ranks)
        : mRanks(ranks), mHeld(ranks.size(), 0), mSure(ranks.size(), 0), mLoses(ranks.size(), false),
          mMaybe(ranks.size(), false), mKeeps(ranks.size(), false)
    {
    }

    void Open(size_t owner, bool guessed)
    {
        const Rank &rank = mRanks[owner];
        if (mHeld[owner]++ == 0) {
            mOpen.insert(rank);
            mHeldAt[rank.first]++;
            if (!mLoses[owner])
                mStanding.insert(rank);
        }
        if (!guessed && mSure[owner]++ == 0) {
            mSureAt[rank.first]++;
            mSureOpen.insert(rank);
            if (!mLoses[owner])
                mStandingSure.insert(rank);
        }
    }
    void Close(size_t owner, bool guessed)
    {
        const Rank &rank = mRanks[owner];
        if (--mHeld[owner] == 0) {
            mOpen.erase(rank);
            mStanding.erase(rank);
            if (--mHeldAt[rank.first] == 0)
                mHeldAt.erase(rank.first);
        }
        if (!guessed && --mSure[owner] == 0) {
            if (--mSureAt[rank.first] == 0)
                mSureAt.erase(rank.first);
            mSureOpen.erase(rank);
            mStandingSure.erase(rank);
        }
    }
    // Every holder written before the latest one loses. Of those written
    // at that time, the ones whose extents are here lose when another of
    // that time has its extents here too: their order is not known, and
    // one of them is not whole. But an extent is evidence only of its
    // first cluster, the rest of it is assumed: where the number is the
    // first cluster of one of them (firsts: the owners whose first cluster
    // it is) and of no other, that one was written there after the others
    // were deleted, and the others lose the number and all they claim after
    // it: they are returned, for the caller to close their claims and settle
    // again. Where the others of that time only guess their rest here, the
    // one whose extents are here may have been written over: that is all a
    // guess can tell. The guesser keeps its own extents.
    std::vector<size_t> Settle(const std::vector<size_t> &firsts)
    {
        std::vector<size_t> taken;
        if (mOpen.size() < 2)
            return taken;
        const Written latest = mOpen.rbegin()->first;
        while (!mStanding.empty() && mStanding.begin()->first < latest)
            Lose(mStanding.begin()->second);
        const auto sure = mSureAt.find(latest);
        if (sure == mSureAt.end() || mHeldAt.at(latest) < 2)
            return taken;
        if (sure->second >= 2) {
            size_t keeper = mRanks.size();
            unsigned keepers = 0;
            for (const size_t owner : firsts)
                if (mSure[owner] != 0 && mRanks[owner].first == latest) {
                    keeper = owner;
                    keepers++;
                }
            if (keepers == 1) {
                mKeeps[keeper] = true;
                const auto from = mSureOpen.lower_bound(Rank(latest, 0));
                for (auto it = from; it != mSureOpen.end() && it->first == latest; ++it)
                    if (it->second != keeper)
                        taken.push_back(it->second);
                return taken;
            }
            while (!mStandingSure.empty())
                Lose(mStandingSure.begin()->second);
        }
        for (const Rank &rank : mStandingSure)
            mMaybe[rank.second] = true;
        return taken;
    }
    bool Loses(size_t owner) const { return mLoses[owner]; }
    bool MayLose(size_t owner) const { return mMaybe[owner]; }
    // Whether the owner kept its first cluster against another's assumed run.
    bool Keeps(size_t owner) const { return mKeeps[owner]; }

private:
    void Lose(size_t owner)
    {
        mLoses[owner] = true;
        mStanding.erase(mRanks[owner]);
        mStandingSure.erase(mRanks[owner]);
    }

    const std::vector<Rank> &mRanks;
    std::vector<unsigned> mHeld, mSure; // open claims per owner: all, from extents
    std::vector<bool> mLoses, mMaybe, mKeeps;
    std::set<Rank> mOpen;         // owners holding the number
    std::set<Rank> mStanding;     // of them, those that have not lost
    std::set<Rank> mSureOpen;     // those holding it by their extents
    std::set<Rank> mStandingSure; // of these, those that have not lost
    std::map<Written, size_t> mHeldAt, mSureAt; // owners holding the number per time: all, by extents
};

const uint64_t kNoNumber = UINT64_MAX;

// The free number of the file's first cluster (that of its first extent),
// or kNoNumber when that cluster is in use or the file has no extent.
uint64_t first_number(const RVFileDescriptor &file, const RVFATPartition &partition, const FreeNumbers &free)
{
    const uint64_t clusterBytes = partition.clusterBytes;
    if (clusterBytes == 0 || partition.mpPart == nullptr || file.DataBlocks.empty())
        return kNoNumber;
    const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(file.DataBlocks.front().get());
    const uint64_t dataStart = partition.mpPart->part_offset + partition.dataStart;
    if (extent == nullptr || extent->mSize <= 0 || extent->mOffset < 0 ||
        static_cast<uint64_t>(extent->mOffset) < dataStart)
        return kNoNumber;
    const uint64_t first = (static_cast<uint64_t>(extent->mOffset) - dataStart) / clusterBytes + FAT_FIRST_CLUSTER;
    const uint64_t number = free.Below(first);
    return free.Below(first + 1) > number ? number : kNoNumber;
}

// The claims in rising order of free numbers, settled at every number
// where a claim begins or ends or an owner's first cluster lies (firsts:
// the free number of each owner's first cluster): the Holders of each
// span. An owner that loses a number to another's first cluster loses all
// it claims from there on: the free number is returned in cutAt.
void settle_claims(const std::vector<Claim> &claims, const std::vector<uint64_t> &firsts, Holders &holders,
                   std::vector<uint64_t> &cutAt)
{
    enum Kind { kClose, kOpen, kFirst };
    struct Edge {
        uint64_t at;
        Kind kind;
        size_t index; // of the claim; of the owner for kFirst
    };
    std::vector<Edge> edges;
    edges.reserve(2 * claims.size() + firsts.size());
    std::vector<std::vector<size_t>> claimsOf(firsts.size());
    for (size_t c = 0; c < claims.size(); c++) {
        edges.push_back(Edge{claims[c].from, kOpen, c});
        edges.push_back(Edge{claims[c].to, kClose, c});
        claimsOf[claims[c].owner].push_back(c);
    }
    for (size_t owner = 0; owner < firsts.size(); owner++)
        if (firsts[owner] != kNoNumber)
            edges.push_back(Edge{firsts[owner], kFirst, owner});
    std::sort(edges.begin(), edges.end(),
              [](const Edge &a, const Edge &b) { return a.at != b.at ? a.at < b.at : a.kind < b.kind; });
    cutAt.assign(firsts.size(), kNoNumber);
    std::vector<bool> open(claims.size(), false);
    std::vector<size_t> firstsHere;
    for (size_t i = 0; i < edges.size();) {
        const uint64_t at = edges[i].at;
        firstsHere.clear();
        for (; i < edges.size() && edges[i].at == at; i++) {
            const Edge &edge = edges[i];
            if (edge.kind == kFirst) {
                if (cutAt[edge.index] == kNoNumber)
                    firstsHere.push_back(edge.index);
                continue;
            }
            const Claim &claim = claims[edge.index];
            if (edge.kind == kClose && open[edge.index]) {
                holders.Close(claim.owner, claim.guessed);
                open[edge.index] = false;
            } else if (edge.kind == kOpen && cutAt[claim.owner] == kNoNumber) {
                holders.Open(claim.owner, claim.guessed);
                open[edge.index] = true;
            }
        }
        for (std::vector<size_t> taken = holders.Settle(firstsHere); !taken.empty();
             taken = holders.Settle(firstsHere))
            for (const size_t owner : taken) {
                cutAt[owner] = at;
                for (const size_t c : claimsOf[owner])
                    if (open[c]) {
                        holders.Close(owner, claims[c].guessed);
                        open[c] = false;
                    }
            }
    }
}

// Drops the file's data from byte keep on: its blocks end there.
void keep_first_bytes(RVFileDescriptor &file, uint64_t keep)
{
    RVDataBlockList kept;
    uint64_t at = 0;
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
        if (at >= keep)
            break;
        const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, block->GetSize()));
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (at + size > keep && extent != nullptr) {
            boost::shared_ptr<RVCommonDataBlock> part(new RVCommonDataBlock(*extent));
            part->mSize = static_cast<int64_t>(keep - at);
            kept.push_back(part);
        } else {
            kept.push_back(block);
        }
        at += size;
    }
    file.DataBlocks = kept;
}

// The bytes of the file's data in front of the cluster of free number
// cut; all of them when none lies in it.
uint64_t bytes_before_number(const RVFileDescriptor &file, uint64_t cut, const RVFATPartition &partition,
                             const FreeNumbers &free)
{
    uint64_t before = 0;
    const std::vector<std::pair<uint64_t, uint64_t>> at = free.Clusters(cut, cut + 1);
    for (const boost::shared_ptr<RVFileDataBlock> &block : file.DataBlocks) {
        const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, block->GetSize()));
        const RVCommonDataBlock *extent = dynamic_cast<const RVCommonDataBlock *>(block.get());
        if (!at.empty() && extent != nullptr && extent->mOffset >= 0) {
            const uint64_t offset = partition.mpPart->part_offset + partition.dataStart +
                                    (at.front().first - FAT_FIRST_CLUSTER) * partition.clusterBytes;
            const uint64_t start = static_cast<uint64_t>(extent->mOffset);
            if (start <= offset && offset < start + size)
                return before + (offset - start);
        }
        before += size;
    }
    return before;
}

// A file that kept its first cluster against another's assumed run is
// offered up to where its clusters end; where its type's check finds
// damage after its first cluster, the file ends before the damaged
// cluster, as a guess does.
void cut_offer_at_damage(RVFileDescriptor &file, const RVFATPartition &partition, TypeCheckers &checkers)
{
    RVFileType *type = checkers.For(file.GetExtension());
    if (type == nullptr || file.Size <= 0)
        return;
    const uint64_t clusterBytes = partition.clusterBytes;
    const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(file.Size), file.GetSize());
    if (length > kMostCheckedBytes)
        return;
    const int64_t damaged = type->FirstDamagedByte(file, length);
    if (damaged >= 0 && static_cast<uint64_t>(damaged) >= clusterBytes)
        keep_first_bytes(file, static_cast<uint64_t>(damaged) / clusterBytes * clusterBytes);
}

} // namespace

void FATUtils::MarkFilesTakenByLaterOnes(const std::vector<RVDirTree *> &trees, RVFATPartition &partition)
{
    const FreeNumbers free(partition);
    if (free.Total() == 0)
        return;

    // One owner per entry: the trees of one scan may list an entry twice
    // (through the directory tree and through a stray directory cluster).
    typedef std::tuple<uint64_t, int64_t, int32_t, int32_t, bool> Identity;
    std::map<Identity, size_t> ownerOf;
    std::vector<std::vector<RVFileDescriptor *>> entries;
    std::vector<Rank> ranks;
    std::vector<Claim> claims;
    std::vector<Guess> guesses;
    std::vector<uint64_t> firsts; // per owner: the free number of its first cluster
    for (RVDirTree *tree : trees) {
        if (tree == nullptr)
            continue;
        for (const auto &node : tree->mFilMap) {
            RVFileDescriptor *file = node.second.get();
            if (file == nullptr || !file->IsDeleted || file->DataBlocks.empty())
                continue;
            const Identity identity(file->GetFirstBlockOffsetOnDiks(), file->Size, file->ModifyTime, file->CreateTime,
                                    file->IsDirectory);
            const auto known = ownerOf.find(identity);
            if (known != ownerOf.end()) {
                entries[known->second].push_back(file);
                continue;
            }
            const size_t owner = entries.size();
            ownerOf[identity] = owner;
            entries.push_back(std::vector<RVFileDescriptor *>(1, file));
            ranks.push_back(Rank(Written(file->ModifyTime, file->CreateTime), owner));
            firsts.push_back(first_number(*file, partition, free));
            add_claims(*file, partition, free, owner, claims, guesses);
        }
    }

    const std::vector<uint64_t> contested = contested_ends(claims, entries.size());
    TypeCheckers checkers;
    for (const Guess &guess : guesses) {
        if (stop_requested)
            break;
        cut_guess_at_damage(guess, claims[guess.claim], contested[guess.claim], partition, free, checkers);
    }
    claims.erase(std::remove_if(claims.begin(), claims.end(), [](const Claim &c) { return c.from >= c.to; }),
                 claims.end());

    Holders holders(ranks);
    std::vector<uint64_t> cutAt;
    settle_claims(claims, firsts, holders, cutAt);

    for (size_t owner = 0; owner < entries.size(); owner++)
        for (RVFileDescriptor *file : entries[owner]) {
            if (file->IsDirectory)
                continue;
            const bool keeps = holders.Keeps(owner);
            if (holders.Loses(owner) || (cutAt[owner] != kNoNumber && !keeps)) {
                file->Corrupted |= RV_DAMAGE_OVERWRITTEN;
                continue;
            }
            if (holders.MayLose(owner))
                file->Corrupted |= RV_DAMAGE_MAYBE_OVERWRITTEN;
            if (cutAt[owner] != kNoNumber)
                keep_first_bytes(*file, bytes_before_number(*file, cutAt[owner], partition, free));
            if (keeps && !stop_requested)
                cut_offer_at_damage(*file, partition, checkers);
        }
}
