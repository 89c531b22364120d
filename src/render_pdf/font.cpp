#include "render_pdf/font.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <cmath>

#include "core/font_keyed_cache.hpp"
#include "text/face.hpp"

namespace quillmar::render_pdf {

namespace {

// Longest extraction text a ToUnicode entry carries; longer ones use /ActualText.
constexpr size_t MAX_MAPPED_UNITS = 256;

hb_tag_t tag(const char s[5]) { return HB_TAG(s[0], s[1], s[2], s[3]); }

// Bytes of one table of a face (empty when absent).
std::string table_bytes(hb_face_t* face, hb_tag_t t) {
    hb_blob_t* b = hb_face_reference_table(face, t);
    unsigned len = 0;
    const char* d = hb_blob_get_data(b, &len);
    std::string out(d ? d : "", d ? len : 0);
    hb_blob_destroy(b);
    return out;
}

// A font program cut to some glyphs, and its Flate stream.
struct Program {
    std::string bytes;
    std::string zlib;
};

// Font programs cut and compressed for earlier documents, by the glyphs kept.
core::FontKeyedCache<std::vector<uint16_t>, Program>& cut_programs() {
    static auto* const C = new core::FontKeyedCache<std::vector<uint16_t>, Program>(32, std::size_t(8) << 20);
    return *C;
}

int16_t be16(const std::string& s, size_t off) {
    return static_cast<int16_t>((static_cast<unsigned char>(s[off]) << 8) | static_cast<unsigned char>(s[off + 1]));
}

// PostScript name reduced to characters every reader takes in a name.
std::string postscript_name(hb_face_t* face) {
    char buf[128];
    unsigned len = sizeof buf;
    unsigned got = hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &len, buf);
    std::string out;
    if (got) {
        for (unsigned i = 0; i < len && out.size() < 100; ++i) {
            char c = buf[i];
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.')
                out.push_back(c);
        }
    }
    return out.empty() ? "Font" : out;
}

// The font program of `face` cut to `gids` (glyph ids kept); empty when the face
// has neither CFF nor TrueType outlines.
std::string subset_program(hb_face_t* face, const std::vector<uint16_t>& gids, bool cff, bool truetype,
                           const std::string& ps) {
    const unsigned glyph_count = hb_face_get_glyph_count(face);
    hb_subset_input_t* input = hb_subset_input_create_or_fail();
    if (!input) throw WriterError("out of memory while subsetting font " + ps);
    hb_set_t* glyphs = hb_subset_input_glyph_set(input);
    for (uint16_t g : gids)
        if (g < glyph_count) hb_set_add(glyphs, g);
    hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    // Readers only need outlines and metrics; layout, colour, bitmaps and
    // variations would only make the file larger.
    for (const char* t : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "kern", "COLR", "CPAL", "SVG ", "sbix",
                          "CBDT", "CBLC", "EBDT", "EBLC", "EBSC", "DSIG", "vhea", "vmtx", "VORG", "fvar", "gvar",
                          "avar", "HVAR", "VVAR", "MVAR", "cvar", "STAT", "hdmx", "LTSH", "VDMX", "PCLT", "gasp",
                          "meta"})
        hb_set_add(drop, tag(t));
    // Glyph ids are kept, so the codes in the content streams are the glyph ids.
    // The .notdef outline is kept: it is the box drawn for characters no face has.
    hb_subset_input_set_flags(input,
                              HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
    hb_face_t* sub = hb_subset_or_fail(face, input);
    hb_subset_input_destroy(input);
    if (!sub) throw WriterError("font subsetting failed for " + ps);
    std::string program;
    if (cff) {
        program = table_bytes(sub, tag("CFF "));
    } else if (truetype) {
        hb_blob_t* b = hb_face_reference_blob(sub);
        unsigned len = 0;
        const char* d = hb_blob_get_data(b, &len);
        program.assign(d ? d : "", d ? len : 0);
        hb_blob_destroy(b);
    }
    hb_face_destroy(sub);
    return program;
}

thread_local const std::vector<std::optional<std::string_view>>* MAP_TEXTS = nullptr;
thread_local size_t MAP_NEXT = 0;

}  // namespace

void set_map_texts(const std::vector<std::optional<std::string_view>>* texts) {
    MAP_TEXTS = texts;
    MAP_NEXT = 0;
}

