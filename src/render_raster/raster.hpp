// The one adapter between the renderer and the 2D rasteriser (AGG). Everything
// the renderer asks of the rasteriser goes through these few operations; all
// coordinates handed over are 32-bit floats.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmar::render_raster {

// An allocator whose resize leaves new bytes unset: a raster's pages are then
// first touched by the tasks that fill them, in parallel, not zeroed up front.
template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Zeroed by calloc, whose large blocks come straight from the kernel: pages
// that nothing is drawn into are never touched. Masks and group layers are as
// large as their target but often hold little.
template <class T>
struct CallocAllocator : UninitAllocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = CallocAllocator<U>;
    };
    CallocAllocator() = default;
    template <class U>
    CallocAllocator(const CallocAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = std::calloc(n ? n : 1, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
};
template <class T, class U>
bool operator==(const CallocAllocator<T>&, const CallocAllocator<U>&) noexcept {
    return true;
}
// Bytes that read as zero once resized from empty.
using ZeroedBytes = std::vector<uint8_t, CallocAllocator<uint8_t>>;

// A premultiplied RGBA8 pixmap that owns its pixels.
struct Pixmap {
    uint32_t width = 0, height = 0;
    PixelBuffer data;  // width * height * 4 bytes, rows top to bottom
};

// A view of premultiplied RGBA8 pixels (a whole pixmap or one band of it).
struct Canvas {
    uint8_t* data = nullptr;
    uint32_t width = 0, height = 0;
};

// 8-bit coverage of the same size as the canvas it restricts.
struct Mask {
    uint32_t width = 0, height = 0;
    ZeroedBytes data;
};

struct RasterAffine {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    bool finite() const;
};

// Straight RGBA, each in [0, 1].
struct Paint {
    float r = 0, g = 0, b = 0, a = 1;
};

enum class RasterCap : uint8_t { Butt, Round, Square };
enum class RasterJoin : uint8_t { Miter, Round, Bevel };
enum class RasterFill : uint8_t { NonZero, EvenOdd };

struct RasterStroke {
    float width = 1;
    float miter_limit = 4;
    RasterCap cap = RasterCap::Butt;
    RasterJoin join = RasterJoin::Miter;
    std::vector<float> dash;  // empty: solid; otherwise a valid even-length list, phase 0
};

enum class Verb : uint8_t { Move, Line, Quad, Cubic, Close };

struct RasterPath {
    std::vector<Verb> verbs;
    std::vector<float> pts;  // x, y pairs in verb order
    float left = 0, top = 0, right = 0, bottom = 0;

    // The path mapped through m, or none when a point becomes non-finite.
    std::optional<RasterPath> transformed(const RasterAffine& m) const;
};

// Builds a RasterPath: a move right after a move replaces it, a close right after
// a close is dropped, and drawing after a close restarts at the last move point.
class PathBuilder {
public:
    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float cx, float cy, float x, float y);
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    void close();
    std::size_t points() const { return path_.pts.size() / 2; }
    // None when nothing follows the first move or the bounds are not finite.
    std::optional<RasterPath> finish();

private:
    void ensure_open();
    enum class Last : uint8_t { None, Move, Draw, Close };
    RasterPath path_;
    Last last_ = Last::None;
    float sx_ = 0, sy_ = 0;
    bool drawn_ = false;
};

// Sets every pixel to one premultiplied colour.
void fill_canvas(Canvas c, const uint8_t premul[4]);

void fill_path(Canvas c, const RasterPath& p, const Paint& paint, RasterFill rule, const RasterAffine& m,
               const Mask* mask);
void stroke_path(Canvas c, const RasterPath& p, const Paint& paint, const RasterStroke& s, const RasterAffine& m,
                 const Mask* mask);
// A path flattened (and, for strokes, dashed) once for several draws whose
// matrices differ only in translation, such as the bands of one render.
struct Prepared;
std::shared_ptr<const Prepared> prepare_fill(const RasterPath& p, const RasterAffine& m);
std::shared_ptr<const Prepared> prepare_stroke(const RasterPath& p, const RasterStroke& s, const RasterAffine& m);
// Draws a prepared path; m must have the linear part it was prepared with.
void fill_prepared(Canvas c, const Prepared& p, const Paint& paint, RasterFill rule, const RasterAffine& m,
                   const Mask* mask);
void stroke_prepared(Canvas c, const Prepared& p, const Paint& paint, const RasterAffine& m, const Mask* mask);

// A glyph outline in font units (y up) placed at pen origin (ox, oy) with k
// points per unit: point (x, y) becomes (ox + x * k, oy - y * k) in 32-bit floats.
struct PlacedGlyph {
    const Verb* verbs = nullptr;
    std::size_t count = 0;  // verbs
    const float* pts = nullptr;  // x, y pairs in verb order
    float k = 1, ox = 0, oy = 0;
    // Local bounds of every placed point, when known (glyph_bounds).
    bool bounded = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// What glyph fills keep between calls on one thread: a page of text allocates
// its rasteriser cells and scanline once per worker. A task takes its thread's
// scratch once and uses it only while it runs.
struct GlyphScratch;
GlyphScratch& glyph_scratch();
// Fills the placed outline with the non-zero rule, giving exactly the pixels of
// fill_path on the path a PathBuilder makes of the placed points, but streamed
// into the scratch's cell grid (or, for glyphs too large for one, its
// rasteriser): nothing is allocated once that has warmed up.
// False, with nothing drawn, when the outline needs the general path (strips
// for very heavy outlines, column windows for very wide canvases).
bool fill_glyph(GlyphScratch& scratch, Canvas c, const PlacedGlyph& g, const Paint& paint, const RasterAffine& m,
                const Mask* mask);

// Fills the path into a fresh coverage mask (all zero): each pixel gets its coverage.
void fill_mask(Mask& mask, const RasterPath& p, RasterFill rule, const RasterAffine& m);
// Draws src with its pixel (0, 0) at the origin of m, nearest-neighbour sampling,
// source-over at the given opacity.
void draw_pixmap(Canvas c, const Pixmap& src, float opacity, const RasterAffine& m, const Mask* mask);
// Composites a layer of the canvas's size onto it, source-over at the opacity:
// what draw_pixmap does for such a pixmap, the identity and no mask.
void composite_layer(Canvas c, const uint8_t* layer, float opacity);
// The 8-bit opacity composite_layer applies (0 leaves the canvas as it is).
uint8_t layer_opacity(float opacity);
// Draws a width x height source (straight alpha when `straight`, else
// premultiplied) placed by an unrotated, unflipped m that keeps every edge of
// its pixel grid within half a pixel of the device grid over its whole size:
// each source pixel lands on one device pixel, the edge pixels at the
// rasteriser's coverage, as draw_pixmap's nearest-neighbour spans give within
// one level. False, drawing nothing, for any other m.
bool draw_near_aligned(Canvas c, const uint8_t* px, std::size_t len, uint32_t width, uint32_t height, bool straight,
                       const RasterAffine& m, const Mask* mask);
// Whether draw_near_aligned would take a width x height source placed by m.
bool near_grid(const RasterAffine& m, uint32_t width, uint32_t height);
// True when m is finite and places pixels unscaled at whole-pixel offsets.
bool is_aligned(const RasterAffine& m);
// Draws straight (not premultiplied) RGBA pixels as draw_pixmap would draw their
// premultiplied copy, when m is aligned; false, drawing nothing, otherwise.
bool draw_straight_aligned(Canvas c, const uint8_t* rgba, std::size_t len, uint32_t width, uint32_t height,
                           float opacity, const RasterAffine& m, const Mask* mask);

}  // namespace quillmar::render_raster
