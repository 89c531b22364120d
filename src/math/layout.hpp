// The math engine: labels that mix plain text with TeX-like mathematics between
// dollar signs become one typeset box with a drawing list.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fonts/resolve.hpp"
#include "math/font.hpp"
#include "math/tables.hpp"
#include "math/types.hpp"

namespace quillmar::math {

// Deeper nesting than this is set as the raw characters, so no input can exhaust the stack.
inline constexpr int MAX_DEPTH = 256;
// Stack a nesting level must leave for what runs below it (shaping, composition);
// a thread with less left sets the rest of the label as at the depth limit.
inline constexpr std::size_t STACK_RESERVE = 64 * 1024;

// Splits a label into alternating text and math segments, starting with text.
std::vector<Segment> split_segments(std::string_view text);

// Typesets a label; draws are relative to the left end of the baseline.
Layout build_layout(const fonts::MathFontSet& fonts, std::string_view text, float size);

// The unknown commands met in the math segments of a label, in order, duplicates kept.
std::vector<std::string> unknown_commands(const fonts::MathFontSet& fonts, std::string_view text, float size);

// Appends the draws of layout to target, moved by (dx, dy). Metrics are the caller's.
void place(Hbuild& target, Layout&& layout, float dx, float dy);
// Moves every point of path by (dx, dy).
core::Path translate_path(core::Path path, float dx, float dy);
// A run of one glyph at (0, 0) whose text is the character's UTF-8 encoding.
core::GlyphRun single_glyph_run(const core::FontData& font, uint16_t glyph_id, char32_t codepoint, float advance,
                                float size);
// Joins items into one box with TeX's inter-atom spacing.
Layout assemble(std::vector<Item>&& items, int style, float size);
// The plain text segment of a label, shaped with per-character fallback.
Layout shaped_text_layout(const core::FontData& face, std::span<const core::FontData> fallbacks, std::string_view text,
                          float size);
// "#rgb", "rgba", "#rrggbb" or "rrggbbaa", trimmed; nullopt for anything else.
std::optional<core::Color> parse_hex_color(std::u32string_view text);

std::string to_utf8(std::u32string_view s);
std::u32string from_utf8(std::string_view s);

// State for one math span.
class Engine {
public:
    Engine(MathFont math, std::optional<MathFont> secondary, const fonts::MathFontSet& fonts, std::string_view text,
           float size);

    std::size_t length() const { return chars_.size(); }
    std::vector<Item> parse_items(std::size_t start, std::size_t end, Alphabet alphabet, int style, bool display,
                                  float size, int depth = 0);
    const std::vector<std::string>& unknown() const { return unknown_; }

    // Boxes of single characters and runs.
    Layout styled_glyph_box(char32_t c, Alphabet alphabet, float size) const;
    Layout math_glyph_box(char32_t c, float size) const;
    std::optional<Layout> plain_glyph_box(const MathFont* face, char32_t c, bool slanted, float size) const;
    Layout text_run(std::string_view text, float size) const;
    Layout upright_run(std::u32string_view text, float size) const;

private:
    struct Arg {
        std::size_t begin, end;  // the argument's characters
        std::size_t next;        // position after it
    };
    // A face for a character: the primary math face, or the secondary one when only it has it.
    struct Pick {
        const MathFont* face;
        uint16_t glyph;
        bool primary;
    };

    // The state a list is read in.
    struct Ctx {
        std::size_t end;
        Alphabet alphabet;
        int style;
        bool display;
        float size;
        int depth;
    };