std::unique_ptr<PdfFont> PdfFont::create(const core::SharedBytes& data, uint32_t index) {
    text::FaceRef parsed = text::try_open_face(core::FontData{data, index});
    // The cache also opens a single-face file at a later index; the embedded face
    // must be one the file lists.
    if (!parsed || index >= parsed->file_faces) return nullptr;
    std::unique_ptr<PdfFont> f(new PdfFont());
    f->data_ = data;
    f->index_ = index;
    f->glyph_count_ = hb_face_get_glyph_count(parsed->face());
    f->upem_ = parsed->upem;
    f->parsed_ = std::move(parsed);
    return f;
}

PdfFont::Slot& PdfFont::slot(uint16_t gid) {
    if (gid >= slots_.size()) slots_.resize(static_cast<size_t>(gid) + 1);
    return slots_[gid];
}

bool PdfFont::use(uint16_t gid, std::string_view text) {
    Slot& s = slot(gid);
    s.used = true;
    std::string_view map = text;
    if (MAP_TEXTS && MAP_NEXT < MAP_TEXTS->size()) {
        if (const auto& m = (*MAP_TEXTS)[MAP_NEXT]) map = *m;
        ++MAP_NEXT;
    }
    const bool own = map == text;
    std::u16string u = utf8_to_utf16(map);
    // .notdef stands for whatever no face could draw: its map entry is the first such
    // text, and every use also carries its own text as /ActualText.
    if (gid == 0) {
        if (!s.mapped && !u.empty() && u.size() <= MAX_MAPPED_UNITS) {
            s.unicode = std::move(u);
            s.mapped = true;
        }
        return true;
    }
    if (s.mapped) return !own || u != s.unicode;
    if (u.empty() || u.size() > MAX_MAPPED_UNITS) return true;
    s.unicode = std::move(u);
    s.mapped = true;
    return !own;
}

float PdfFont::width(uint16_t gid) {
    Slot& s = slot(gid);
    if (!s.width_known) {
        s.width_known = true;
        s.width = 0;
        if (gid < glyph_count_) {
            float w = static_cast<float>(hb_font_get_glyph_h_advance(parsed_->font, gid)) * 1000.0f /
                      static_cast<float>(upem_);
            // Keep the written width short: a hundredth of a unit is far below what shows.
            s.width = std::isfinite(w) ? std::round(w * 100.0f) / 100.0f : 0.0f;
        }
    }
    return s.width;
}

