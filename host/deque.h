// A double-ended queue with an optional maximum length: adding at one end of
// a full deque drops the item at the other end.
#pragma once

#include <cstddef>
#include <deque>
#include <stdexcept>
#include <vector>

namespace host {

template <typename T>
class BoundedDeque {
public:
    // maxlen 0 means unbounded.
    explicit BoundedDeque(std::size_t maxlen = 0) : maxlen_(maxlen) {}

    void appendleft(T x) {
        if (maxlen_ && items_.size() == maxlen_) items_.pop_back();
        items_.push_front(std::move(x));
    }
    void clear() { items_.clear(); }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool full() const { return maxlen_ && items_.size() == maxlen_; }

    const T& operator[](std::size_t i) const { return items_.at(i); }
    T& operator[](std::size_t i) { return items_.at(i); }
    const T& front() const { return items_.front(); }
    const T& back() const { return items_.back(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

    // A copy of the contents, front to back.
    std::vector<T> to_vector() const { return std::vector<T>(items_.begin(), items_.end()); }

private:
    std::size_t maxlen_;
    std::deque<T> items_;
};

}  // namespace host
