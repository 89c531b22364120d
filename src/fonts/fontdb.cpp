/*
 * Indexes font files and in-memory fonts into FaceInfo records and picks one face for a family,
 * weight, stretch and style request. Indexing walks the directories named by fontconfig's
 * configuration, or fixed fallback directories. It reads each file's sfnt header and table
 * directory piecewise through Source and pushes one FaceInfo per usable face into faces_.
 * seen_files_ and seen_dirs_, keyed by device and inode, stop repeat visits. query narrows
 * candidates by stretch, then style, then weight, and breaks ties by fontconfig's order; load then
 * reads the chosen face whole and rechecks it with HarfBuzz. font_db builds one process-wide
 * database and appends the embedded faces last.
 */
#include "fonts/fontdb.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fonts/embedded.hpp"
#include "fonts/host_fallback.hpp"

namespace quillmar::fonts {
namespace {

// Largest font file we read: larger files are skipped rather than copied.
constexpr uint64_t MAX_FONT_FILE = uint64_t{1} << 30;
// Bounds on what a hostile file can make us read while indexing.
constexpr uint32_t MAX_FACES_PER_FILE = 1024;
// Name tables longer than this are cut to this length; name_records skips records whose strings
// then fall past the cut.
constexpr uint32_t MAX_NAME_TABLE = 4u << 20;

// Packs four characters big-endian, so "head" becomes 0x68656164, matching tags as stored in a
// font's table directory.
constexpr uint32_t tag(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// No bounds check: callers must have two (for be32, four) readable bytes at p.
uint16_t be16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// present is set only for a nonzero length whose whole range lies inside the source.
struct Table {
    uint32_t offset = 0, length = 0;
    bool present = false;
};

// Mac Roman bytes 0x80..0xFF as Unicode.
constexpr std::array<uint16_t, 128> MAC_ROMAN = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Encodes one code point as one to four UTF-8 bytes; U+00E9 gives 0xC3 0xA9. Both callers pass
// values below 0x110000, with surrogates already replaced.
void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Decodes two bytes at a time and drops a trailing odd byte. A high surrogate followed by a low
// one joins into one code point: 0xD835 0xDC00 gives 0x10000 + (0x35 << 10) + 0 = 0x1D400. Any
// unpaired surrogate becomes U+FFFD.
std::string from_utf16be(const uint8_t* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        uint32_t u = be16(p + i);
        // i + 3 < n guarantees both bytes of the low half exist before they are read.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
            uint32_t lo = be16(p + i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        put_utf8(out, u);
    }
    return out;
}

std::string from_mac_roman(const uint8_t* p, std::size_t n) {
    std::string out;
    // Bytes below 0x80 pass through as ASCII; higher ones index the table at p[i] - 0x80.
    for (std::size_t i = 0; i < n; ++i) put_utf8(out, p[i] < 0x80 ? p[i] : MAC_ROMAN[p[i] - 0x80]);
    return out;
}

// data points into the buffer given to name_records, so a record is valid only while that buffer
// lives. Platform 0, and platform 3 with encoding 0, 1 or 10, are read as UTF-16BE; the others are
// read as Mac Roman.
struct NameRecord {
    uint16_t platform, encoding, language, name_id;
    const uint8_t* data;
    std::size_t len;
    bool unicode() const {
        return platform == 0 || (platform == 3 && (encoding == 0 || encoding == 1 || encoding == 10));
    }
    bool mac_roman() const { return platform == 1 && encoding == 0; }
    bool english_us() const { return (platform == 3 && language == 0x0409) || (mac_roman() && language == 0); }
    std::string text() const { return unicode() ? from_utf16be(data, len) : from_mac_roman(data, len); }
};

// The header holds the record count at offset 2 and the string-storage offset at 4. Each 12-byte
// record from offset 6 holds platform, encoding, language, name id, length and offset. A record
// list cut short ends the scan, while a record whose string runs past the buffer is skipped alone.
std::vector<NameRecord> name_records(const std::vector<uint8_t>& t) {
    std::vector<NameRecord> out;
    if (t.size() < 6) return out;
    std::size_t count = be16(&t[2]), storage = be16(&t[4]);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t r = 6 + 12 * i;
        if (r + 12 > t.size()) break;
        std::size_t len = be16(&t[r + 8]), off = storage + be16(&t[r + 10]);
        if (off + len > t.size()) continue;
        out.push_back({be16(&t[r]), be16(&t[r + 2]), be16(&t[r + 4]), be16(&t[r + 6]), t.data() + off, len});
    }
    return out;
}

// Family names of one name id: the Unicode records, plus the first Mac Roman one when
// no Unicode record is US English; US English moves to the front.
std::vector<std::string> collect_families(const std::vector<NameRecord>& recs, uint16_t id) {
    std::vector<std::pair<std::string, bool>> fams;
    for (const auto& r : recs)
        if (r.name_id == id && r.unicode()) fams.emplace_back(r.text(), r.english_us());
    // The Mac Roman fallback is used only when no Unicode record of this id is US English, and
    // then only its first record, whatever the language.
    bool has_english = std::any_of(fams.begin(), fams.end(), [](const auto& f) { return f.second; });
    if (!has_english) {
        for (const auto& r : recs)
            if (r.name_id == id && r.mac_roman()) {
                fams.emplace_back(r.text(), r.english_us());
                break;
            }
    }
    auto en = std::find_if(fams.begin(), fams.end(), [](const auto& f) { return f.second; });
    // iter_swap puts the first US English name at the front and moves the old front name into its
    // slot, so the rest of the order is not kept.
    if (en != fams.end() && en != fams.begin()) std::iter_swap(fams.begin(), en);
    std::vector<std::string> out;
    // Empty names are dropped only after ordering, so the list can come back empty, which
    // index_source treats as having no family.
    for (auto& f : fams)
        if (!f.first.empty()) out.push_back(std::move(f.first));
    return out;
}

// True when HarfBuzz parses the face with the tables shaping and drawing need.
bool face_is_usable(std::span<const uint8_t> bytes, uint32_t index) {
    if (bytes.empty() || bytes.size() > MAX_FONT_FILE) return false;
    // The blob wraps the caller's bytes without copying, so they must live until the face is
    // destroyed below; the face holds its own reference, so the blob is released at once. The size
    // check above keeps the unsigned cast from truncating.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, index);
    hb_blob_destroy(blob);
    // Each table is probed through a fresh reference that is released at once; a missing table
    // gives an empty blob of length 0.
    auto has = [&](const char(&t)[5]) {
        hb_blob_t* b = hb_face_reference_table(face, tag(t));
        bool ok = hb_blob_get_length(b) > 0;
        hb_blob_destroy(b);
        return ok;
    };
    bool ok = hb_face_get_glyph_count(face) > 0 && has("head") && has("cmap") && has("hhea") && has("hmtx") &&
              ((has("glyf") && has("loca")) || has("CFF ") || has("CFF2"));
    if (ok) {
        hb_blob_t* head = hb_face_reference_table(face, tag("head"));
        // 54 bytes is the fixed size of the head table, so a shorter one is refused even though
        // present.
        ok = hb_blob_get_length(head) >= 54;
        hb_blob_destroy(head);
    }
    hb_face_destroy(face);
    return ok;
}

// pread may return fewer bytes than asked, so this loops. EINTR retries; an error or a zero
// return, such as a file that shrank, fails with out partly filled.
bool read_all(int fd, uint64_t off, std::size_t len, uint8_t* out) {
    while (len > 0) {
        ssize_t got = ::pread(fd, out, len, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        off += static_cast<uint64_t>(got);
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

// Owns one descriptor and closes it on destruction; O_CLOEXEC keeps it out of programs started by
// exec. get() is negative when open failed, and every caller checks that.
class Fd {
public:
    explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Compares from the last dot, ignoring case: "a.TTF" matches, "a.ttf.bak" does not.
bool has_font_extension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (!dot) return false;
    for (const char* ext : {".ttf", ".otf", ".ttc", ".otc"})
        if (::strcasecmp(dot, ext) == 0) return true;
    return false;
}

}  // namespace

// Bytes of a font file or of an in-memory font, read piecewise while indexing.
// Files are read, not mapped: a file truncated under us must not fault.
struct FontDb::Source {
    // mem is used only when fd is negative; size bounds every read in both modes.
    std::span<const uint8_t> mem;
    int fd = -1;
    uint64_t size = 0;
    bool read(uint64_t off, uint64_t len, std::vector<uint8_t>& out) const {
        // Written as len > size - off so off + len cannot overflow; off is checked first so the
        // subtraction cannot wrap.
        if (off > size || len > size - off) return false;
        out.resize(static_cast<std::size_t>(len));
        if (fd < 0) {
            std::memcpy(out.data(), mem.data() + off, static_cast<std::size_t>(len));
            return true;
        }
        return read_all(fd, off, static_cast<std::size_t>(len), out.data());
    }
};

// The first 12 bytes decide the layout. A collection starts with "ttcf", stores its face count at
// offset 8 (capped at MAX_FACES_PER_FILE) and is followed by 4-byte face offsets; any other file
// is one face at offset 0. Each face's position in this list becomes its index, which load passes
// to HarfBuzz.
void FontDb::index_source(const Source& src, const std::string& path, std::span<const uint8_t> memory) {
    std::vector<uint8_t> buf;
    if (!src.read(0, 12, buf)) return;
    std::vector<uint32_t> offsets;
    if (be32(buf.data()) == tag("ttcf")) {
        uint32_t n = std::min(be32(&buf[8]), MAX_FACES_PER_FILE);
        if (!src.read(12, uint64_t{n} * 4, buf)) return;
        for (uint32_t i = 0; i < n; ++i) offsets.push_back(be32(&buf[4 * i]));
    } else {
        offsets.push_back(0);
    }
    for (uint32_t index = 0; index < offsets.size(); ++index) {
        std::vector<uint8_t> hdr;
        if (!src.read(offsets[index], 12, hdr)) continue;
        uint32_t version = be32(hdr.data());
        // A face is skipped when its sfnt version is not 0x00010000, "OTTO" or "true", or when its
        // 16-byte table records do not all fit in the source.
        if (version != 0x00010000 && version != tag("OTTO") && version != tag("true")) continue;
        uint16_t ntables = be16(&hdr[4]);
        std::vector<uint8_t> dir;
        if (!src.read(uint64_t{offsets[index]} + 12, uint64_t{ntables} * 16, dir)) continue;
        // Takes the first directory record with the tag; present stays false when none matches or
        // its range falls outside the source.
        auto find = [&](uint32_t t) {
            Table out;
            for (uint16_t i = 0; i < ntables; ++i) {
                const uint8_t* r = &dir[16 * std::size_t{i}];
                if (be32(r) != t) continue;
                out.offset = be32(r + 8);
                out.length = be32(r + 12);
                out.present = out.length > 0 && out.offset <= src.size && out.length <= src.size - out.offset;
                break;
            }
            return out;
        };
        // A face lacking any of these tables, or every outline table set below, is skipped
        // silently.
        auto needed = {tag("head"), tag("hhea"), tag("hmtx"), tag("maxp"), tag("cmap"), tag("name")};
        if (!std::all_of(needed.begin(), needed.end(), [&](uint32_t t) { return find(t).present; })) continue;
        if (!((find(tag("glyf")).present && find(tag("loca")).present) || find(tag("CFF ")).present ||
              find(tag("CFF2")).present))
            continue;

        Table name = find(tag("name"));
        std::vector<uint8_t> name_data;
        // A name table over MAX_NAME_TABLE is read truncated rather than skipped.
        if (!src.read(name.offset, std::min(name.length, MAX_NAME_TABLE), name_data)) continue;
        auto recs = name_records(name_data);
        FaceInfo info;
        // Name id 16 wins; id 1 is tried only when id 16 yields no names.
        info.families = collect_families(recs, 16);
        if (info.families.empty()) info.families = collect_families(recs, 1);
        if (info.families.empty()) continue;  // a face no family query can reach
        // The PostScript name is the first id-6 record in Unicode or Mac Roman, whatever its
        // language; with none, the field is left untouched.
        for (const auto& r : recs)
            if (r.name_id == 6 && (r.unicode() || r.mac_roman())) {
                info.postscript_name = r.text();
                break;
            }

        Table os2 = find(tag("OS/2"));
        std::vector<uint8_t> t;
        // At most 64 bytes of OS/2 are read; the weight class at offset 4 and width class at
        // offset 6 need at least 8.
        if (os2.present && src.read(os2.offset, std::min<uint32_t>(os2.length, 64), t) && t.size() >= 8) {
            uint16_t w = be16(&t[4]), s = be16(&t[6]);
            // Weight 0 becomes 400 and 1..9 are scaled by 100, so 7 becomes 700; larger values are
            // kept. A width class outside 1..9 becomes STRETCH_NORMAL.
            info.weight = w == 0 ? 400 : (w < 10 ? uint16_t(w * 100) : w);
            info.stretch = (s >= 1 && s <= 9) ? s : STRETCH_NORMAL;
            if (t.size() >= 64) {
                // Bit 0 of fsSelection marks italic; bit 9 marks oblique and counts only when the
                // OS/2 version at offset 0 is 4 or more.
                uint16_t sel = be16(&t[62]);
                if (sel & 1)
                    info.style = FontStyle::Italic;
                else if (be16(&t[0]) >= 4 && (sel & (1u << 9)))
                    info.style = FontStyle::Oblique;
            }
        }
        Table post = find(tag("post"));
        // A face still Normal is marked italic when the 32-bit value at offset 4 of post, its
        // italic angle, is nonzero.
        if (info.style == FontStyle::Normal && post.present && src.read(post.offset, 8, t) && be32(&t[4]) != 0)
            info.style = FontStyle::Italic;

        // Files leave memory empty and in-memory faces leave path empty; the span is not copied,
        // so its bytes must outlive the database.
        info.path = path;
        info.memory = memory;
        info.index = index;
        faces_.push_back(std::move(info));
    }
}

// Device and inode are recorded before the size check, so a file reached by two paths is indexed
// once and an oversized one is not examined again.
void FontDb::load_file(const std::string& path) {
    Fd fd(path);
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!seen_files_.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)}).second) return;
    if (st.st_size <= 0 || uint64_t(st.st_size) > MAX_FONT_FILE) return;
    Source src;
    src.fd = fd.get();
    src.size = uint64_t(st.st_size);
    index_source(src, path, {});
}

