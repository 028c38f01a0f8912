// Deleted entries that claim the same clusters: the one written later owns
// them, the files of the others are marked overwritten.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "disklayer/partition/fat_bpb.h"
#include "librv_src/librv/fs/FATUtils.h"
#include "base/TaskProgress.h"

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
          mMaybe(ranks.size(), false)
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
    // that time has its extents here too: their order is not known, and
    // one of them is not whole. Where the others of that time only guess
    // their rest here, the one whose extents are here may have been written
    // over: that is all a guess can tell. The guesser keeps its own extents.
    void Settle()
    {
        if (mOpen.size() < 2)
            return;
        const Written latest = mOpen.rbegin()->first;
        while (!mStanding.empty() && mStanding.begin()->first < latest)
            Lose(mStanding.begin()->second);
        const auto sure = mSureAt.find(latest);
        if (sure == mSureAt.end() || mHeldAt.at(latest) < 2)
            return;
        if (sure->second >= 2)
            while (!mStandingSure.empty())
                Lose(mStandingSure.begin()->second);
        for (const Rank &rank : mStandingSure)
            mMaybe[rank.second] = true;
    }
    bool Loses(size_t owner) const { return mLoses[owner]; }
    bool MayLose(size_t owner) const { return mMaybe[owner]; }

private:
    void Lose(size_t owner)
    {
        mLoses[owner] = true;
        mStanding.erase(mRanks[owner]);
        mStandingSure.erase(mRanks[owner]);
    }

    const std::vector<Rank> &mRanks;
    std::vector<unsigned> mHeld, mSure; // open claims per owner: all, from extents
    std::vector<bool> mLoses, mMaybe;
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
    std::vector<Guess> guesses;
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
    sweep(
        claims, [&](const Claim &claim) { holders.Open(claim.owner, claim.guessed); },
        [&](const Claim &claim) { holders.Close(claim.owner, claim.guessed); },
        [&](uint64_t, uint64_t) { holders.Settle(); });

    for (size_t owner = 0; owner < entries.size(); owner++)
        for (RVFileDescriptor *file : entries[owner])
            if (!file->IsDirectory && holders.Loses(owner))
                file->Corrupted |= RV_DAMAGE_OVERWRITTEN;
            else if (!file->IsDirectory && holders.MayLose(owner))
                file->Corrupted |= RV_DAMAGE_MAYBE_OVERWRITTEN;
}
