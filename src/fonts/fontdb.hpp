// The host font database: face records indexed from the font directories the
// system configuration names (or fixed directories), plus in-memory faces. Records
// hold names and style only; bytes are read when a face is chosen.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::fonts {

enum class FontStyle : uint8_t { Normal = 0, Italic = 1, Oblique = 2 };

inline constexpr uint16_t STRETCH_NORMAL = 5;  // OS/2 usWidthClass scale, 1..9

struct FaceInfo {
    std::vector<std::string> families;  // the first one is the one reported
    std::string postscript_name;
    std::string path;                 // empty for an in-memory face
    std::span<const uint8_t> memory;  // in-memory faces only; outlives the database
    uint32_t index = 0;
    uint16_t weight = 400;
    uint16_t stretch = STRETCH_NORMAL;
    FontStyle style = FontStyle::Normal;
};

class FontDb {
public:
    // Reads the fontconfig configuration (FONTCONFIG_FILE honoured) and indexes every
    // directory it names; returns whether it named any directory.
    bool load_system_config();
    // Indexes every font file (.ttf .otf .ttc .otc) under dir, subdirectories included.
    void load_dir(const std::string& dir);
    // Indexes the faces of a font file.
    void load_file(const std::string& path);
    // Indexes an in-memory font; the bytes must live as long as the database.
    void add_memory(std::span<const uint8_t> bytes);
    // CSS Fonts Level 3 match inside the family named exactly `family`; nullptr if none.
    const FaceInfo* query(std::string_view family, uint16_t weight, uint16_t stretch, FontStyle style) const;
    // Copies the face's whole file into a new shared buffer; nullopt when it cannot
    // be read or does not parse as a font.
    std::optional<core::FontData> load(const FaceInfo& face) const;
    std::span<const FaceInfo> faces() const { return faces_; }

private:
    struct Source;
    void index_source(const Source& src, const std::string& path, std::span<const uint8_t> memory);
    void walk(const std::string& dir, int depth);
    std::vector<FaceInfo> faces_;
    std::set<std::pair<uint64_t, uint64_t>> seen_dirs_, seen_files_;  // (device, inode)
};

// The process-wide database, built on first call (thread-safe) and never rebuilt.
const FontDb& font_db();

}  // namespace quillmar::fonts
