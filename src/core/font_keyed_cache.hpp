// Results worked out from a font file (cut fonts, their compressed programs)
// kept across exports: a figure saved again draws the same glyphs with the same
// fonts, and cutting a font takes longer than writing the rest of a small
// document. An entry names its font file by address and holds it weakly, so a
// file freed (and another loaded at its address) no longer matches. Bounded in
// entries and in bytes; the oldest go first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/parallel.hpp"
#include "core/shared.hpp"

namespace quillmar::core {

template <class Key, class Value>
class FontKeyedCache {
public:
    // Make one with `new` and never destroy it: exports use it until exit, and
    // its lock is held across fork (exports take it without the interpreter lock).
    FontKeyedCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {
        hold_across_fork(mutex_);
    }
    FontKeyedCache(const FontKeyedCache&) = delete;
    FontKeyedCache& operator=(const FontKeyedCache&) = delete;

    // The value kept for face `index` of `file` and `key`, or null.
    std::shared_ptr<const Value> find(const SharedBytes& file, uint32_t index, const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->data != file.get() || it->index != index || !(it->key == key)) continue;
            const auto owner = it->owner.lock();
            if (!owner || owner.get() != file.get()) continue;
            auto hit = it->value;
            if (it != entries_.begin()) {
                Entry e = std::move(*it);
                entries_.erase(it);
                entries_.push_front(std::move(e));
            }
            return hit;
        }
        return nullptr;
    }

    // Keeps `value` (of `size` bytes) unless it alone would take over a quarter of the budget.
    void keep(const SharedBytes& file, uint32_t index, Key key, std::shared_ptr<const Value> value, std::size_t size) {
        if (!file || size > max_bytes_ / 4) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->owner.expired()) {
                bytes_ -= it->size;
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        entries_.push_front({file, file.get(), index, std::move(key), std::move(value), size});
        bytes_ += size;
        while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
            bytes_ -= entries_.back().size;
            entries_.pop_back();
        }
    }

private:
    struct Entry {
        std::weak_ptr<const std::vector<uint8_t>> owner;
        const void* data = nullptr;
        uint32_t index = 0;
        Key key;
        std::shared_ptr<const Value> value;
        std::size_t size = 0;
    };

    std::mutex mutex_;
    std::deque<Entry> entries_;  // newest first
    std::size_t bytes_ = 0;
    const std::size_t max_entries_, max_bytes_;
};

}  // namespace quillmar::core
