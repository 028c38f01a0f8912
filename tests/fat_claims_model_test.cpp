// The marks deleted entries over one another get (MarkFilesTakenByLaterOnes)
// against the per-cluster model (claims_model_support.h): chosen cases with
// the verdicts written out, then random volumes and entries, times equal
// and apart, compared entry by entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/claims_model_support.h"

namespace {

using rvtest::ClaimsCase;
using rvtest::ClaimsEntry;
using rvtest::ClaimsVerdict;

ClaimsVerdict whole(uint32_t kept)
{
    ClaimsVerdict v;
    v.kept = kept;
    return v;
}

ClaimsVerdict overwritten(uint32_t kept)
{
    ClaimsVerdict v = whole(kept);
    v.overwritten = true;
    return v;
}

ClaimsVerdict maybe(uint32_t kept)
{
    ClaimsVerdict v = whole(kept);
    v.maybe = true;
    return v;
}

// Chosen entries and the verdicts both the model and the sweep must give.
struct VerdictCase {
    const char *what;
    std::set<uint32_t> heads;
    std::vector<ClaimsEntry> entries;
    std::vector<ClaimsVerdict> verdicts;
};

// Each case on a 64-cluster volume whose clusters live are in use.
void expect_verdicts(const std::vector<VerdictCase> &cases, const std::set<uint32_t> &live)
{
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.what);
        ClaimsCase run;
        run.live = live;
        run.heads = c.heads;
        run.entries = c.entries;
        EXPECT_EQ(rvtest::claims_model(run), c.verdicts) << rvtest::claims_case_text(run);
        EXPECT_EQ(rvtest::run_claims_model(run), "");
    }
}

// An entry's own first cluster is evidence, the rest of its extent an
// assumption: entries of one time (a 64-cluster volume whose cluster 30 is
// in use).
TEST(FatClaimsModel, AFirstClusterInsideAnotherAssumedRunIsKept)
{
    const std::vector<VerdictCase> cases = {
        {"a file in the hole of another: it is offered, the other marked",
         {},
         {{{{4, 8}}, 4096, 100, 0, false, false, 0}, {{{8, 4}}, 2048, 100, 0, false, false, 0}},
         {overwritten(8), whole(4)}},
        {"the run of the offered file meets a third one's first cluster: cut there",
         {},
         {{{{4, 8}}, 4096, 100, 0, false, false, 0}, {{{6, 4}}, 2048, 100, 0, false, false, 0},
          {{{8, 2}}, 1024, 100, 0, false, false, 0}},
         {overwritten(8), whole(2), whole(2)}},
        {"two files on one first cluster: today's verdict, both",
         {},
         {{{{4, 8}}, 4096, 100, 0, false, false, 0}, {{{4, 2}}, 1024, 100, 0, false, false, 0},
          {{{6, 2}}, 1024, 100, 0, false, false, 0}},
         {overwritten(8), overwritten(2), whole(2)}},
        {"a first cluster shared inside another's run: all three",
         {},
         {{{{4, 8}}, 4096, 100, 0, false, false, 0}, {{{6, 2}}, 1024, 100, 0, false, false, 0},
          {{{6, 3}}, 1536, 100, 0, false, false, 0}},
         {overwritten(8), overwritten(2), overwritten(3)}},
        {"an order of times still decides: the later run owns",
         {},
         {{{{4, 8}}, 4096, 200, 0, false, false, 0}, {{{8, 4}}, 2048, 100, 0, false, false, 0}},
         {whole(8), overwritten(4)}},
        {"the offered file under another's guessed rest: possibly overwritten",
         {},
         {{{{26, 4}}, 4096, 100, 0, false, false, 0}, {{{31, 4}}, 2048, 100, 0, false, false, 0},
          {{{33, 2}}, 1024, 100, 0, false, false, 0}},
         {whole(4), overwritten(4), maybe(2)}},
        {"the offered picture's own check ends it before another picture's head",
         {11},
         {{{{4, 12}}, 6144, 100, 0, false, false, 0}, {{{8, 6}}, 3072, 100, 0, false, true, 0}},
         {overwritten(12), whole(3)}},
        {"a folder keeps its first cluster, and is never marked or cut",
         {},
         {{{{4, 8}}, 4096, 100, 0, false, false, 0}, {{{8, 1}}, 0, 100, 0, true, false, 0},
          {{{9, 2}}, 1024, 100, 0, false, false, 1}},
         {overwritten(8), whole(1), whole(2)}},
    };
    expect_verdicts(cases, {30});
}

