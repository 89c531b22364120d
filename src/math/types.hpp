// The math engine's data: drawing instructions, typeset boxes and the items of a
// math list. Positions are points relative to the box origin (left end of the
// baseline), y downwards like the scene.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/scene.hpp"

namespace quillmar::math {

// A glyph of the primary math face at a size; used for script kerning.
struct GlyphRef {
    uint16_t glyph_id = 0;
    float size = 0;
};

struct GlyphsDraw {
    core::GlyphRun run;
    float dx = 0, dy = 0;  // added to the run's origin
    std::optional<core::Color> color;
};

struct FillDraw {
    core::Path path;
    std::optional<core::Color> color;
    float dx = 0, dy = 0;  // translation still to apply to the path
};

struct StrokeDraw {
    core::Path path;
    float width = 0;
    std::optional<core::Color> color;
    float dx = 0, dy = 0;  // translation still to apply to the path
};

// An absent colour means the colour the caller gives the whole label.
using Draw = std::variant<GlyphsDraw, FillDraw, StrokeDraw>;

// A drawing list that moves as a whole in constant time: the draws keep their own
// offsets relative to one shared shift, and joining two lists re-bases only the
// shorter one, so nested constructions never move a long list level after level.
class DrawList {
public:
    bool empty() const { return front_.empty() && back_.empty(); }
    std::size_t size() const { return front_.size() + back_.size(); }
    // Adds a draw positioned in this list's own coordinates.
    void push_back(Draw d);
    void push_front(Draw d);
    // Appends the draws of other, moved by (dx, dy).
    void append(DrawList&& other, float dx, float dy);
    // Gives every draw that has no colour this one.
    void fill_color(core::Color c);
    // The draws in order with their offsets made final; leaves the list empty.
    std::vector<Draw> take();

private:
    void rebase(Draw& d, float dx, float dy);
    std::vector<Draw> front_;  // prepended draws, last first
    std::vector<Draw> back_;
    float sx_ = 0, sy_ = 0;  // position of a draw = its own offset + this shift
};

struct Layout {
    DrawList draws;
    std::optional<GlyphRef> first;  // leftmost glyph, only when from the primary math face
    std::optional<GlyphRef> last;   // rightmost glyph, same rule
    float width = 0, ascent = 0, depth = 0;
    float italic = 0;  // italic correction of the rightmost glyph
};

// A horizontal list under construction.
using Hbuild = Layout;

enum class AtomClass : uint8_t { Ord = 0, Op = 1, Bin = 2, Rel = 3, Open = 4, Close = 5, Punct = 6, Inner = 7 };

enum class Alphabet : uint8_t {
    Default = 0,  // math italic letters, upright digits
    Upright = 1,
    Bold = 2,
    Italic = 3,
    BoldItalic = 4,
    DoubleStruck = 5,
    Script = 6,
    Fraktur = 7,
    SansSerif = 8,
    SansSerifBold = 9,
    Monospace = 10,
};

struct Item {
    Layout layout;
    bool is_space = false;  // explicit space: transparent for spacing and class rules
    uint8_t limits = 2;     // 0 beside, 1 above/below, 2 decided by display mode
    AtomClass cls = AtomClass::Ord;
};

struct Segment {
    bool is_math = false;
    std::string text;  // UTF-8
};

}  // namespace quillmar::math
