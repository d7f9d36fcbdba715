#ifndef TERVALO_UTIL_OPTIONAL_HPP
#define TERVALO_UTIL_OPTIONAL_HPP

// Optional<T>, the system's optional value (odometry records, recorder
// arguments): a presence flag followed by a value. An absent optional holds a value-initialised (zero) T that carries no
// meaning. A plain value type: copy freely, one writer at a time.

#include <optional>
#include <utility>

template <typename T> struct Optional {
    bool present = false;
    T value{};

    Optional() = default;
    Optional(const T &v) : present(true), value(v) {}
    Optional(std::nullopt_t) {}

    Optional &operator=(const T &v) {
        present = true;
        value = v;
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
