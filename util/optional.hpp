#ifndef TERVALO_UTIL_OPTIONAL_HPP
#define TERVALO_UTIL_OPTIONAL_HPP

// Optional<T>, the system's optional value (odometry records, recorder
// arguments): a presence flag followed by a value. An absent optional holds a value-initialised (zero) T that carries no
// meaning. A plain value type: copy freely, one writer at a time.

#include <optional>
#include <type_traits>
#include <utility>

template <typename T> struct Optional {
    bool present = false;
    T value{};

    Optional() = default;
    Optional(const T &v) : present(true), value(v) {}
    Optional(std::nullopt_t) {}

    // A template, so that `x = {}` cannot bind here: the empty braces then
    // make an absent Optional, as with std::optional. A non-template
    // operator=(const T &) would win for scalars and store a present zero.
    template <typename U, typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, Optional> &&
                                                      std::is_convertible_v<U &&, T>>>
    Optional &operator=(U &&v) {
        present = true;
        value = std::forward<U>(v);
        return *this;
    }

    bool has_value() const { return present; }
    explicit operator bool() const { return present; }

    T &operator*() { return value; }
    const T &operator*() const { return value; }
    T *operator->() { return &value; }
    const T *operator->() const { return &value; }

    // Absent again, with the value zeroed.
    void reset() {
        present = false;
        value = T{};
    }
};

#endif
