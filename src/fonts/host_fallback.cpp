#include "fonts/host_fallback.hpp"

#include <fontconfig/fontconfig.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fonts/fontdb.hpp"

namespace quillmar::fonts {
namespace {

// Characters remembered before the cache starts again (a bound, not a tuning knob).
constexpr std::size_t CHAR_CACHE_LIMIT = 1u << 16;
// Files read for one character before giving up: fontconfig and our cmap rule
// rarely disagree, so more would only spend time on damaged files.
constexpr int MAX_FILES_PER_CHAR = 8;

// fontconfig's configuration with its font index, built on first use and kept for
// the process; our mutex serialises every call into it.
struct Fc {
    std::mutex mutex;
    FcConfig* config = nullptr;
    bool tried = false;
    std::unordered_map<char32_t, std::optional<core::FontData>> by_char;
    std::map<std::pair<std::string, uint32_t>, std::optional<core::FontData>> by_file;
};

Fc& fc() {
    static Fc* const F = new Fc;  // never destroyed: used until exit
    return *F;
}

// Called with the mutex held.
FcConfig* config(Fc& f) {
    if (!f.tried) {
        f.tried = true;
        f.config = FcInitLoadConfigAndFonts();
    }
    return f.config;
}

// The sorted font set for a pattern (the pattern is consumed); nullptr on failure.
FcFontSet* sorted(FcConfig* cfg, FcPattern* p) {
    FcConfigSubstitute(cfg, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult res = FcResultNoMatch;
    FcFontSet* set = FcFontSort(cfg, p, FcFalse, nullptr, &res);
    FcPatternDestroy(p);
    return set;
}

bool file_of(FcPattern* font, std::string& path, uint32_t& index) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return false;
    int idx = 0;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &idx) != FcResultMatch) idx = 0;
    path = reinterpret_cast<const char*>(file);
    index = static_cast<uint32_t>(idx) & 0xFFFFu;  // the upper bits number named instances
    return true;
}

}  // namespace

std::optional<core::FontData> host_face_for(char32_t c, const std::function<bool(const core::FontData&)>& accept) {
    Fc& f = fc();
    std::lock_guard lock(f.mutex);
    if (auto it = f.by_char.find(c); it != f.by_char.end()) return it->second;
    std::optional<core::FontData> found;
    if (FcConfig* cfg = config(f)) {
        FcPattern* p = FcPatternCreate();
        FcCharSet* cs = FcCharSetCreate();
        if (p && cs && FcCharSetAddChar(cs, c) && FcPatternAddCharSet(p, FC_CHARSET, cs) &&
            FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"))) {
            FcPattern* q = p;
            p = nullptr;
            if (FcFontSet* set = sorted(cfg, q)) {
                int tried = 0;
                for (int i = 0; i < set->nfont && !found && tried < MAX_FILES_PER_CHAR; ++i) {
                    FcCharSet* have = nullptr;
                    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &have) != FcResultMatch || !have ||
                        !FcCharSetHasChar(have, c))
                        continue;
                    std::string path;
                    uint32_t index = 0;
                    if (!file_of(set->fonts[i], path, index)) continue;
                    auto key = std::make_pair(path, index);
                    auto it = f.by_file.find(key);
                    if (it == f.by_file.end()) {
                        ++tried;
                        FaceInfo info;
                        info.path = path;
                        info.index = index;
                        it = f.by_file.emplace(key, font_db().load(info)).first;
                    }
                    if (it->second && accept(*it->second)) found = it->second;
                }
                FcFontSetDestroy(set);
            }
        }
        if (p) FcPatternDestroy(p);
        if (cs) FcCharSetDestroy(cs);
    }
    if (f.by_char.size() >= CHAR_CACHE_LIMIT) f.by_char.clear();
    f.by_char.emplace(c, found);
    return found;
}

std::vector<std::pair<std::string, uint32_t>> fontconfig_order(std::string_view family, uint16_t weight,
                                                               bool italic) {
    std::vector<std::pair<std::string, uint32_t>> out;
    Fc& f = fc();
    std::lock_guard lock(f.mutex);
    FcConfig* cfg = config(f);
    if (!cfg) return out;
    FcPattern* p = FcPatternCreate();
    if (!p) return out;
    std::string name(family);
    if (!FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str())) ||
        !FcPatternAddDouble(p, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight)) ||
        !FcPatternAddInteger(p, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN)) {
        FcPatternDestroy(p);
        return out;
    }
    if (FcFontSet* set = sorted(cfg, p)) {
        for (int i = 0; i < set->nfont; ++i) {
            std::string path;
            uint32_t index = 0;
            if (file_of(set->fonts[i], path, index)) out.emplace_back(std::move(path), index);
        }
        FcFontSetDestroy(set);
    }
    return out;
}

}  // namespace quillmar::fonts