void FontDb::add_memory(std::span<const uint8_t> bytes) {
    Source src;
    src.mem = bytes;
    src.size = bytes.size();
    index_source(src, std::string(), bytes);
}

// Recursion stops past depth 64, and seen_dirs_ stops revisits through links. stat follows
// symlinks, so linked files and directories are indexed as their targets.
void FontDb::walk(const std::string& dir, int depth) {
    if (depth > 64) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen_dirs_.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)}).second) return;  // symlink loops
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());  // a stable order for equally good faces
    std::string base = dir;
    // A slash is added only when missing, so both spellings of a directory build the same child
    // paths.
    if (base.empty() || base.back() != '/') base += '/';
    for (const auto& n : names) {
        std::string p = base + n;
        struct stat es {};
        if (::stat(p.c_str(), &es) != 0) continue;
        if (S_ISDIR(es.st_mode))
            walk(p, depth + 1);
        else if (S_ISREG(es.st_mode) && has_font_extension(n.c_str()))
            load_file(p);
    }
}

void FontDb::load_dir(const std::string& dir) {
    walk(dir, 0);
}

// Returns true only when the configuration lists at least one directory; on false, font_db walks
// fixed directories instead. The strings are copied into dirs before the config is destroyed.
bool FontDb::load_system_config() {
    // Reads the configuration only; fontconfig's own font scan and caches are not used.
    FcConfig* cfg = FcInitLoadConfig();
    if (!cfg) return false;
    std::vector<std::string> dirs;
    if (FcStrList* list = FcConfigGetFontDirs(cfg)) {
        while (FcChar8* d = FcStrListNext(list)) dirs.emplace_back(reinterpret_cast<const char*>(d));
        FcStrListDone(list);
    }
    FcConfigDestroy(cfg);
    for (const auto& d : dirs) load_dir(d);
    return !dirs.empty();
}

