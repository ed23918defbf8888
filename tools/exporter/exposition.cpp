#include "exposition.h"
#include "families_json.h"

#include <libdeflate.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace corvane::serve {

// libdeflate's fastest level: a gzip member of a 36 KiB exposition in about
// 40 µs, a sixth less than zlib's level 1, and 7 % fewer bytes. One
// compressor is kept for the program's life and shared under a lock: made
// for each call, its tables' page faults cost about 0.1 ms (bench/README.md).
void gzip_member(std::string_view in, std::string &out) {
    static std::mutex lock;
    static const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(1), libdeflate_free_compressor);
    if (!compressor)
        throw std::bad_alloc();
    const std::lock_guard held(lock);
    out.resize(libdeflate_gzip_compress_bound(compressor.get(), in.size()));
    const std::size_t size =
        libdeflate_gzip_compress(compressor.get(), in.data(), in.size(), out.data(), out.size());
    if (size == 0)
        throw std::runtime_error("gzip failed");
    out.resize(size);
}

const std::string &compressible_text::gzipped() const {
    std::call_once(once_, [&] { gzip_member(text_, gzipped_); });
    return gzipped_;
}

std::string gzip_with_tail(const compressible_text &head, std::string_view tail) {
    if (tail.empty())
        return head.gzipped();
    std::string whole;
    whole.reserve(head.text().size() + tail.size());
    whole.append(head.text()).append(tail);
    std::string out;
    gzip_member(whole, out);
    return out;
}

namespace {

// The library's snapshot with the companion families added, or the snapshot
// alone when the families cannot be read or the text cannot be parsed.
std::string snapshot_with_families(const char *json, corvane_ext *families) {
    std::string out;
    if (families == nullptr || corvane_ext_sample(families) != 0 ||
        !tool::append_snapshot_with_families(json, families, false, out))
        return json;
    return out;
}

} // namespace

std::shared_ptr<const cycle> take_cycle(int (*sample_call)(), corvane_ext *families) {
    auto c = std::make_shared<cycle>();
    const auto started = std::chrono::steady_clock::now();
    const int rc = sample_call();
    c->collect_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (rc == 0 && tool::copy_sample(c->sample) == 0) {
        c->ok = true;
        c->json.text() = snapshot_with_families(corvane_get_snapshot_json(), families);
    } else {
        c->error = corvane_last_error();
    }
    return c;
}

} // namespace corvane::serve
