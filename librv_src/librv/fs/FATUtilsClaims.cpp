// Deleted entries that claim the same clusters: the one written later owns
// them, the files of the others are marked overwritten.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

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

// The claims of a deleted entry, joined where they meet: the clusters of
// its extents and, for a file whose extents hold less than its size, as
// many free clusters after its last extent as the rest needs (guessed).
void add_claims(const RVFileDescriptor &file, const RVFATPartition &partition, const FreeNumbers &free, size_t owner,
                std::vector<Claim> &claims)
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

typedef std::pair<int32_t, int32_t> Written; // write time, creation time
// The order of ownership: when written, then the owner.
typedef std::pair<Written, size_t> Rank;

// Who holds the free number a sweep is at, and who has lost.
class Holders {
public:
    explicit Holders(const std::vector<Rank> &ranks)
        : mRanks(ranks), mHeld(ranks.size(), 0), mSure(ranks.size(), 0), mLoses(ranks.size(), false)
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
            mStandingSure.erase(rank);
        }
    }
    // Every holder written before the latest one loses. Of those written
    // at that time, the ones whose extents are here lose when another of
    // that time claims the number too, by its extents or by its guessed
    // rest: their order is not known, and a claim that may be the later one
    // leaves no file whole. The guesser keeps its own extents.
    void Settle()
    {
        if (mOpen.size() < 2)
            return;
        const Written latest = mOpen.rbegin()->first;
        while (!mStanding.empty() && mStanding.begin()->first < latest)
            Lose(mStanding.begin()->second);
        if (mSureAt.count(latest) != 0 && mHeldAt.at(latest) >= 2)
            while (!mStandingSure.empty())
                Lose(mStandingSure.begin()->second);
    }
    bool Loses(size_t owner) const { return mLoses[owner]; }

private:
    void Lose(size_t owner)
    {
        mLoses[owner] = true;
        mStanding.erase(mRanks[owner]);
        mStandingSure.erase(mRanks[owner]);
    }

    const std::vector<Rank> &mRanks;
    std::vector<unsigned> mHeld, mSure; // open claims per owner: all, from extents
    std::vector<bool> mLoses;
    std::set<Rank> mOpen;         // owners holding the number
    std::set<Rank> mStanding;     // of them, those that have not lost
    std::set<Rank> mStandingSure; // those holding it by their extents
    std::map<Written, size_t> mHeldAt, mSureAt; // owners holding the number per time: all, by extents
};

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
            add_claims(*file, partition, free, owner, claims);
        }
    }

    // A sweep over the free numbers, claims closing before those opening at
    // the same number.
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
    Holders holders(ranks);
    for (size_t i = 0; i < edges.size();) {
        const uint64_t at = edges[i].at;
        for (; i < edges.size() && edges[i].at == at; i++) {
            if (edges[i].opens)
                holders.Open(edges[i].claim->owner, edges[i].claim->guessed);
            else
                holders.Close(edges[i].claim->owner, edges[i].claim->guessed);
        }
        holders.Settle();
    }

    for (size_t owner = 0; owner < entries.size(); owner++)
        if (holders.Loses(owner))
            for (RVFileDescriptor *file : entries[owner])
                if (!file->IsDirectory)
                    file->Corrupted |= RV_DAMAGE_OVERWRITTEN;
}