// A face is a candidate only when one of its family names equals family exactly; no match returns
// nullptr.
const FaceInfo* FontDb::query(std::string_view family, uint16_t weight, uint16_t stretch, FontStyle style) const {
    std::vector<const FaceInfo*> c;
    for (const auto& f : faces_)
        if (std::find(f.families.begin(), f.families.end(), family) != f.families.end()) c.push_back(&f);
    if (c.empty()) return nullptr;

    // Stretch: exact, else the nearest on the preferred side, then the other side.
    bool exact = std::any_of(c.begin(), c.end(), [&](auto* f) { return f->stretch == stretch; });
    uint16_t best_stretch = stretch;
    // narrower keeps the largest stretch below the request and wider the smallest above it, with
    // -1 and 100 meaning none. Asking for 5 among 3 and 7 prefers narrower and gives 3; asking for
    // 7 among 3 and 5 finds nothing wider and takes 5.
    if (!exact) {
        int narrower = -1, wider = 100;
        for (auto* f : c) {
            if (f->stretch < stretch)
                narrower = std::max<int>(narrower, f->stretch);
            else
                wider = std::min<int>(wider, f->stretch);
        }
        bool prefer_narrow = stretch <= STRETCH_NORMAL;
        if (prefer_narrow)
            best_stretch = uint16_t(narrower >= 0 ? narrower : wider);
        else
            best_stretch = uint16_t(wider < 100 ? wider : narrower);
    }
    std::erase_if(c, [&](auto* f) { return f->stretch != best_stretch; });

    // Style: italic falls back to oblique then normal; normal to oblique then italic.
    std::array<FontStyle, 3> order =
        style == FontStyle::Italic    ? std::array{FontStyle::Italic, FontStyle::Oblique, FontStyle::Normal}
        : style == FontStyle::Oblique ? std::array{FontStyle::Oblique, FontStyle::Italic, FontStyle::Normal}
                                      : std::array{FontStyle::Normal, FontStyle::Oblique, FontStyle::Italic};
    // The first style in order that any candidate has is kept and the others are dropped.
    for (FontStyle s : order) {
        if (std::any_of(c.begin(), c.end(), [&](auto* f) { return f->style == s; })) {
            std::erase_if(c, [&](auto* f) { return f->style != s; });
            break;
        }
    }

    // Weight: exact; for 400..500 the heavier weights up to 500, then lighter
    // descending, then heavier; below 400 lighter first; above 500 heavier first.
    auto cost = [&](uint16_t w) -> long {
        if (w == weight) return 0;
        if (weight >= 400 && weight <= 500) {
            if (w > weight && w <= 500) return w - weight;
            if (w < weight) return 1000 + (weight - w);
            return 3000 + (w - 500);
        }
        if (weight < 400) return w < weight ? (weight - w) : 2000 + (w - weight);
        return w > weight ? (w - weight) : 2000 + (weight - w);
    };
    // Asking for 400 among 300, 500 and 600 costs 1100, 100 and 3100, so 500 wins. Asking for 700
    // among 600 and 900 costs 2100 and 200, so 900 wins. Ties keep the earliest candidate in
    // faces_ order.
    const FaceInfo* best = nullptr;
    long best_cost = 0;
    for (auto* f : c) {
        long k = cost(f->weight);
        if (!best || k < best_cost) {
            best = f;
            best_cost = k;
        }
    }
    // Every candidate sharing the best cost stays, so same-weight faces from different files reach
    // the tie-break below.
    std::erase_if(c, [&](auto* f) { return cost(f->weight) != best_cost; });
    if (c.size() < 2) return best;

    // Several files offer the same face (say two releases of one family): take the
    // one fontconfig prefers, so the choice is what fc-match reports and does not
    // hang on directory order. Faces fontconfig does not list (in-memory ones) come last.
    auto same_file = [](const std::string& a, const std::string& b) {
        if (a == b) return true;
        struct stat sa {}, sb {};
        return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
               sa.st_ino == sb.st_ino;
    };
    // Only the first survivor's weight and slant are passed to fontconfig_order.
    const bool slanted = c.front()->style != FontStyle::Normal;
    // The first fontconfig entry matching a candidate's face index and file wins. same_file
    // compares paths, then device and inode, so a path reached through a link still matches.
    // In-memory faces have no path and are never picked here.
    for (const auto& [path, index] : fontconfig_order(family, c.front()->weight, slanted))
        for (auto* f : c)
            if (!f->path.empty() && f->index == index && same_file(f->path, path)) return f;
    // When fontconfig lists none of them, best is the earliest lowest-cost candidate in faces_,
    // which puts indexed files before the embedded faces added by font_db.
    return best;
}

