/*
 * Opens font files into shared parsed faces and answers character-to-glyph lookups straight from
 * the cmap table. try_open_face first checks a process-wide cache keyed by buffer address and face
 * index. On a miss, parse validates the tables, builds an immutable HarfBuzz font and builds a
 * Coverage over the Unicode cmap subtables. open_face turns failure into an exception. face_parses
 * runs the same table check without caching.
 */
#include "text/face.hpp"

#include <climits>
#include <map>
#include <mutex>
#include <utility>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "text/sfnt.hpp"

namespace quillmar::text {
namespace {

using sfnt::u16;
using sfnt::u32;

// Parsed faces kept between calls; each entry holds a share of its buffer so the
// address key cannot be reused while the entry exists.
constexpr std::size_t FACE_CACHE_LIMIT = 64;

// The mutex guards map for all callers. The key pairs the buffer address with the face index, so
// each face of a collection file is a separate entry.
struct FaceCache {
    std::mutex mutex;
    std::map<std::pair<const void*, uint32_t>, FaceRef> map;
};

FaceCache& face_cache() {
    static FaceCache* const C = [] {
        auto* c = new FaceCache;  // never destroyed: used until exit
        core::hold_across_fork(c->mutex);  // renders take it without the interpreter lock
        return c;
    }();
    return *C;
}

// The tables shaping, metrics and outlines rely on.
bool usable(hb_face_t* face) {
    using sfnt::tag;
    // A face needs glyphs, a head table of at least 54 bytes, cmap, hhea and hmtx, and outlines as
    // TrueType glyf with loca, or as CFF or CFF2.
    return hb_face_get_glyph_count(face) > 0 && has_table(face, tag("head"), 54) && has_table(face, tag("cmap")) &&
           has_table(face, tag("hhea")) && has_table(face, tag("hmtx")) &&
           ((has_table(face, tag("glyf")) && has_table(face, tag("loca"))) || has_table(face, tag("CFF ")) ||
            has_table(face, tag("CFF2")));
}

// The blob is read-only and refers to the caller's bytes without copying. The face takes its own
// reference, so destroying the blob here only drops this function's one.
hb_face_t* make_face(std::span<const uint8_t> bytes, uint32_t index) {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, index);
    hb_blob_destroy(blob);
    return face;
}

// hb_blob_create takes an unsigned length, so a buffer over UINT_MAX bytes cannot be wrapped.
bool size_ok(std::span<const uint8_t> bytes) {
    return !bytes.empty() && bytes.size() <= UINT_MAX;
}

FaceRef parse(const core::FontData& font) {
    std::span<const uint8_t> bytes(font.data->data(), font.data->size());
    if (!size_ok(bytes)) return nullptr;
    hb_face_t* face = make_face(bytes, font.index);
    if (!usable(face)) {
        hb_face_destroy(face);
        return nullptr;
    }
    auto pf = std::make_shared<ParsedFace>();
    // The blob, face and font all point into this buffer, so the parsed face holds a share of it
    // to keep it alive.
    pf->bytes = font.data;
    pf->upem = hb_face_get_upem(face);
    hb_blob_t* blob = hb_face_reference_blob(face);
    pf->file_faces = hb_face_count(blob);
    hb_blob_destroy(blob);
    // The cmap blob stays referenced because Coverage keeps spans into its data; the destructor
    // releases it.
    pf->cmap_blob = hb_face_reference_table(face, sfnt::tag("cmap"));
    unsigned len = 0;
    const char* cmap = hb_blob_get_data(pf->cmap_blob, &len);
    pf->coverage = Coverage({reinterpret_cast<const uint8_t*>(cmap), len});
    // The font holds its own reference to the face, so the face handle is dropped. Making the font
    // immutable lets the cached face be shared between threads.
    pf->font = hb_font_create(face);
    hb_face_destroy(face);
    hb_font_make_immutable(pf->font);
    return pf;
}

// ---- cmap subtable lookups; every read is checked against the subtable span.

uint32_t lookup0(std::span<const uint8_t> d, char32_t c) {
    // Format 0 has a 6-byte header followed by one glyph byte per code below 256; c = 65 reads
    // d[71].
    return (c < 256 && 6 + c < d.size()) ? d[6 + c] : 0;
}

uint32_t lookup4(std::span<const uint8_t> d, char32_t c) {
    if (c > 0xFFFF || d.size() < 14) return 0;
    // segCountX2 is at offset 6, with its low bit cleared. End codes start at 14; start codes,
    // deltas and range offsets follow past a 2-byte pad. The binary search finds the first segment
    // whose end is at least c.
    std::size_t segx2 = u16(&d[6]) & ~1u, seg = segx2 / 2;
    std::size_t ends = 14, starts = 16 + segx2, deltas = 16 + 2 * segx2, ranges = 16 + 3 * segx2;
    if (seg == 0 || ranges + segx2 > d.size()) return 0;
    std::size_t lo = 0, hi = seg;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (u16(&d[ends + 2 * mid]) < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == seg) return 0;
    uint16_t start = u16(&d[starts + 2 * lo]);
    if (start > c) return 0;
    uint16_t delta = u16(&d[deltas + 2 * lo]);
    uint16_t ro = u16(&d[ranges + 2 * lo]);
    // With no range offset the glyph is c plus delta modulo 65536. For c = 0x41 and delta =
    // 0xFFE3, that gives 0x24.
    if (ro == 0) return (c + delta) & 0xFFFF;
    // An offset of 0xFFFF is read as no mapping.
    if (ro == 0xFFFF) return 0;
    // The range offset counts bytes from its own entry, so the glyph sits at that entry plus ro
    // plus two bytes per code past start. A stored 0 stays 0; any other glyph takes delta.
    std::size_t pos = ranges + 2 * lo + ro + 2 * std::size_t(c - start);
    if (pos + 2 > d.size()) return 0;
    uint16_t g = u16(&d[pos]);
    return g == 0 ? 0 : (g + delta) & 0xFFFF;
}

uint32_t lookup6(std::span<const uint8_t> d, char32_t c) {
    if (d.size() < 10) return 0;
    // Format 6 has firstCode at 6, entryCount at 8 and 16-bit glyphs from 10. The c < first test
    // comes first, so the unsigned difference cannot wrap.
    uint32_t first = u16(&d[6]), count = u16(&d[8]);
    if (c < first || c - first >= count) return 0;
    std::size_t pos = 10 + 2 * std::size_t(c - first);
    return pos + 2 <= d.size() ? u16(&d[pos]) : 0;
}

uint32_t lookup10(std::span<const uint8_t> d, char32_t c) {
    if (d.size() < 20) return 0;
    // Format 10 is the 32-bit form of format 6: start at 12, count at 16 and glyphs from 20.
    uint32_t first = u32(&d[12]), count = u32(&d[16]);
    if (c < first || c - first >= count) return 0;
    std::size_t pos = 20 + 2 * std::size_t(c - first);
    return pos + 2 <= d.size() ? u16(&d[pos]) : 0;
}

uint32_t lookup12(std::span<const uint8_t> d, char32_t c, bool constant) {
    if (d.size() < 16) return 0;
    // The group count is capped by how many 12-byte groups fit after the 16-byte header, so reads
    // stay inside the span. Each group holds start, end and first glyph, and the search runs on
    // end. In format 12, a group starting at U+4E00 on glyph 100 maps U+4E05 to 105; format 13
    // gives 100 for the whole group.
    std::size_t n = std::min<std::size_t>(u32(&d[12]), (d.size() - 16) / 12);
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (u32(&d[16 + 12 * mid + 4]) < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n) return 0;
    const uint8_t* g = &d[16 + 12 * lo];
    uint32_t start = u32(g), glyph = u32(g + 8);
    if (start > c) return 0;
    return constant ? glyph : glyph + (c - start);
}

}  // namespace

