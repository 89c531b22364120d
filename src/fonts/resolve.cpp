/*
 * Resolves the process-wide font choices: a body face for each bold/italic pair, the math face,
 * and a list of per-character fallback faces. resolve_from_host tries each preferred family in the
 * host database and falls back to embedded Liberation Sans bytes. resolve_body and body_faces keep
 * those results in a four-slot cache, which set_sans_serif drops so the next request resolves
 * again with the new families. The fontset flag is read on each call, but fallback_faces is built
 * once.
 */
#include "fonts/resolve.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "core/errors.hpp"
#include "fonts/embedded.hpp"
#include "fonts/fontdb.hpp"

namespace quillmar::fonts {
namespace {

// Process-wide state, allocated once and never destroyed so that no exit-time
// destructor can race a thread still using it. Each global has its own mutex; the
// only nesting is BODY_CACHE then SANS_SERIF.
struct State {
    std::mutex sans_serif_mutex;
    // Holds only a non-empty list, because set_sans_serif resets it when given an empty one.
    std::optional<std::vector<std::string>> sans_serif;  // SANS_SERIF; absent = default list

    std::mutex math_fontset_mutex;
    bool math_fontset = false;  // MATH_FONTSET; false "sans", true "stix"

    std::mutex body_cache_mutex;
    // BODY_CACHE: absent until first use, indexed by bold * 2 + italic.
    std::optional<std::array<std::optional<ResolvedFace>, 4>> body_cache;
};

// Every helper goes through this one leaked instance, so each mutex guards the same fields for the
// whole life of the process.
State& state() {
    static State* const S = new State;
    return *S;
}

// Cache index, e.g. bold without italic gives 2 and bold italic gives 3; MathFontSet::body_face
// uses the same formula.
std::size_t slot(bool bold, bool italic) {
    return (bold ? 2 : 0) + (italic ? 1 : 0);
}

const char* fallback_postscript_name(bool bold, bool italic) {
    if (bold && italic) return "LiberationSans-BoldItalic";
    if (bold) return "LiberationSans-Bold";
    if (italic) return "LiberationSans-Italic";
    return "LiberationSans-Regular";
}

// Called with BODY_CACHE held.
std::vector<std::string> current_families() {
    State& s = state();
    std::lock_guard lock(s.sans_serif_mutex);
    return s.sans_serif ? *s.sans_serif : default_sans_serif();
}

bool stix_flag() {
    State& s = state();
    std::lock_guard lock(s.math_fontset_mutex);
    return s.math_fontset;
}

// The given name as a double-quoted literal with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // C1 controls U+0080..U+009F
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(name[i + 1]));
            out += buf;
            ++i;
        } else {
            // All other bytes, including multi-byte UTF-8, are copied unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::vector<std::string> default_sans_serif() {
    return {"Arial", "Helvetica", "Liberation Sans"};
}

ResolvedFace resolve_from_host(std::span<const std::string> families, bool bold, bool italic) {
    // With no families, control goes straight to the embedded fallback below.
    if (!families.empty()) {
        const FontDb& db = font_db();
        for (const auto& name : families) {
            const FaceInfo* f =
                db.query(name, bold ? 700 : 400, STRETCH_NORMAL, italic ? FontStyle::Italic : FontStyle::Normal);
            if (!f) continue;
            // A face that matches but cannot be loaded is skipped and the next family is tried.
            // The reported name is the face's first family, or the requested name if it lists
            // none.
            if (auto font = db.load(*f))
                return {f->families.empty() ? name : f->families.front(), f->postscript_name, std::move(*font)};
        }
    }
    // Each call copies the embedded bytes into a new shared buffer with face index 0.
    auto bytes = liberation_sans_bytes(bold, italic);
    return {"Liberation Sans", fallback_postscript_name(bold, italic),
            core::FontData{core::make_shared_buf(std::vector<uint8_t>(bytes.begin(), bytes.end())), 0}};
}

ResolvedFace resolve_body(bool bold, bool italic) {
    State& s = state();
    // The lock stays held during host lookup and file reads, so other callers wait rather than
    // resolving the same slot twice.
    std::lock_guard lock(s.body_cache_mutex);
    // After set_sans_serif resets the cache, the four empty slots are recreated here.
    if (!s.body_cache) s.body_cache.emplace();
    auto& entry = (*s.body_cache)[slot(bold, italic)];
    if (!entry) {
        auto families = current_families();
        entry = resolve_from_host(families, bold, italic);
    }
    return *entry;
}