    // Each reads one construction starting at pos (or after its command name),
    // appends its item and returns the position after it. Kept out of line so
    // that a level of nesting costs only the frame of the construction in use.
    [[gnu::noinline]] std::size_t parse_command(std::size_t pos, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] void simple_command(std::u32string_view name, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] std::size_t group(std::size_t pos, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] std::size_t scripts(std::size_t pos, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] void glyph_item(char32_t c, const Ctx& cx, std::vector<Item>& items) const;
    [[gnu::noinline]] Item raw_item(std::size_t start, std::size_t end, float size) const;
    [[gnu::noinline]] std::size_t styled(std::size_t after, Alphabet alphabet, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] std::size_t text_command(std::size_t after, bool text, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] std::size_t fraction_command(std::size_t after, bool binom, const Ctx& cx,
                                                   std::vector<Item>& items);
    [[gnu::noinline]] std::size_t sqrt_command(std::size_t after, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] std::size_t left_command(std::size_t pos, std::size_t after, const Ctx& cx,
                                               std::vector<Item>& items);
    [[gnu::noinline]] Layout colored(Layout&& body, std::u32string_view color_text, bool box, float size) const;
    [[gnu::noinline]] Layout script_list(std::size_t from, std::size_t end, const Ctx& cx, std::size_t& next);
    [[gnu::noinline]] std::size_t color_command(std::size_t after, bool box, const Ctx& cx, std::vector<Item>& items);
    [[gnu::noinline]] std::size_t accent_command(std::size_t after, tables::Accent kind, const Ctx& cx,
                                                 std::vector<Item>& items);
    [[gnu::noinline]] std::size_t environment(std::size_t pos, const Ctx& cx, std::vector<Item>& items);

    struct Cell {
        std::size_t begin, end;
    };
    struct Matrix {
        std::u32string name;
        std::vector<std::vector<Cell>> rows;
        std::size_t next = 0;  // position after \end{name}
    };
    [[gnu::noinline]] Matrix read_matrix(std::size_t pos, std::size_t end) const;
    [[gnu::noinline]] Layout matrix_block(const std::u32string& name, std::vector<std::vector<Layout>>& cells,
                                          float size) const;
    std::pair<std::u32string_view, std::size_t> read_command(std::size_t pos, std::size_t end) const;
    Arg read_arg(std::size_t pos, std::size_t end) const;
    void index_structure();
    // The partner of the brace or command at pos when it lies in [from, end), else end.
    std::size_t matching(std::size_t pos, std::size_t from, std::size_t end) const;
    std::pair<char32_t, std::size_t> read_delim(std::size_t pos, std::size_t end) const;
    std::size_t skip_spaces(std::size_t pos, std::size_t end) const;
    Layout set_list(std::size_t begin, std::size_t end, Alphabet alphabet, int style, bool display, float size,
                    int depth);
    std::u32string_view raw(std::size_t begin, std::size_t end) const;
    Pick pick_math(char32_t c) const;

    // Constants of the primary face in points at size, or the fallback (in ems) without a MATH table.
    float constant(int offset, float size, float fallback_em) const;
    float script_scale(int offset, float fallback) const;
    float script_size(float size, int style) const;
    float axis(float size) const;

    // Constructions.
    [[gnu::noinline]] Item attach_scripts(Item&& base, std::optional<Layout>&& sup, std::optional<Layout>&& sub,
                                          bool display, float size);
    [[gnu::noinline]] Layout scripts_beside(Layout&& base, std::optional<Layout>&& sup, std::optional<Layout>&& sub,
                                            float size) const;
    [[gnu::noinline]] Layout limits(Layout&& base, std::optional<Layout>&& sup, std::optional<Layout>&& sub,
                                    float size) const;
    [[gnu::noinline]] Layout fraction(Layout&& num, Layout&& den, bool binom, float size) const;
    [[gnu::noinline]] Layout radical(Layout&& body, std::optional<Layout>&& index, float size) const;
    // Glyph or vertical variant var of p, centred on the math axis.
    Layout axis_centred(const Pick& p, uint16_t var, char32_t c, float size) const;
    [[gnu::noinline]] Layout stretchy_delim(char32_t c, float target, float size) const;
    [[gnu::noinline]] Layout make_delim(Layout&& body, char32_t left, char32_t right, float size) const;
    [[gnu::noinline]] Layout op_glyph(char32_t c, bool display, float size) const;
    [[gnu::noinline]] Layout accent(Layout&& x, tables::Accent kind, float size) const;

    MathFont math_;
    std::optional<MathFont> secondary_;
    const fonts::MathFontSet& fonts_;
    std::optional<MathFont> body_[4];  // regular, italic, bold, bold-italic
    std::optional<MathFont> symbols_;
    std::u32string chars_;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> match_;          // '{' -> '}', \left -> \right, \begin -> \end
    std::vector<std::size_t> next_rbracket_;  // index of the first ']' at or after i
    std::vector<std::string> unknown_;
};

}  // namespace quillmar::math