// A deleted file's data in several runs (a chain, or its first cluster and
// the free clusters after it, around live ones): what it holds is all its
// runs, its rest is guessed after the last one, and what it keeps when cut
// is its data in front of the cluster it lost. A 64-cluster volume whose
// cluster 6 is in use, entries of one time.
TEST(FatClaimsModel, AnEntryOfSeveralRunsHoldsThemAll)
{
    const std::vector<VerdictCase> cases = {
        {"runs around the live cluster hold the size: no rest is guessed over the next file",
         {},
         {{{{4, 2}, {7, 2}}, 2048, 100, 0, false, false, 0}, {{{9, 2}}, 1024, 100, 0, false, false, 0}},
         {whole(4), whole(2)}},
        {"runs short of the size: the rest guessed after the last run, over the next file",
         {},
         {{{{4, 2}, {7, 2}}, 2560, 100, 0, false, false, 0}, {{{9, 2}}, 1024, 100, 0, false, false, 0}},
         {whole(4), maybe(2)}},
        {"the picture's check runs over both runs and its guess: another picture's head ends the guess",
         {9},
         {{{{4, 2}, {7, 2}}, 2560, 100, 0, false, true, 0}, {{{9, 2}}, 1024, 100, 0, false, false, 0}},
         {whole(4), whole(2)}},
        {"another's first cluster in the second run: the file is taken",
         {},
         {{{{4, 2}, {7, 4}}, 3072, 100, 0, false, false, 0}, {{{9, 2}}, 1024, 100, 0, false, false, 0}},
         {overwritten(6), whole(2)}},
        {"a file that kept its first cluster, cut in its second run: its data before the cut",
         {},
         {{{{2, 4}}, 2048, 100, 0, false, false, 0}, {{{4, 2}, {7, 4}}, 3072, 100, 0, false, false, 0},
          {{{9, 2}}, 1024, 100, 0, false, false, 0}},
         {overwritten(4), whole(4), whole(2)}},
        {"a run back before the first one, on another's first cluster: the file is taken",
         {},
         {{{{12, 2}, {4, 2}}, 2048, 100, 0, false, false, 0}, {{{4, 2}}, 1024, 100, 0, false, false, 0}},
         {overwritten(4), whole(2)}},
        {"the same entry of several runs in both trees: one owner, nothing marked",
         {},
         {{{{4, 2}, {7, 2}}, 2560, 100, 0, false, false, 0}, {{{4, 2}, {7, 2}}, 2560, 100, 0, false, false, 1}},
         {whole(4), whole(4)}},
    };
    expect_verdicts(cases, {6});
}

// Entries that meet often: starting anywhere, inside or just past a run of
// an earlier entry or on its first cluster; of one run or several; runs
// that fall short of the size (a
// guessed rest) or hold it; pictures and files of no check; folders; times
// equal, or apart by write or creation time; now and then the same entry
// listed in the other tree.
ClaimsCase random_case(std::mt19937 &rng)
{
    ClaimsCase c;
    c.clusters = 16 + rng() % 100;
    const uint32_t last = c.clusters + 1;
    const unsigned liveEvery = 4 + rng() % 20;
    for (uint32_t k = 2; k <= last; k++)
        if (rng() % liveEvery == 0)
            c.live.insert(k);
    for (unsigned h = rng() % 3; h > 0; h--)
        c.heads.insert(2 + rng() % c.clusters);
    for (unsigned count = 1 + rng() % 10; count > 0; count--) {
        if (!c.entries.empty() && rng() % 12 == 0) {
            ClaimsEntry again = c.entries[rng() % c.entries.size()];
            again.tree = 1 - again.tree;
            c.entries.push_back(again);
            continue;
        }
        ClaimsEntry e{};
        const ClaimsEntry *near = c.entries.empty() ? nullptr : &c.entries[rng() % c.entries.size()];
        uint32_t first = 0;
        switch (near == nullptr ? 0 : rng() % 4) {
        case 0:
            first = 2 + rng() % c.clusters;
            break;
        case 3:
            first = near->first();
            break;
        default: {
            const rvtest::ClaimsRun &in = near->runs[rng() % near->runs.size()];
            first = std::min(last, in.first + 1 + static_cast<uint32_t>(rng() % (in.clusters + 1)));
            break;
        }
        }
        e.runs = {{first, std::min<uint32_t>(1 + rng() % 8, last - first + 1)}};
        // A chain, or the free clusters after a first one, in runs: onwards
        // past the clusters between, now and then back before them.
        if (rng() % 3 == 0)
            for (unsigned more = 1 + rng() % 3; more > 0; more--)
                rvtest::append_run(e, 1 + rng() % 4, 1 + rng() % 4, rng() % 6 == 0, last);
        e.folder = rng() % 10 == 0;
        e.jpeg = !e.folder && rng() % 2 == 0;
        const int64_t held = static_cast<int64_t>(e.clusters()) * 512;
        switch (e.folder ? 0 : rng() % 3) {
        case 0:
            e.size = e.folder ? 0 : held - static_cast<int64_t>(rng() % 512);
            break;
        case 1:
            e.size = held + 1 + static_cast<int64_t>(rng() % 4096);
            break;
        default:
            e.size = held + 512 * static_cast<int64_t>(1 + rng() % 8);
            break;
        }
        const int32_t written[] = {100, 100, 100, 200};
        e.written = written[rng() % 4];
        e.created = rng() % 5 == 0 ? 50 : 0;
        e.tree = rng() % 5 == 0 ? 1 : 0;
        c.entries.push_back(e);
    }
    return c;
}

// RV_CLAIMS_SEED=n runs the rounds of that seed alone.
TEST(FatClaimsModel, RandomEntriesAgreeWithThePerClusterModel)
{
    std::vector<unsigned> seeds = {20261218, 7, 4242};
    if (const char *given = std::getenv("RV_CLAIMS_SEED"))
        seeds = {static_cast<unsigned>(std::strtoul(given, nullptr, 10))};
    for (const unsigned seed : seeds) {
        std::mt19937 rng(seed);
        for (int round = 0; round < 1500; round++) {
            const ClaimsCase c = random_case(rng);
            const std::string finding = rvtest::run_claims_model(c);
            ASSERT_EQ(finding, "") << "seed " << seed << " (RV_CLAIMS_SEED=" << seed << "), round " << round;
        }
    }
}

} // namespace
