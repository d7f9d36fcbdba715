#ifndef TERVALO_UTIL_ALLOCATOR_HPP
#define TERVALO_UTIL_ALLOCATOR_HPP

// Allocator: a named, bounded pool of shared objects of one type. The pool
// keeps one reference to every element it made; an element is in use while
// anybody else holds a std::shared_ptr to it and is free again as soon as
// only the pool holds it. Elements are never reset when handed out again:
// each user rewrites the fields it uses.
// No lock: the owner serialises acquire/tryAcquire on one pool; holders may
// release elements from any thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace util {

template <typename T> class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    static constexpr std::size_t GROWTH_STEP = 5;
    static constexpr std::size_t MAXIMUM = 100;

    // Elements are value-initialised T made with new.
    explicit Allocator(const std::string &name)
        : Allocator([] { return std::make_unique<T>(); }, name, 0) {}

    Allocator(const Factory &factory, const std::string &name, std::size_t initialCount = 0)
        : factory_(factory), name_(name) {
        TERVALO_CHECK(factory_);
        entries_.reserve(initialCount);
        while (entries_.size() < initialCount) add();
    }

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // A free element, growing the pool when none is free; throws when the pool is full.
    std::shared_ptr<T> acquire() {
        std::shared_ptr<T> element = findOrGrow();
        if (!element) failFull();
        return element;
    }

    // As acquire, but an empty pointer instead of an error when the pool is full.
    std::shared_ptr<T> tryAcquire() {
        if (entries_.empty()) {
            if (!grow()) return nullptr;
            return acquire();
        }
        if (std::shared_ptr<T> element = scan()) return element;
        if (!grow()) return nullptr;
        return acquire();
    }

    // Number of elements the pool owns (in use or free).
    std::size_t size() const { return entries_.size(); }
    const std::string &name() const { return name_; }

private:
    void add() { entries_.push_back(std::shared_ptr<T>(factory_())); }

    // At most one pass over the entries, starting after the cursor; the
    // cursor stays on the element handed out.
    std::shared_ptr<T> scan() {
        const std::size_t count = entries_.size();
        for (std::size_t i = 0; i < count; ++i) {
            cursor_ = (cursor_ + 1) % count;
            // Only the pool holds it. An empty entry (factory gave null) is never free.
            if (entries_[cursor_].use_count() == 1) {
                // use_count() is a relaxed read: without this fence the last
                // holder's writes, made on another thread before it let go,
                // need not be visible to the next user of the element.
                // ThreadSanitizer cannot model fences (GCC warns); it sees
                // libstdc++'s acquiring count increment of the copy instead.
#ifndef __SANITIZE_THREAD__
                std::atomic_thread_fence(std::memory_order_acquire);
#endif
                return entries_[cursor_];
            }
        }
        return nullptr;
    }

    std::shared_ptr<T> findOrGrow() {
        for (;;) {
            if (entries_.empty() && !grow()) return nullptr;
            if (std::shared_ptr<T> element = scan()) return element;
            if (!grow()) return nullptr;
        }
    }

    bool grow() {
        if (entries_.size() >= MAXIMUM) return false;
        const std::size_t target = std::min(entries_.size() + GROWTH_STEP, MAXIMUM);
        while (entries_.size() < target) add();
        return true;
    }

    [[noreturn]] void failFull() const {
        util::throwError("Allocator `%s` reached max capacity: %zu.", name_.c_str(), MAXIMUM);
    }

    Factory factory_;
    std::vector<std::shared_ptr<T>> entries_;
    std::size_t cursor_ = 0;
    std::string name_;
};

} // namespace util

#endif