void PdfFont::embed(ObjectTable& objects, uint32_t type0_num, std::set<std::string>& base_names) const {
    hb_face_t* face = parsed_->face();
    hb_font_t* font = parsed_->font;
    std::vector<uint16_t> gids;
    for (size_t g = 0; g < slots_.size(); ++g)
        if (slots_[g].used || g == 0) gids.push_back(static_cast<uint16_t>(g));
    if (gids.empty()) gids.push_back(0);

    // Subset tag: six capitals from the glyph set, so the same drawing gives the
    // same name; salted again if two subsets in the file would share a name.
    std::string ps = postscript_name(face);
    std::string base;
    for (uint64_t salt = 0;; ++salt) {
        uint64_t h = 0xcbf29ce484222325ull ^ salt;
        for (uint16_t g : gids) {
            h = (h ^ (g & 0xff)) * 0x100000001b3ull;
            h = (h ^ (g >> 8)) * 0x100000001b3ull;
        }
        for (unsigned char c : ps) h = (h ^ c) * 0x100000001b3ull;
        std::string t;
        for (int i = 0; i < 6; ++i) {
            t.push_back(static_cast<char>('A' + h % 26));
            h /= 26;
        }
        base = t + "+" + ps;
        if (base_names.insert(base).second) break;
    }

    // The outline format is the source face's; the subset carries the same tables.
    const bool cff = text::has_table(face, tag("CFF "));
    const bool truetype = !cff && text::has_table(face, tag("glyf"));
    std::shared_ptr<const Program> program = cut_programs().find(data_, index_, gids);
    if (!program) {
        Program cut{subset_program(face, gids, cff, truetype, ps), {}};
        if (!cut.bytes.empty()) cut.zlib = deflate(cut.bytes);
        program = std::make_shared<const Program>(std::move(cut));
        cut_programs().keep(data_, index_, gids, program, program->bytes.size() + program->zlib.size());
    }
    if (program->bytes.empty()) throw WriterError("font " + ps + " has no TrueType or CFF outlines to embed");

    // Metrics in thousandths of an em.
    const double k = 1000.0 / upem_;
    std::string head = table_bytes(face, tag("head"));
    int bbox[4] = {0, 0, 1000, 1000};
    if (head.size() >= 54)
        for (int i = 0; i < 4; ++i) bbox[i] = static_cast<int>(std::lround(be16(head, 36 + 2 * i) * k));
    hb_position_t asc = 0, desc = 0, cap = 0;
    hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &asc);
    hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &desc);
    hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap);
    float italic = hb_style_get_value(font, HB_STYLE_TAG_SLANT_ANGLE);
    if (!std::isfinite(italic)) italic = 0;

    uint32_t cid_num = objects.reserve();
    uint32_t desc_num = objects.reserve();
    uint32_t file_num = objects.reserve();
    uint32_t map_num = objects.reserve();

    std::string s;
    s = "<< /Type /Font /Subtype /Type0 /BaseFont ";
    put_name(s, base);
    s += " /Encoding /Identity-H /DescendantFonts [" + ref(cid_num) + "] /ToUnicode " + ref(map_num) + " >>";
    objects.set(type0_num, s);

    s = "<< /Type /Font /Subtype ";
    s += cff ? "/CIDFontType0" : "/CIDFontType2";
    s += " /BaseFont ";
    put_name(s, base);
    s += " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor ";
    s += ref(desc_num);
    if (!cff) s += " /CIDToGIDMap /Identity";
    // Widths of runs of consecutive glyph ids.
    s += " /W [";
    for (size_t i = 0; i < gids.size();) {
        size_t j = i;
        while (j + 1 < gids.size() && gids[j + 1] == gids[j] + 1) ++j;
        s.push_back(' ');
        put_int(s, gids[i]);
        s += " [";
        for (size_t q = i; q <= j; ++q) {
            if (q > i) s.push_back(' ');
            const Slot* sl = gids[q] < slots_.size() ? &slots_[gids[q]] : nullptr;
            float w = 0;
            if (sl && sl->width_known) {
                w = sl->width;
            } else if (gids[q] < glyph_count_) {
                w = std::round(static_cast<float>(hb_font_get_glyph_h_advance(font, gids[q])) * 100000.0f /
                               static_cast<float>(upem_)) /
                    100.0f;
            }
            put_real(s, w);
        }
        s += "]";
        i = j + 1;
    }
    s += " ] >>";
    objects.set(cid_num, s);

    s = "<< /Type /FontDescriptor /FontName ";
    put_name(s, base);
    s += " /Flags ";
    put_int(s, 4 | (italic != 0 ? 64 : 0));
    s += " /FontBBox [";
    for (int i = 0; i < 4; ++i) {
        if (i) s.push_back(' ');
        put_int(s, bbox[i]);
    }
    s += "] /ItalicAngle ";
    put_real(s, italic);
    s += " /Ascent ";
    put_int(s, std::lround(asc * k));
    s += " /Descent ";
    put_int(s, std::lround(desc * k));
    s += " /CapHeight ";
    put_int(s, std::lround((cap > 0 ? cap : asc) * k));
    s += " /StemV 80 ";
    s += cff ? "/FontFile3 " : "/FontFile2 ";
    s += ref(file_num) + " >>";
    objects.set(desc_num, s);

    if (cff) {
        objects.set_deflated_stream(file_num, " /Subtype /CIDFontType0C", program->zlib);
    } else {
        std::string d = " /Length1 ";
        put_int(d, static_cast<long long>(program->bytes.size()));
        objects.set_deflated_stream(file_num, d, program->zlib);
    }

    // ToUnicode CMap, at most 100 entries per bfchar block.
    std::vector<uint16_t> mapped;
    for (uint16_t g : gids)
        if (g < slots_.size() && slots_[g].mapped) mapped.push_back(g);
    std::string cm =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    for (size_t i = 0; i < mapped.size(); i += 100) {
        size_t n = std::min<size_t>(100, mapped.size() - i);
        put_int(cm, static_cast<long long>(n));
        cm += " beginbfchar\n";
        for (size_t q = i; q < i + n; ++q) {
            cm.push_back('<');
            put_utf16_hex(cm, std::u16string(1, static_cast<char16_t>(mapped[q])));
            cm += "> <";
            put_utf16_hex(cm, slots_[mapped[q]].unicode);
            cm += ">\n";
        }
        cm += "endbfchar\n";
    }
    cm += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    objects.set_flate_stream(map_num, "", cm);
}

}  // namespace quillmar::render_pdf
