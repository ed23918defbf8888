// The handle's growing storage: tables of rows and a store of strings. Both
// allocate only when they must grow and keep their memory across samples,
// so a sample of a host that did not grow allocates nothing.
#ifndef CORVANE_EXT_STORAGE_H
#define CORVANE_EXT_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace corvane::ext {

// Rows of a C record type, cleared at each sample and grown by doubling.
template <typename Row>
class table {
    static_assert(std::is_trivially_copyable_v<Row>, "rows are C records");

public:
    table() = default;
    ~table() { free(rows_); }
    table(const table &) = delete;
    table &operator=(const table &) = delete;

    void clear() { count_ = 0; }
    // A zeroed row at the end; nullptr when memory ran out.
    Row *append() {
        if (count_ == capacity_ && !grow()) return nullptr;
        Row *row = rows_ + count_++;
        memset(static_cast<void *>(row), 0, sizeof *row);
        return row;
    }
    // Copies of n rows at the end; false when memory ran out.
    bool append_copies(const Row *from, size_t n) {
        while (capacity_ - count_ < n)
            if (!grow()) return false;
        if (n != 0) memcpy(static_cast<void *>(rows_ + count_), from, n * sizeof(Row));
        count_ += n;
        return true;
    }
    size_t size() const { return count_; }
    Row *begin() { return rows_; }
    Row *end() { return rows_ + count_; }
    const Row *begin() const { return rows_; }
    const Row *end() const { return rows_ + count_; }
    size_t capacity() const { return capacity_; }
    const Row &operator[](size_t i) const { return rows_[i]; }
    Row &operator[](size_t i) { return rows_[i]; }

private:
    bool grow() {
        const size_t wanted = capacity_ != 0 ? capacity_ * 2 : 16;
        if (wanted > SIZE_MAX / sizeof(Row)) return false;
        void *bigger = realloc(static_cast<void *>(rows_), wanted * sizeof(Row));
        if (bigger == nullptr) return false;
        rows_ = static_cast<Row *>(bigger);
        capacity_ = wanted;
        return true;
    }

    Row *rows_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// NUL-terminated strings of any length, kept where they were put until the
// next clear(): memory comes in chunks that never move, so rows may point
// into them while the store grows. A clear() after a sample that needed
// several chunks folds them into one of their total size.
class string_store {
public:
    string_store() = default;
    ~string_store() { release(); }
    string_store(const string_store &) = delete;
    string_store &operator=(const string_store &) = delete;

    // A copy of text[0, len) and a NUL; nullptr when memory ran out.
    const char *add(const char *text, size_t len);
    const char *add(const char *text) { return add(text, strlen(text)); }
    void clear();

    // Bytes held in chunks, and how many chunks hold them.
    size_t capacity() const;
    size_t chunk_count() const;

private:
    struct chunk {
        chunk *next;
        size_t capacity;
        size_t used;
        char *bytes() { return reinterpret_cast<char *>(this + 1); }
    };
    static chunk *make_chunk(size_t capacity);
    void release();

    chunk *first_ = nullptr;
    chunk *last_ = nullptr;
};

}  // namespace corvane::ext

#endif