std::array<core::FontData, 4> body_faces() {
    State& s = state();
    std::lock_guard lock(s.body_cache_mutex);
    if (!s.body_cache) s.body_cache.emplace();
    auto& cache = *s.body_cache;
    static constexpr std::array<FaceStyle, 4> ORDER = {FaceStyle{false, false}, FaceStyle{true, false},
                                                       FaceStyle{false, true}, FaceStyle{true, true}};
    // Fetched at most once, so all slots filled in one call resolve against the same family list.
    std::optional<std::vector<std::string>> families;
    std::array<core::FontData, 4> out;
    for (std::size_t i = 0; i < ORDER.size(); ++i) {
        // ORDER position and cache slot differ: position 1 (bold only) maps to slot 2.
        auto& entry = cache[slot(ORDER[i].bold, ORDER[i].italic)];
        if (!entry) {
            if (!families) families = current_families();
            entry = resolve_from_host(*families, ORDER[i].bold, ORDER[i].italic);
        }
        out[i] = entry->font;
    }
    return out;
}

// For example, "body-bolditalic" gives bold and italic, while "math" gives neither.
FaceStyle style_of_kind(std::string_view kind) {
    return {kind.find("bold") != std::string_view::npos,
            kind.find("italic") != std::string_view::npos || kind.find("oblique") != std::string_view::npos};
}

core::FontData font_for_kind(std::string_view kind) {
    if (kind == "math") return math_font();
    FaceStyle st = style_of_kind(kind);
    return resolve_body(st.bold, st.italic).font;
}

core::FontData math_font() {
    return stix_flag() ? stix_math_font() : fira_math_font();
}

const std::vector<core::FontData>& fallback_faces() {
    // Built once, with the math face that is current at the first call; later fontset changes do
    // not alter this list. Families the host lacks are skipped.
    static const std::vector<core::FontData>* const FALLBACK_FACES = [] {
        auto faces = std::make_unique<std::vector<core::FontData>>();
        faces->push_back(math_font());
        static constexpr const char* FAMILIES[] = {
            "DejaVu Sans", "Noto Sans Symbols 2", "Noto Sans Symbols", "Noto Sans Math", "Segoe UI Symbol",
            "Symbola",     "FreeSerif",           "Noto Sans CJK JP",  "Noto Sans",      "Arial Unicode MS"};
        const FontDb& db = font_db();
        for (const char* name : FAMILIES) {
            if (const FaceInfo* f = db.query(name, 400, STRETCH_NORMAL, FontStyle::Normal))
                if (auto font = db.load(*f)) faces->push_back(std::move(*font));
        }
        return faces.release();  // never freed: process-wide state
    }();
    return *FALLBACK_FACES;
}

MathFontSet math_fonts(const std::array<core::FontData, 4>& body, const core::FontData& math, std::string_view kind) {
    bool stix = stix_flag();
    MathFontSet set;
    // body_faces() order is regular, bold, italic, bold-italic.
    set.body = {&body[0], &body[2], &body[1], &body[3]};
    set.fallbacks = fallback_faces();
    set.symbols = &math_symbol_font();
    // STIX is offered as an extra face only in "sans" mode; in "stix" mode it is already the
    // primary math face.
    set.stix = stix ? nullptr : &stix_math_font();
    set.math = &math;
    FaceStyle st = style_of_kind(kind);
    set.bold = st.bold;
    set.italic = st.italic;
    set.stix_mode = stix;
    return set;
}

void set_sans_serif(std::vector<std::string> families) {
    State& s = state();
    {
        std::lock_guard lock(s.sans_serif_mutex);
        if (families.empty())
            s.sans_serif.reset();
        else
            s.sans_serif = std::move(families);
    }
    std::lock_guard lock(s.body_cache_mutex);
    // Forces every slot to resolve again against the new families.
    s.body_cache.reset();
}

std::vector<std::string> get_sans_serif() {
    State& s = state();
    std::lock_guard lock(s.sans_serif_mutex);
    return s.sans_serif ? *s.sans_serif : default_sans_serif();
}

void set_mathtext_fontset(std::string_view name) {
    bool stix;
    if (name == "sans")
        stix = false;
    else if (name == "stix")
        stix = true;
    else
        throw core::ValueError("unknown mathtext fontset " + quoted(name) + "; expected 'sans' or 'stix'");
    State& s = state();
    std::lock_guard lock(s.math_fontset_mutex);
    s.math_fontset = stix;
}

std::string get_mathtext_fontset() {
    return stix_flag() ? "stix" : "sans";
}

std::string resolved_font_name() {
    return resolve_body(false, false).family;
}

std::vector<std::pair<std::string, std::string>> resolved_font_variants() {
    // Each entry locks the cache separately, so a concurrent set_sans_serif can leave the four
    // names resolved from different family lists.
    return {{"body", resolve_body(false, false).postscript_name},
            {"body-bold", resolve_body(true, false).postscript_name},
            {"body-italic", resolve_body(false, true).postscript_name},
            {"body-bolditalic", resolve_body(true, true).postscript_name}};
}

core::FontData body_font() {
    return resolve_body(false, false).font;
}

}  // namespace quillmar::fonts
