#include "exposition.h"
#include "families_json.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>

namespace corvane::serve {
namespace {

// Raw deflate of `in` appended to `out`; `flush` is Z_SYNC_FLUSH (the stream
// stays open and ends on a byte boundary) or Z_FINISH (the final block).
void deflate_raw(std::string_view in, int flush, int level, int window_bits, int mem_level,
                 std::string &out) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -window_bits, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data() + start);
    zs.avail_out = static_cast<uInt>(out.size() - start);
    const int rc = deflate(&zs, flush);
    const std::size_t produced = out.size() - start - zs.avail_out;
    deflateEnd(&zs);
    if ((flush == Z_FINISH && rc != Z_STREAM_END) || (flush != Z_FINISH && rc != Z_OK) ||
        zs.avail_in != 0)
        throw std::runtime_error("deflate failed");
    out.resize(start + produced);
}

// The smallest window that still spans the whole text (deflate keeps 262
// bytes of lookahead), with hash and buffers to match: the same output as
// the full 32 KiB window on texts this size, in under half the memory.
struct deflate_sizes {
    int window_bits;
    int mem_level;
};
deflate_sizes sizes_for(std::size_t text_bytes) {
    int bits = 9;
    while (bits < 15 && (std::size_t{1} << bits) < text_bytes + 262)
        ++bits;
    return {bits, std::clamp(bits - 8, 1, 8)};
}

void put_le32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

} // namespace

const std::string &compressible_text::deflated() const {
    std::call_once(once_, [this] {
        const deflate_sizes sizes = sizes_for(text_.size());
        // The fastest level: a third of the default's time on an exposition,
        // for about a tenth more bytes (bench/README.md).
        deflate_raw(text_, Z_SYNC_FLUSH, Z_BEST_SPEED, sizes.window_bits, sizes.mem_level, deflated_);
        crc_ = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(text_.data()), static_cast<uInt>(text_.size())));
    });
    return deflated_;
}

std::uint32_t compressible_text::crc() const {
    deflated();
    return crc_;
}

std::string gzip_with_tail(const compressible_text &head, std::string_view tail) {
    static constexpr char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3}; // deflate, Unix
    const std::string &body = head.deflated();
    std::string out;
    out.reserve(sizeof header + body.size() + tail.size() + 64);
    out.append(header, sizeof header);
    out += body;
    // The tail is a few hundred bytes: a small window and state suffice, and
    // its blocks may follow the head's because the head ended byte-aligned.
    deflate_raw(tail, Z_FINISH, 1, 9, 1, out);
    const auto tail_crc =
        crc32(0, reinterpret_cast<const Bytef *>(tail.data()), static_cast<uInt>(tail.size()));
    put_le32(out, static_cast<std::uint32_t>(crc32_combine(head.crc(), tail_crc,
                                                           static_cast<z_off_t>(tail.size()))));
    put_le32(out, static_cast<std::uint32_t>(head.text().size() + tail.size())); // size mod 2^32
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
