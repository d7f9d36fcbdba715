/*
 * Exercises a pool that hands out shared_ptr elements and takes an element back once the last
 * reference outside the pool is dropped. Elements are told apart by the id a numbering factory
 * gives them or by address, so the tests can follow growth in steps of five, the circular search
 * for a free entry, and reuse. Handed-out pointers are kept in containers where an entry must stay
 * taken, because dropping one frees it and changes what the next call returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/allocator.hpp"
#include "tests/support/exception_text.hpp"

namespace {

struct Item {
    int id = -1;
    int payload = 0;
};

// A factory numbering its elements in creation order, so tests can see which entry came out.
util::Allocator<Item>::Factory numberedFactory() {
    // The counter is held through a shared_ptr so that copies of the returned callable go on with
    // the same numbering.
    auto next = std::make_shared<int>(0);
    return [next] {
        auto item = std::make_unique<Item>();
        item->id = (*next)++;
        return item;
    };
}

TEST(Allocator, GrowsInStepsUpToTheMaximum) {
    util::Allocator<Item> pool(numberedFactory(), "X");
    EXPECT_EQ(pool.size(), 0u);
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = pool.size();
        held.push_back(pool.acquire());
        ASSERT_TRUE(held.back());
        EXPECT_LE(pool.size(), before + 5);
        // Nothing is released here, so growth comes when the pool is exhausted: i = 4 still sees 5
        // elements, i = 5 sees 10, i = 99 sees 100.
        EXPECT_EQ(pool.size(), static_cast<std::size_t>((i / 5 + 1) * 5));
    }
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { pool.acquire(); }),
              "Tervalo error: Allocator `X` reached max capacity: 100.");
    EXPECT_EQ(pool.tryAcquire(), nullptr);
    EXPECT_EQ(pool.size(), 100u);

    // A released element is handed out again without growth.
    Item *released = held[37].get();
    // Drops the one reference outside the pool; the pool still owns the element, so its address
    // can be compared later.
    held[37].reset();
    std::shared_ptr<Item> again = pool.acquire();
    EXPECT_EQ(again.get(), released);
    EXPECT_EQ(pool.size(), 100u);

    again.reset();
    EXPECT_EQ(pool.tryAcquire().get(), released);
}

TEST(Allocator, ScansCircularlyAfterTheLastHandedOut) {
    util::Allocator<Item> pool(numberedFactory(), "scan", 5);
    std::map<int, std::shared_ptr<Item>> held; // by id
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        std::shared_ptr<Item> item = pool.acquire();
        order.push_back(item->id);
        held[item->id] = item;
    }
    // The scan starts after the cursor: entry 1 first, wrapping to 0 last.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0}));

    // Cursor on 0, entries 1 and 3 free: 1 comes first.
    held[1].reset();
    held[3].reset();
    held[1] = pool.acquire();
    EXPECT_EQ(held[1]->id, 1);
    held[3] = pool.acquire();
    EXPECT_EQ(held[3]->id, 3);

    // Cursor on 4 and only entry 3 free: the scan tests 0, 1, 2 and finds 3.
    held[4].reset();
    // With the cursor on 3, entry 4 is the single free one; taking it moves the cursor to 4.
    held[4] = pool.acquire();
    EXPECT_EQ(held[4]->id, 4);
    held[3].reset();
    EXPECT_EQ(pool.acquire()->id, 3);
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Allocator, ReusedElementKeepsWhatItsLastUserWrote) {
    util::Allocator<Item> pool("values");
    Item *first = nullptr;
    {
        std::shared_ptr<Item> item = pool.acquire();
        EXPECT_EQ(item->payload, 0); // value-initialised
        item->payload = 42;
        first = item.get();
    }
    // Hold every other element so the written one must come back.
    std::vector<std::shared_ptr<Item>> others;
    std::shared_ptr<Item> found;
    // The pool holds five elements and misses are kept, so the fifth call at the latest must
    // return the written one.
    for (int i = 0; i < 5 && !found; ++i) {
        std::shared_ptr<Item> item = pool.acquire();
        if (item.get() == first) {
            found = item;
        } else {
            others.push_back(item);
        }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->payload, 42);
    EXPECT_EQ(pool.size(), 5u);
}

TEST(Allocator, ElementsOutliveThePoolAndFactoryErrorsPropagate) {
    std::shared_ptr<Item> survivor;
    {
        util::Allocator<Item> pool(numberedFactory(), "short-lived");
        survivor = pool.acquire();
        survivor->payload = 7;
    }
    EXPECT_EQ(survivor->payload, 7);
    // A count of 1 shows that the pool gave up its own reference when it was destroyed.
    EXPECT_EQ(survivor.use_count(), 1);

    int calls = 0;
    util::Allocator<Item> failing(
        [&calls]() -> std::unique_ptr<Item> {
            // Calls 1 to 5 fill the first step; the sixth acquire makes elements 6 and 7 and fails
            // on call 8.
            if (++calls > 7) throw std::runtime_error("factory failed");
            return std::make_unique<Item>();
        },
        "failing");
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < 5; ++i) held.push_back(failing.acquire());
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { failing.acquire(); }), "factory failed");
    EXPECT_EQ(failing.size(), 7u); // what was made before the failure stays

    EXPECT_THROW(util::Allocator<Item>(util::Allocator<Item>::Factory(), "empty"),
                 std::runtime_error);
}

} // namespace