// Rereads the whole file, or copies the in-memory bytes, into a buffer the returned FontData
// shares. Only std::bad_alloc is caught; other exceptions reach the caller.
std::optional<core::FontData> FontDb::load(const FaceInfo& face) const {
    try {
        std::vector<uint8_t> bytes;
        if (face.path.empty()) {
            bytes.assign(face.memory.begin(), face.memory.end());
        } else {
            Fd fd(face.path);
            if (fd.get() < 0) return std::nullopt;
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
                uint64_t(st.st_size) > MAX_FONT_FILE)
                return std::nullopt;
            bytes.resize(static_cast<std::size_t>(st.st_size));
            // A file that shrank since fstat makes read_all fail, and the face counts as missing.
            if (!read_all(fd.get(), 0, bytes.size(), bytes.data())) return std::nullopt;
        }
        // The file may have changed since it was indexed.
        if (!face_is_usable(bytes, face.index)) return std::nullopt;
        return core::FontData{core::make_shared_buf(std::move(bytes)), face.index};
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // counts as not found; the embedded faces remain
    }
}

const FontDb& font_db() {
    // If this lambda throws, the static stays uninitialised and the next call runs it again; once
    // it returns, every caller gets the same database. The fixed directories are walked only when
    // the configuration yields none.
    static const FontDb* const DB = [] {
        auto owner = std::make_unique<FontDb>();  // freed if indexing throws; retried next call
        FontDb* db = owner.get();
        if (!db->load_system_config()) {
            db->load_dir("/usr/share/fonts/");
            db->load_dir("/usr/local/share/fonts/");
            // Home directories are walked only when HOME is set and not empty.
            if (const char* home = std::getenv("HOME"); home && *home) {
                db->load_dir(std::string(home) + "/.fonts");
                db->load_dir(std::string(home) + "/.local/share/fonts");
            }
        }
        // The four embedded styles are added after all files, so they come last in faces_ and lose
        // ties to file faces of the same family.
        db->add_memory(liberation_sans_bytes(false, false));
        db->add_memory(liberation_sans_bytes(true, false));
        db->add_memory(liberation_sans_bytes(false, true));
        db->add_memory(liberation_sans_bytes(true, true));
        return owner.release();  // never freed: process-wide state
    }();
    return *DB;
}

}  // namespace quillmar::fonts
