// Items cut from the shared blocks: both arenas, large items, and items that
// outlive each other in any order or are dropped on another thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "librv_src/librv/core/RVItemBlocks.h"

namespace {

struct Item {
    explicit Item(uint64_t v) : value(v), text(std::to_string(v) + " and a text too long to stay in the string") {}
    uint64_t value;
    std::string text;
};

struct Large {
    unsigned char bytes[20000];
    uint64_t value;
};

struct Throws {
    explicit Throws(bool now)
    {
        if (now)
            throw 1;
    }
};

bool holds(const boost::shared_ptr<Item> &item, uint64_t v)
{
    return item->value == v && item->text == std::to_string(v) + " and a text too long to stay in the string";
}

TEST(ItemBlocks, ItemsOfBothArenasOutliveEachOther)
{
    std::vector<boost::shared_ptr<Item>> lasting, passing;
    std::vector<boost::shared_ptr<Large>> large;
    for (uint64_t i = 0; i < 20000; i++) {
        lasting.push_back(RVItems::make_item<Item>(i));
        passing.push_back(RVItems::make_item<Item, RVItems::kPassing>(i + 1000000));
        if (i % 1000 == 0) {
            large.push_back(RVItems::make_item<Large, RVItems::kPassing>());
            large.back()->value = i;
        }
    }
    // Every other passing item goes first, then the lasting ones from the back.
    for (size_t i = 0; i < passing.size(); i += 2)
        passing[i].reset();
    for (size_t i = 0; i < lasting.size(); i++)
        ASSERT_TRUE(holds(lasting[i], i)) << i;
    for (size_t i = 1; i < passing.size(); i += 2)
        ASSERT_TRUE(holds(passing[i], i + 1000000)) << i;
    while (lasting.size() > 10000)
        lasting.pop_back();
    for (size_t i = 0; i < large.size(); i++)
        EXPECT_EQ(large[i]->value, i * 1000);
    // What is left is dropped on another thread, while this one cuts more.
    std::thread other([&] {
        lasting.clear();
        passing.clear();
        large.clear();
    });
    std::vector<boost::shared_ptr<Item>> more;
    for (uint64_t i = 0; i < 5000; i++)
        more.push_back(RVItems::make_item<Item, RVItems::kPassing>(i));
    other.join();
    for (size_t i = 0; i < more.size(); i++)
        ASSERT_TRUE(holds(more[i], i));
}

// As a carving pass does: items made without a count, most dropped that way,
// the rest adopted later and kept after the thread that cut them has ended.
TEST(ItemBlocks, ItemsAdoptedLaterOutliveTheThreadThatCutThem)
{
    std::vector<boost::shared_ptr<Item>> kept;
    std::thread scan([&] {
        std::vector<Item *> open;
        for (uint64_t i = 0; i < 30000; i++) {
            open.push_back(RVItems::new_item<Item>(i));
            if (i % 3 == 1) {
                RVItems::ItemDeleter<Item>()(open.back());
                open.back() = nullptr;
            }
        }
        for (Item *item : open)
            if (item != nullptr)
                kept.push_back(RVItems::adopt_item(item));
    });
    scan.join();
    ASSERT_EQ(kept.size(), 20000u);
    for (size_t i = 0; i < kept.size(); i++)
        ASSERT_TRUE(holds(kept[i], i / 2 * 3 + i % 2 * 2)) << i;
    // Dropped from the back, then the first half in order.
    while (kept.size() > 10000)
        kept.pop_back();
    kept.clear();
    EXPECT_THROW(RVItems::new_item<Throws>(true), int);
    boost::shared_ptr<Throws> adopted = RVItems::adopt_item<Throws, RVItems::kPassing>(RVItems::new_item<Throws>(false));
    EXPECT_EQ(adopted.use_count(), 1);
}

TEST(ItemBlocks, AConstructorThatThrowsGivesItsMemoryBack)
{
    EXPECT_THROW(RVItems::make_item<Throws>(true), int);
    EXPECT_THROW((RVItems::make_item<Throws, RVItems::kPassing>(true)), int);
    EXPECT_TRUE(RVItems::make_item<Throws>(false));
}

} // namespace
