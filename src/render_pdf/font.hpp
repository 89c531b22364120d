// One embedded font: a font file seen by the document, the glyphs drawn with it
// and the text each glyph stands for. At the end it is subset with HarfBuzz and
// written as a Type 0 font with Identity-H encoding and a ToUnicode map.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.hpp"
#include "render_pdf/syntax.hpp"

namespace quillmar::text {
struct ParsedFace;
}

namespace quillmar::render_pdf {

// Texts for the ToUnicode map that differ from the extraction texts the writer
// is given for the next glyphs drawn: entry i (when set) is what the i-th call of
// PdfFont::use on this thread maps its glyph to, while the text given to use()
// still goes to /ActualText. Readers of the map alone then find every glyph's
// own characters, readers of /ActualText the whole cluster on one glyph. The
// renderer sets them around one draw and clears them (nullptr) right after.
void set_map_texts(const std::vector<std::optional<std::string_view>>* texts);

class PdfFont {
public:
    // nullptr when the bytes hold no usable face at that index.
    static std::unique_ptr<PdfFont> create(const core::SharedBytes& data, uint32_t index);
    PdfFont(const PdfFont&) = delete;
    PdfFont& operator=(const PdfFont&) = delete;

    // Records that glyph gid is drawn standing for `text` (UTF-8). Returns true
    // when the glyph's extraction text cannot come from the ToUnicode map (another
    // text was mapped to it before, the text is empty or too long, or the map
    // takes another text set by set_map_texts) so the caller must mark it with
    // /ActualText.
    bool use(uint16_t gid, std::string_view text);
    // Advance width in thousandths of an em, as written to the W array.
    float width(uint16_t gid);

    // Writes the Type 0 font into object `type0_num` and its descendants.
    // base_names holds the BaseFont names already used in the document.
    void embed(ObjectTable& objects, uint32_t type0_num, std::set<std::string>& base_names) const;

private:
    PdfFont() = default;

    struct Slot {
        float width = 0;
        bool width_known = false;
        bool used = false;
        bool mapped = false;     // unicode holds the ToUnicode text
        std::u16string unicode;
    };
    Slot& slot(uint16_t gid);

    std::shared_ptr<const text::ParsedFace> parsed_;  // from the text library's face cache
    core::SharedBytes data_;                          // the file, whose address names cut programs
    uint32_t index_ = 0;
    unsigned upem_ = 1000;
    unsigned glyph_count_ = 0;
    std::vector<Slot> slots_;  // indexed by glyph id, grown on demand
};

}  // namespace quillmar::render_pdf
