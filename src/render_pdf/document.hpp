// The PDF document writer: one page drawn through a Surface (origin top-left, y
// down, points), fonts, images, form objects, transparency groups, a tagged
// structure and metadata, serialised by finish().
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scene.hpp"
#include "render_pdf/font.hpp"
#include "render_pdf/syntax.hpp"

namespace quillmar::render_pdf {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Fill {
    Rgb color;
    float opacity = 1.0f;
    core::FillRule rule = core::FillRule::NonZero;
};

struct Stroke {
    Rgb color;
    float opacity = 1.0f;
    float width = 1.0f;
    float miter_limit = 10.0f;
    core::LineCap cap = core::LineCap::Butt;
    core::LineJoin join = core::LineJoin::Miter;
    std::optional<std::vector<float>> dash;
    float dash_phase = 0;  // where the pattern starts, in path units
};

// A path of moves, lines, cubic curves and closes in single precision; quadratic
// segments are raised to cubics when added.
struct PdfPath {
    enum Verb : uint8_t { Move, Line, Cubic, Close };
    std::vector<Verb> verbs;
    std::vector<float> pts;  // x, y pairs: one per Move/Line, three per Cubic
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounds of all points
};

// Builds a PdfPath: a move right after a move replaces it, segments after a close
// start again at the last start point, redundant closes are dropped.
class PathBuilder {
public:
    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float cx, float cy, float x, float y);
    void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    void close();
    // Room for this many elements of moves and lines.
    void reserve(size_t elements);
    // None for an empty path, a path of a single element, or non-finite points.
    std::optional<PdfPath> finish();

private:
    void inject_move();
    PdfPath p_;
    bool move_required_ = true;
    float start_x_ = 0, start_y_ = 0;  // last move-to point
    float cur_x_ = 0, cur_y_ = 0;
};

struct Matrix {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    static Matrix translate(float x, float y) { return {1, 0, 0, 1, x, y}; }
};

// One glyph of a glyph run; advances and offsets in units of the font size, the
// text range indexes the run's text.
struct PdfGlyph {
    uint16_t id = 0;
    float x_advance = 0, y_advance = 0;
    float x_offset = 0, y_offset = 0;  // y up
    size_t text_start = 0, text_end = 0;
};

using FontId = uint32_t;     // index into the document's fonts
using XObjectId = uint32_t;  // object number of an image or form

class Document;

// A content stream being recorded: the page, or a form object.
class Surface {
public:
    ~Surface();
    void push_transform(const Matrix& m);
    void push_clip(const PdfPath& path, core::FillRule rule);
    // Everything until the matching pop is composited as one group at that opacity.
    void push_opacity(float opacity);
    void pop();

    // Fills, then strokes; either may be absent.
    void draw_path(const PdfPath& path, const Fill* fill, const Stroke* stroke);
    // The same with the path's operators already written by path_text, for a
    // shape drawn many times.
    void draw_path(const PdfPath& path, std::string_view text, const Fill* fill, const Stroke* stroke);
    static std::string path_text(const PdfPath& path);
    // Room for about `count` more drawings of `each` bytes of content.
    void reserve(size_t count, size_t each);
    void draw_glyphs(float x, float y, FontId font, float size, std::span<const PdfGlyph> glyphs,
                     std::string_view text, const Fill& fill);
    // Paints an image into the rectangle (0, 0)-(w, h) of the current space.
    void draw_image(XObjectId image, float w, float h);
    void draw_form(XObjectId form);

    // Marked content around everything drawn until end_marked: /Figure with an MCID.
    int begin_figure();
    void end_marked();

private:
    friend class Document;
    struct GState;
    struct Frame;
    enum class Push : uint8_t { Q, Group, Dead };

    Surface(Document* doc, bool inherits_state, double page_w, double page_h);
    Frame& top();
    GState& gs();
    bool dead() const { return dead_ > 0; }
    void write_path(const PdfPath& path);
    void set_fill(const Fill& f);
    void set_stroke(const Stroke& s);
    void set_alpha(std::optional<float> fill_alpha, std::optional<float> stroke_alpha);
    void use_resource(char kind, uint32_t num);
    void extend_bounds(float x0, float y0, float x1, float y1);

    Document* doc_;
    std::vector<std::unique_ptr<Frame>> frames_;  // [0] is this surface's own stream
    std::vector<Push> pushes_;
    int dead_ = 0;           // pushes of unusable transforms still open
    int next_mcid_ = 0;
    double page_w_, page_h_;  // for the extent of transparency groups
    bool has_bounds_ = false;
    double bx0_ = 0, by0_ = 0, bx1_ = 0, by1_ = 0;  // content bounds (forms)
};

struct Metadata {
    std::optional<std::string> title;
    std::string language;
    std::string producer;
};

class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The one page, w x h points.
    Surface& start_page(float w, float h);
    void finish_page();

    // None when the bytes cannot be parsed as a face.
    std::optional<FontId> create_font(const core::SharedBytes& data, uint32_t index);
    // An RGBA8 image (straight alpha, rows top first); a soft mask is added when
    // any alpha is below 255.
    XObjectId create_image(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

    // A reusable drawing: record into the returned surface, then finish_form.
    std::unique_ptr<Surface> begin_form();
    XObjectId finish_form(Surface& form);

    // Structure tree with one Figure owning the page's marked content mcid.
    void set_figure(std::string alt, int mcid);
    void set_metadata(Metadata m);

    // The file. Throws WriterError.
    std::string finish();

private:
    friend class Surface;
    uint32_t ext_gstate(float fill_alpha, float stroke_alpha);
    // Writes a form XObject from a finished content stream; returns its number.
    // With `share`, a form whose dictionary and content equal an earlier shared
    // one's is that form (tick marks of every axis draw the same few shapes).
    uint32_t write_form(Surface::Frame& frame, const double bbox[4], bool group, bool share = false);
    std::string resources(const Surface::Frame& frame) const;

    ObjectTable objects_;
    uint32_t catalog_, pages_;
    uint32_t page_ = 0, contents_ = 0;
    float page_w_ = 0, page_h_ = 0;
    std::unique_ptr<Surface> page_surface_;
    bool page_done_ = false;
    std::string page_dict_;  // page dictionary up to the keys finish() adds
    bool transparency_ = false;  // the page gets a transparency group
    std::vector<std::unique_ptr<PdfFont>> fonts_;
    std::vector<uint32_t> font_objs_;
    std::map<std::pair<int, int>, uint32_t> gstates_;
    std::map<std::string, uint32_t> shared_forms_;  // dictionary, newline, content
    std::optional<std::pair<std::string, int>> figure_;
    std::optional<Metadata> metadata_;
};

}  // namespace quillmar::render_pdf