// Reads the 8-byte encoding records after the 4-byte header. It keeps, in record order, subtables
// that are Unicode (platform 0, Windows 3/1, or Windows 3/10 only in formats 12 or 13) and in a
// readable format. Each span runs to the end of cmap, and every lookup bounds its own reads.
Coverage::Coverage(std::span<const uint8_t> cmap) {
    if (cmap.size() < 4) return;
    std::size_t n = u16(&cmap[2]);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t r = 4 + 8 * i;
        if (r + 8 > cmap.size()) break;
        uint16_t platform = u16(&cmap[r]), encoding = u16(&cmap[r + 2]);
        std::size_t off = u32(&cmap[r + 4]);
        if (off + 2 > cmap.size()) continue;
        uint16_t format = u16(&cmap[off]);
        bool unicode = platform == 0 || (platform == 3 && encoding == 1) ||
                       (platform == 3 && encoding == 10 && (format == 12 || format == 13));
        bool known = format == 0 || format == 4 || format == 6 || format == 10 || format == 12 || format == 13;
        if (unicode && known) subs_.push_back({format, cmap.subspan(off)});
    }
}

uint32_t Coverage::glyph(char32_t c) const {
    for (const Sub& s : subs_) {
        uint32_t g = 0;
        switch (s.format) {
            case 0:
                g = lookup0(s.data, c);
                break;
            case 4:
                g = lookup4(s.data, c);
                break;
            case 6:
                g = lookup6(s.data, c);
                break;
            case 10:
                g = lookup10(s.data, c);
                break;
            case 12:
                g = lookup12(s.data, c, false);
                break;
            case 13:
                g = lookup12(s.data, c, true);
                break;
            default:
                break;
        }
        if (g != 0) return g;  // glyph 0 is .notdef: the subtable does not draw c
    }
    return 0;
}

// Each handle is released only when it was set.
ParsedFace::~ParsedFace() {
    if (font) hb_font_destroy(font);
    if (cmap_blob) hb_blob_destroy(cmap_blob);
}

// The lock is held through parse, so two threads opening one font parse it once. Failed parses are
// not cached and are parsed again on the next call. At 64 entries the whole map is emptied; faces
// already handed out stay alive through their shared references.
FaceRef try_open_face(const core::FontData& font) {
    if (!font.data) return nullptr;
    FaceCache& c = face_cache();
    std::lock_guard lock(c.mutex);
    auto key = std::make_pair(static_cast<const void*>(font.data.get()), font.index);
    if (auto it = c.map.find(key); it != c.map.end()) return it->second;
    FaceRef face = parse(font);
    if (!face) return nullptr;
    if (c.map.size() >= FACE_CACHE_LIMIT) c.map.clear();
    c.map.emplace(key, face);
    return face;
}

FaceRef open_face(const core::FontData& font) {
    FaceRef face = try_open_face(font);
    if (!face) throw core::InternalError("invalid font data");
    return face;
}

bool face_parses(std::span<const uint8_t> bytes, uint32_t index) {
    if (!size_ok(bytes)) return false;
    hb_face_t* face = make_face(bytes, index);
    bool ok = usable(face);
    hb_face_destroy(face);
    return ok;
}

// A missing table yields an empty blob of length 0, which fails any positive min_len.
bool has_table(hb_face_t* face, uint32_t t, unsigned min_len) {
    hb_blob_t* b = hb_face_reference_table(face, t);
    bool ok = hb_blob_get_length(b) >= min_len;
    hb_blob_destroy(b);
    return ok;
}

}  // namespace quillmar::text
