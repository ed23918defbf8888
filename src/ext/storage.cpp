/*
 * Copies strings into a linked list of chunks and hands out pointers into them. first_ owns the
 * list and last_ is the chunk being filled, with the chunks behind it empty. clear() ends the life
 * of the pointers handed out and rewinds last_ to the front.
 */
#include "ext/storage.h"

#include <cstdint>

namespace corvane::ext {

namespace {
constexpr size_t k_first_chunk = 4096;
}

string_store::chunk *string_store::make_chunk(size_t capacity) {
    if (capacity > SIZE_MAX - sizeof(chunk)) return nullptr;
    void *memory = malloc(sizeof(chunk) + capacity);
    if (memory == nullptr) return nullptr;
    auto *c = static_cast<chunk *>(memory);
    c->next = nullptr;
    c->capacity = capacity;
    c->used = 0;
    return c;
}

const char *string_store::add(const char *text, size_t len) {
    // len + 1 would wrap to 0 here, and a need of 0 fits any chunk.
    if (len == SIZE_MAX) return nullptr;
    const size_t need = len + 1;
    // Chunks a fold could not merge are reused in turn before a new one.
    while (last_ != nullptr && last_->capacity - last_->used < need && last_->next != nullptr)
        last_ = last_->next;
    // last_ is null or the end of the list by now, so linking a new chunk after it loses none.
    // After a first chunk of 4096 comes one of 8192, or of need if that is larger.
    if (last_ == nullptr || last_->capacity - last_->used < need) {
        size_t room = last_ != nullptr ? last_->capacity : k_first_chunk;
        if (last_ != nullptr && room <= SIZE_MAX / 2) room *= 2;
        if (room < need) room = need;
        chunk *next = make_chunk(room);
        if (next == nullptr) return nullptr;
        (last_ != nullptr ? last_->next : first_) = next;
        last_ = next;
    }
    char *out = last_->bytes() + last_->used;
    memcpy(out, text, len);
    out[len] = '\0';
    last_->used += need;
    return out;
}

void string_store::clear() {
    if (first_ != nullptr && first_->next != nullptr) {
        // The new chunk is made before the old ones are freed, so a failure keeps them for reuse.
        // Chunks of 4096 and 8192 become one of 12288.
        if (chunk *whole = make_chunk(capacity())) {
            release();
            first_ = whole;
        }
    }
    for (chunk *c = first_; c != nullptr; c = c->next) c->used = 0;
    last_ = first_;
}

size_t string_store::capacity() const {
    size_t total = 0;
    for (const chunk *c = first_; c != nullptr; c = c->next) total += c->capacity;
    return total;
}

size_t string_store::chunk_count() const {
    size_t n = 0;
    for (const chunk *c = first_; c != nullptr; c = c->next) n++;
    return n;
}

void string_store::release() {
    for (chunk *c = first_; c != nullptr;) {
        chunk *next = c->next;
        free(c);
        c = next;
    }
    first_ = last_ = nullptr;
}

}  // namespace corvane::ext
