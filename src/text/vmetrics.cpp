/*
 * Reads vertical metrics from a face's OS/2, hhea and post tables in font units and scales them to
 * points on request. font_vmetrics keeps the raw values in a process-wide map keyed by the
 * buffer's address, guarded by one mutex, and parses on a miss. Each entry holds a share of the
 * buffer, so no other buffer can reuse that address while the entry exists.
 */
#include "text/vmetrics.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/errors.hpp"
#include "text/face.hpp"
#include "text/sfnt.hpp"

namespace quillmar::text {
namespace {

using sfnt::i16;
using sfnt::u16;

constexpr std::size_t VMETRICS_CACHE_LIMIT = 64;

// raw_vmetrics_cache::CACHE: buffer identity -> (a share of the buffer, raw values).
struct VCache {
    std::mutex mutex;
    std::unordered_map<const void*, std::pair<core::SharedBytes, RawVMetrics>> map;
};

VCache& vcache() {
    static VCache* const C = new VCache;  // never destroyed: used until exit
    return *C;
}

// A table's bytes, empty when absent.
class TableBytes {
public:
    // A missing table gives an empty blob; size() treats a null data pointer as empty, so no read
    // follows.
    TableBytes(hb_face_t* face, const char (&t)[5]) : blob_(hb_face_reference_table(face, sfnt::tag(t))) {
        unsigned n = 0;
        data_ = reinterpret_cast<const uint8_t*>(hb_blob_get_data(blob_, &n));
        size_ = n;
    }
    ~TableBytes() { hb_blob_destroy(blob_); }
    TableBytes(const TableBytes&) = delete;
    TableBytes& operator=(const TableBytes&) = delete;
    std::size_t size() const { return data_ ? size_ : 0; }
    const uint8_t* at(std::size_t off) const { return data_ + off; }

private:
    hb_blob_t* blob_;
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Smallest OS/2 table of each version.
std::size_t os2_min_size(uint16_t version) {
    if (version == 0) return 78;
    if (version == 1) return 86;
    if (version <= 4) return 96;
    return 100;
}

}  // namespace

RawVMetrics read_raw_vmetrics(const core::FontData& font) {
    FaceRef pf = open_face(font);
    hb_face_t* face = hb_font_get_face(pf->font);
    RawVMetrics m;
    const float upem = static_cast<float>(pf->upem);
    m.units_per_em = upem;

    TableBytes os2(face, "OS/2"), hhea(face, "hhea"), post(face, "post");
    // The version is read only once two bytes are known to exist, and the table must then be long
    // enough for that version, which keeps reads up to offset 77 in bounds.
    const bool has_os2 = os2.size() >= 2 && os2.size() >= os2_min_size(u16(os2.at(0)));
    const bool has_hhea = hhea.size() >= 10;

    if (has_os2 && (u16(os2.at(62)) & (1u << 7))) {  // USE_TYPO_METRICS
        m.ascender = i16(os2.at(68));
        m.descender = i16(os2.at(70));
        m.line_gap = i16(os2.at(72));
    } else {
        int asc = has_hhea ? i16(hhea.at(4)) : 0;
        int desc = has_hhea ? i16(hhea.at(6)) : 0;
        int gap = has_hhea ? i16(hhea.at(8)) : 0;
        // Otherwise the hhea values come first. Each zero is replaced by the OS/2 typo value, and
        // then, for ascent and descent, by the OS/2 win value, negated for the descent. Example:
        // hhea descender 0 and typo 0 with win 250 give -250.
        if (has_os2) {
            if (asc == 0) asc = i16(os2.at(68));
            if (asc == 0) asc = u16(os2.at(74));
            if (desc == 0) desc = i16(os2.at(70));
            if (desc == 0) desc = -int(u16(os2.at(76)));
            if (gap == 0) gap = i16(os2.at(72));
        }
        m.ascender = static_cast<float>(asc);
        m.descender = static_cast<float>(desc);
        m.line_gap = static_cast<float>(gap);
    }

    if (post.size() >= 32) {
        m.underline_position = i16(post.at(8));
        m.underline_thickness = i16(post.at(10));
    } else {
        // Without a long enough post table, the underline sits 0.1 em below the baseline and is
        // 0.05 em thick.
        m.underline_position = -0.1f * upem;
        m.underline_thickness = 0.05f * upem;
    }
    if (has_os2) {
        m.strikeout_thickness = i16(os2.at(26));
        m.strikeout_position = i16(os2.at(28));
    } else {
        m.strikeout_position = 0.25f * upem;
        m.strikeout_thickness = 0.05f * upem;
    }
    return m;
}

VMetrics font_vmetrics(const core::FontData& font, float size) {
    if (!font.data) throw core::InternalError("invalid font data");
    VCache& c = vcache();
    std::lock_guard lock(c.mutex);
    const void* key = font.data.get();
    auto it = c.map.find(key);
    if (it == c.map.end()) {
        // Empties the whole map instead of evicting one entry, which bounds how many buffers are
        // kept alive.
        if (c.map.size() >= VMETRICS_CACHE_LIMIT) c.map.clear();
        RawVMetrics raw = read_raw_vmetrics(font);
        it = c.map.emplace(key, std::make_pair(font.data, raw)).first;
    }
    const RawVMetrics& r = it->second.second;
    // Example: 1000 units per em at size 10 gives a scale of 0.01, so descender -200 becomes
    // descent 2 and underline position -100 becomes offset 1, both positive below the baseline.
    const float scale = size / r.units_per_em;
    VMetrics v;
    v.ascent = r.ascender * scale;
    v.descent = -r.descender * scale;
    v.line_gap = r.line_gap * scale;
    v.underline_offset = -r.underline_position * scale;
    v.underline_thickness = r.underline_thickness * scale;
    v.strikeout_offset = -r.strikeout_position * scale;
    v.strikeout_thickness = r.strikeout_thickness * scale;
    return v;
}

}  // namespace quillmar::text
