// Segmentation, the reading loop, command dispatch, glyph choice and assembly.
#include <algorithm>
#include <cmath>

#include "core/parallel.hpp"
#include "math/layout.hpp"
#include "text/shape.hpp"
#include "text/vmetrics.hpp"

namespace quillmar::math {

namespace {

using tables::CommandKind;

// ASCII letters only; this decides where a control word ends.
bool is_letter(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The spacing table, row = previous class, column = this class. A code c adds
// (|c| + 2)/18 em; negative codes apply in text style only.
constexpr int8_t SPACING[8][8] = {
    {0, 1, -2, -3, 0, 0, 0, -1},      // Ord
    {1, 1, 0, -3, 0, 0, 0, -1},       // Op
    {-2, -2, 0, 0, -2, 0, 0, -2},     // Bin
    {-3, -3, 0, 0, -3, 0, 0, -3},     // Rel
    {0, 0, 0, 0, 0, 0, 0, 0},         // Open
    {0, 1, -2, -3, 0, 0, 0, -1},      // Close
    {-1, -1, 0, -1, -1, -1, -1, -1},  // Punct
    {-1, 1, -2, -3, -1, 0, -1, -1},   // Inner
};

}  // namespace

// ---------------------------------------------------------------- utilities

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        // Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD; everything
        // else uses the standard 1–4 byte encodings.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u32string from_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        out.push_back(text::decode_utf8(s, i, len));
        // Always advances at least one byte, so the loop ends even if the decoder reports zero
        // length.
        i += std::max<std::size_t>(len, 1);
    }
    return out;
}

core::Path translate_path(core::Path path, float dx, float dy) {
    for (auto& e : path) {
        int n = e.npoints();
        for (int i = 0; i < n; ++i) {
            e.p[i].x += static_cast<double>(dx);
            e.p[i].y += static_cast<double>(dy);
        }
    }
    return path;
}

// Every Draw alternative has dx/dy offsets, and this shifts whichever one is held.
void DrawList::rebase(Draw& d, float dx, float dy) {
    std::visit(
        [&](auto& x) {
            x.dx += dx;
            x.dy += dy;
        },
        d);
}

// Draws are stored relative to the list-wide offset (sx_, sy_). Subtracting it here means take(),
// which adds it back, returns the offset that was given. front_ holds prepended draws in reverse
// order.
void DrawList::push_back(Draw d) {
    rebase(d, -sx_, -sy_);
    back_.push_back(std::move(d));
}

void DrawList::push_front(Draw d) {
    rebase(d, -sx_, -sy_);
    front_.push_back(std::move(d));
}

// Placing `other` at (dx, dy) puts its origin at ox, oy. An empty list simply adopts other's
// storage and offset without touching any draw. Otherwise the smaller list is rebased into the
// larger, so the merged list is at least twice the size of the moved one and each draw moves about
// log2(total) times at most.
void DrawList::append(DrawList&& other, float dx, float dy) {
    const float ox = other.sx_ + dx, oy = other.sy_ + dy;
    if (empty()) {
        front_ = std::move(other.front_);
        back_ = std::move(other.back_);
        sx_ = ox;
        sy_ = oy;
    } else if (other.size() <= size()) {
        // Other's draws keep their drawing order and follow ours: its front_ is read in reverse,
        // then its back_ in order.
        const float rx = ox - sx_, ry = oy - sy_;
        auto add = [&](Draw& d) {
            rebase(d, rx, ry);
            back_.push_back(std::move(d));
        };
        for (auto it = other.front_.rbegin(); it != other.front_.rend(); ++it) add(*it);
        for (Draw& d : other.back_) add(d);
    } else {
        // The longer list keeps its storage; ours goes in front of it.
        const float rx = sx_ - ox, ry = sy_ - oy;
        auto add = [&](Draw& d) {
            rebase(d, rx, ry);
            other.front_.push_back(std::move(d));
        };
        for (auto it = back_.rbegin(); it != back_.rend(); ++it) add(*it);
        for (Draw& d : front_) add(d);
        front_ = std::move(other.front_);
        back_ = std::move(other.back_);
        sx_ = ox;
        sy_ = oy;
    }
    // `other` is left empty with a zero offset, ready for reuse.
    other.front_.clear();
    other.back_.clear();
    other.sx_ = other.sy_ = 0;
}

// Only draws without a colour take `c`, so a colour set deeper in the tree is kept.
void DrawList::fill_color(core::Color c) {
    auto set = [&](Draw& d) {
        std::visit(
            [&](auto& x) {
                if (!x.color) x.color = c;
            },
            d);
    };
    for (Draw& d : front_) set(d);
    for (Draw& d : back_) set(d);
}

// Gives back every draw in order, with the list offset added so each carries its absolute offset,
// and leaves the list empty.
std::vector<Draw> DrawList::take() {
    std::vector<Draw> out;
    out.reserve(size());
    for (auto it = front_.rbegin(); it != front_.rend(); ++it) out.push_back(std::move(*it));
    for (Draw& d : back_) out.push_back(std::move(d));
    for (Draw& d : out) rebase(d, sx_, sy_);
    front_.clear();
    back_.clear();
    sx_ = sy_ = 0;
    return out;
}

// Moves only the draws. Each caller updates width, ascent, depth and glyph refs itself, and must
// read what it needs from `layout` before this call.
void place(Hbuild& target, Layout&& layout, float dx, float dy) {
    target.draws.append(std::move(layout.draws), dx, dy);
}

// A one-glyph run whose text is the codepoint in UTF-8, so the drawn glyph still maps back to its
// character.
core::GlyphRun single_glyph_run(const core::FontData& font, uint16_t glyph_id, char32_t codepoint, float advance,
                                float size) {
    core::GlyphRun run;
    core::PositionedGlyph g;
    g.advance = advance;
    g.glyph_id = glyph_id;
    run.glyphs.push_back(g);
    char32_t cp[1] = {codepoint};
    run.text = to_utf8(std::u32string_view(cp, 1));
    run.font = font;
    run.size = size;
    return run;
}

std::optional<core::Color> parse_hex_color(std::u32string_view text) {
    auto is_space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    auto trim = [&](std::u32string_view s) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        return s;
    };
    // Unicode whitespace may surround the value and follow the optional '#'.
    std::u32string_view s = trim(text);
    if (!s.empty() && s.front() == U'#') s = trim(s.substr(1));
    if (s.size() != 3 && s.size() != 4 && s.size() != 6 && s.size() != 8) return std::nullopt;
    uint8_t d[8];
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= U'0' && c <= U'9')
            d[i] = static_cast<uint8_t>(c - U'0');
        else if (c >= U'a' && c <= U'f')
            d[i] = static_cast<uint8_t>(c - U'a' + 10);
        else if (c >= U'A' && c <= U'F')
            d[i] = static_cast<uint8_t>(c - U'A' + 10);
        else
            return std::nullopt;
    }
    uint8_t ch[4] = {0, 0, 0, 255};
    // Three or four digits give one digit per channel, times 17 (so f → 255). Six or eight give
    // two digits per channel. Alpha defaults to 255. "#f80" gives 255, 136, 0, 255.
    if (s.size() <= 4) {
        for (std::size_t i = 0; i < s.size(); ++i) ch[i] = static_cast<uint8_t>(d[i] * 17);
    } else {
        for (std::size_t i = 0; i < s.size() / 2; ++i) ch[i] = static_cast<uint8_t>(d[2 * i] * 16 + d[2 * i + 1]);
    }
    return core::Color{ch[0], ch[1], ch[2], ch[3]};
}

// ---------------------------------------------------------------- segments

std::vector<Segment> split_segments(std::string_view text) {
    std::vector<Segment> out;
    Segment cur;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 < text.size() && text[i + 1] == '$') {
                cur.text.push_back('$');
                i += 2;
            } else {
                cur.text.push_back('\\');
                i += 1;
            }
        } else if (c == '$') {
            bool next_kind = !cur.is_math;
            out.push_back(std::move(cur));
            cur = Segment{next_kind, {}};
            i += 1;
        } else {
            cur.text.push_back(c);
            i += 1;
        }
    }
    out.push_back(std::move(cur));
    return out;
}

// ---------------------------------------------------------------- plain text

Layout shaped_text_layout(const core::FontData& face, std::span<const core::FontData> fallbacks, std::string_view text,
                          float size) {
    std::vector<core::GlyphRun> runs = text::shape_with_fallback(face, fallbacks, text, size);
    Layout out;
    float width = -0.0f;
    for (auto& run : runs) {
        // Width is the sum of advances over all runs. Ascent and depth are the largest of each
        // run's font metrics, so a fallback font can enlarge the box.
        for (const auto& g : run.glyphs) width += g.advance;
        text::VMetrics vm = text::font_vmetrics(run.font, size);
        out.ascent = std::max(out.ascent, vm.ascent);
        out.depth = std::max(out.depth, vm.descent);
        out.draws.push_back(GlyphsDraw{std::move(run), 0, 0, std::nullopt});
    }
    out.width = width;
    return out;
}

// ---------------------------------------------------------------- assembly

Layout assemble(std::vector<Item>&& items, int style, float size) {
    const std::size_t n = items.size();
    // TeX's binary demotion.
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].is_space || items[i].cls != AtomClass::Bin) continue;
        std::optional<AtomClass> prev, next;
        for (std::size_t j = i; j-- > 0;) {
            if (!items[j].is_space) {
                prev = items[j].cls;
                break;
            }
        }
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!items[j].is_space) {
                next = items[j].cls;
                break;
            }
        }
        bool demote = !prev || *prev == AtomClass::Op || *prev == AtomClass::Bin || *prev == AtomClass::Rel ||
                      *prev == AtomClass::Open || *prev == AtomClass::Punct || !next || *next == AtomClass::Rel ||
                      *next == AtomClass::Close || *next == AtomClass::Punct;
        if (demote) items[i].cls = AtomClass::Ord;
    }

    Layout out;
    float x = 0;
    int prev = -1;  // class of the previous non-space item, -1 for none
    for (std::size_t i = 0; i < n; ++i) {
        Item& it = items[i];
        if (!it.is_space && prev >= 0) {
            // The class is used directly as a table index, so AtomClass values must be 0–7 in the
            // table's row order. Example: Ord then Rel is −3, which in style 0 adds 5/18 em (5 at
            // size 18) and nothing in scripts.
            int code = SPACING[prev][static_cast<int>(it.cls)];
            if (code != 0 && !(code < 0 && style != 0)) x += static_cast<float>(std::abs(code) + 2) * size / 18.0f;
        }
        // First comes from the first item and last/italic from the final one, even when that item
        // is a space with no glyph refs.
        if (i == 0) out.first = it.layout.first;
        if (i + 1 == n) {
            out.last = it.layout.last;
            out.italic = it.layout.italic;
        }
        out.ascent = std::max(out.ascent, it.layout.ascent);
        out.depth = std::max(out.depth, it.layout.depth);
        float w = it.layout.width;
        place(out, std::move(it.layout), x, 0);
        x += w;
        // An explicit space item resets the previous class, so no table space is added around it.
        prev = it.is_space ? -1 : static_cast<int>(it.cls);
    }
    out.width = x;
    return out;
}

// ---------------------------------------------------------------- engine

Engine::Engine(MathFont math, std::optional<MathFont> secondary, const fonts::MathFontSet& fonts, std::string_view text,
               float)
    : math_(std::move(math)), secondary_(std::move(secondary)), fonts_(fonts), chars_(from_utf8(text)) {
    // Body faces are indexed bold × 2 + italic, the order styled_glyph_box reads them in; missing
    // faces stay empty.
    for (int i = 0; i < 4; ++i)
        if (fonts.body[i]) body_[i] = MathFont::open(*fonts.body[i]);
    if (fonts.symbols) symbols_ = MathFont::open(*fonts.symbols);
    index_structure();
}

// Matching pairs are found once for the whole span, so every construction finds
// its end in constant time and nesting cannot make the reading loop rescan.
void Engine::index_structure() {
    // match_ maps each opening position to its closing one, with NONE for anything unmatched.
    // next_rbracket_[i] is the first ']' at or after i, or n when there is none. It has n + 1
    // entries, so a lookup one past the last character is in range.
    const std::size_t n = chars_.size();
    match_.assign(n, NONE);
    next_rbracket_.assign(n + 1, n);
    for (std::size_t i = n; i-- > 0;) next_rbracket_[i] = chars_[i] == U']' ? i : next_rbracket_[i + 1];

    // Braces; a backslash escapes the character after it.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = chars_[i];
        if (c == U'\\') {
            // Skipping the escaped character keeps \{ and \} out of the brace pairs. Unmatched
            // closers are ignored, and unmatched openers keep NONE.
            ++i;
        } else if (c == U'{') {
            open.push_back(i);
        } else if (c == U'}' && !open.empty()) {
            match_[open.back()] = i;
            open.pop_back();
        }
    }
    // \left ... \right and \begin ... \end over the command tokens; the delimiter
    // after \left and \right belongs to its command.
    std::vector<std::size_t> lefts, begins;
    for (std::size_t i = 0; i < n;) {
        if (chars_[i] != U'\\') {
            ++i;
            continue;
        }
        auto [name, q] = read_command(i, n);
        if (name == U"left" || name == U"right") {
            if (name == U"left") {
                lefts.push_back(i);
            } else if (!lefts.empty()) {
                match_[lefts.back()] = i;
                lefts.pop_back();
            }
            q = read_delim(q, n).second;
        } else if (name == U"begin") {
            begins.push_back(i);
        } else if (name == U"end" && !begins.empty()) {
            match_[begins.back()] = i;
            begins.pop_back();
        }
        i = q;
    }
}

// Returns the recorded partner only when it lies in [from, end). Otherwise it returns `end`, which
// every caller reads as "unclosed within this span".
std::size_t Engine::matching(std::size_t pos, std::size_t from, std::size_t end) const {
    std::size_t m = match_[pos];
    return m != NONE && m >= from && m < end ? m : end;
}

std::u32string_view Engine::raw(std::size_t begin, std::size_t end) const {
    if (begin >= end) return {};
    return std::u32string_view(chars_).substr(begin, end - begin);
}

std::size_t Engine::skip_spaces(std::size_t pos, std::size_t end) const {
    while (pos < end && chars_[pos] == U' ') ++pos;
    return pos;
}

// A control word runs over as many letters as follow; any other character is a one-character
// control symbol. A backslash at the end gives an empty name and `end`.
std::pair<std::u32string_view, std::size_t> Engine::read_command(std::size_t pos, std::size_t end) const {
    // pos is at the backslash
    std::size_t start = pos + 1;
    if (start >= end) return {std::u32string_view(), end};
    if (!is_letter(chars_[start])) return {raw(start, start + 1), start + 1};
    std::size_t q = start;
    while (q < end && is_letter(chars_[q])) ++q;
    return {raw(start, q), q};
}

// Arg is {begin, end, next}. After spaces, a command is its own argument (backslash included), a
// brace group yields its inside, and any other character stands alone. An unmatched '{' runs to
// `end`, and nothing left gives an empty argument.
Engine::Arg Engine::read_arg(std::size_t pos, std::size_t end) const {
    pos = skip_spaces(pos, end);
    if (pos >= end) return {pos, pos, pos};
    char32_t c = chars_[pos];
    if (c == U'\\') {
        auto [name, next] = read_command(pos, end);
        (void)name;
        return {pos, next, next};
    }
    if (c == U'{') {
        std::size_t close = matching(pos, pos, end);
        return {pos + 1, close, close < end ? close + 1 : end};
    }
    return {pos, pos + 1, pos + 1};
}

// A command maps through the delimiter table, and an unknown one becomes '.' (none). A single
// character maps through the table or stands for itself. An empty input also gives '.'.
std::pair<char32_t, std::size_t> Engine::read_delim(std::size_t pos, std::size_t end) const {
    pos = skip_spaces(pos, end);
    if (pos >= end) return {U'.', pos};
    if (chars_[pos] == U'\\') {
        auto [name, next] = read_command(pos, end);
        return {tables::delimiter(name).value_or(U'.'), next};
    }
    char32_t c = chars_[pos];
    return {tables::delimiter(raw(pos, pos + 1)).value_or(c), pos + 1};
}

Layout Engine::set_list(std::size_t begin, std::size_t end, Alphabet alphabet, int style, bool display, float size,
                        int depth) {
    return assemble(parse_items(begin, end, alphabet, style, display, size, depth), style, size);
}

// The reading loop keeps its own frame small and hands every construction to a
// function of its own: nesting costs little stack per level.
std::vector<Item> Engine::parse_items(std::size_t start, std::size_t end, Alphabet alphabet, int style, bool display,
                                      float size, int depth) {
    std::vector<Item> items;
    end = std::min(end, chars_.size());
    if (start >= end) return items;
    // Beyond MAX_DEPTH, or when the thread's stack is nearly used up, the whole span becomes one
    // upright run and the recursion stops.
    if (depth > MAX_DEPTH || core::stack_left() < STACK_RESERVE) {
        // Too deep to typeset (for the limit, or for what is left of this
        // thread's stack): keep the characters visible instead.
        items.push_back(raw_item(start, end, size));
        return items;
    }
    Ctx cx{end, alphabet, style, display, size, depth};
    std::size_t pos = start;
    while (pos < end) {
        char32_t c = chars_[pos];
        if (c == U' ') {
            ++pos;
        } else if (c == U'\\') {
            auto [name, next] = read_command(pos, end);
            if (name == U"limits" || name == U"nolimits") {
                // \limits and \nolimits set the previous atom's flag to 1 or 0; with no previous
                // atom they do nothing.
                if (!items.empty()) items.back().limits = name == U"limits" ? 1 : 0;
                pos = next;
            } else if (name == U"displaystyle") {
                // Only the display flag changes, for the rest of this list; style and size stay as
                // they are.
                cx.display = true;
                pos = next;
            } else if (name == U"textstyle" || name == U"scriptstyle" || name == U"scriptscriptstyle") {
                cx.display = false;
                pos = next;
            } else {
                // Taking the max guarantees progress even if a handler returns its own start.
                pos = std::max(parse_command(pos, cx, items), pos + 1);
            }
        } else if (c == U'{') {
            pos = group(pos, cx, items);
        } else if (c == U'^' || c == U'_') {
            pos = scripts(pos, cx, items);
        } else {
            glyph_item(c, cx, items);
            ++pos;
        }
    }
    return items;
}

Item Engine::raw_item(std::size_t start, std::size_t end, float size) const {
    return Item{upright_run(raw(start, end), size), false, 2, AtomClass::Ord};
}

std::size_t Engine::group(std::size_t pos, const Ctx& cx, std::vector<Item>& items) {
    // An unclosed brace groups everything to the end of the span; the group joins as an Ord atom.
    std::size_t close = matching(pos, pos, cx.end);
    Layout inner = set_list(pos + 1, close, cx.alphabet, cx.style, cx.display, cx.size, cx.depth + 1);
    items.push_back(Item{std::move(inner), false, 2, AtomClass::Ord});
    return close < cx.end ? close + 1 : cx.end;
}

std::size_t Engine::scripts(std::size_t pos, const Ctx& cx, std::vector<Item>& items) {
    // The script attaches to the previous atom, or to an empty Item when there is none (as in a
    // leading "^2").
    Item base;
    if (!items.empty()) {
        base = std::move(items.back());
        items.pop_back();
    }
    std::optional<Layout> sup, sub;
    const bool is_sup = chars_[pos] == U'^';
    (is_sup ? sup : sub) = script_list(pos + 1, cx.end, cx, pos);
    std::size_t q = skip_spaces(pos, cx.end);
    if (q < cx.end && chars_[q] == (is_sup ? U'_' : U'^')) (is_sup ? sub : sup) = script_list(q + 1, cx.end, cx, pos);
    items.push_back(attach_scripts(std::move(base), std::move(sup), std::move(sub), cx.display, cx.size));
    return pos;
}

Layout Engine::script_list(std::size_t from, std::size_t end, const Ctx& cx, std::size_t& next) {
    Arg a = read_arg(from, end);
    next = a.next;
    // Scripts go one style deeper (capped at 2), never display, at the size script_size gives for
    // the current style.
    return set_list(a.begin, a.end, cx.alphabet, std::min(cx.style + 1, 2), false, script_size(cx.size, cx.style),
                    cx.depth + 1);
}

void Engine::glyph_item(char32_t c, const Ctx& cx, std::vector<Item>& items) const {
    // '*' and '-' are drawn as the math asterisk and minus, but their class comes from the typed
    // ASCII character.
    char32_t ch = c == U'*' ? 0x2217 : c == U'-' ? 0x2212 : c;
    AtomClass cls = AtomClass::Ord;
    switch (c) {
        case U'(':
        case U'[':
            cls = AtomClass::Open;
            break;
        case U')':
        case U']':
        case U'!':
            cls = AtomClass::Close;
            break;
        case U'*':
        case U'+':
        case U'-':
            cls = AtomClass::Bin;
            break;
        case U',':
        case U';':
            cls = AtomClass::Punct;
            break;
        case U'<':
        case U'=':
        case U'>':
            cls = AtomClass::Rel;
            break;
        default:
            break;
    }
    items.push_back(Item{styled_glyph_box(ch, cx.alphabet, cx.size), false, 2, cls});
}

std::size_t Engine::parse_command(std::size_t pos, const Ctx& cx, std::vector<Item>& items) {
    auto [name, after] = read_command(pos, cx.end);
    if (const tables::Command* cmd = tables::command(name)) {
        switch (cmd->kind) {
            case CommandKind::Space:
                items.emplace_back();
                items.back().is_space = true;
                // A space item draws nothing; only its width counts.
                items.back().layout.width = tables::space_em(cmd->value) * cx.size;
                return after;
            case CommandKind::Style:
                return styled(after, static_cast<Alphabet>(cmd->value), cx, items);
            case CommandKind::Text:
            case CommandKind::OperatorName:
                return text_command(after, cmd->kind == CommandKind::Text, cx, items);
            case CommandKind::Frac:
            case CommandKind::Binom:
                return fraction_command(after, cmd->kind == CommandKind::Binom, cx, items);
            case CommandKind::Sqrt:
                return sqrt_command(after, cx, items);
            case CommandKind::Left:
                return left_command(pos, after, cx, items);
            case CommandKind::Right:
                // A \right without its \left: its delimiter is dropped.
                return read_delim(after, cx.end).second;
            case CommandKind::Begin:
                return environment(pos, cx, items);
            case CommandKind::TextColor:
            case CommandKind::ColorBox:
                return color_command(after, cmd->kind == CommandKind::ColorBox, cx, items);
            case CommandKind::Accent:
                return accent_command(after, static_cast<tables::Accent>(cmd->value), cx, items);
        }
    }
    simple_command(name, cx, items);
    return after;
}

void Engine::simple_command(std::u32string_view name, const Ctx& cx, std::vector<Item>& items) {
    if (tables::operator_name(name)) {
        items.push_back(Item{upright_run(name, cx.size), false, 2, AtomClass::Op});
    } else if (const tables::Symbol* sym = tables::symbol(name)) {
        if (sym->cls == AtomClass::Op) {
            // Integral signs U+222B–U+2230 default to scripts beside even in display mode; other
            // large operators keep the default limits.
            uint8_t lim = sym->ch >= 0x222B && sym->ch <= 0x2230 ? 0 : 2;
            items.push_back(Item{op_glyph(sym->ch, cx.display, cx.size), false, lim, AtomClass::Op});
        } else {
            items.push_back(Item{styled_glyph_box(sym->ch, cx.alphabet, cx.size), false, 2, sym->cls});
        }
    } else {
        // Unknown: drawn as its letters; its arguments follow as ordinary groups.
        unknown_.push_back(to_utf8(name));
        items.push_back(Item{upright_run(name, cx.size), false, 2, AtomClass::Ord});
    }
}

std::size_t Engine::styled(std::size_t after, Alphabet alphabet, const Ctx& cx, std::vector<Item>& items) {
    Arg a = read_arg(after, cx.end);
    Layout l = set_list(a.begin, a.end, alphabet, cx.style, cx.display, cx.size, cx.depth + 1);
    items.push_back(Item{std::move(l), false, 2, AtomClass::Ord});
    return a.next;
}

std::size_t Engine::text_command(std::size_t after, bool text, const Ctx& cx, std::vector<Item>& items) {
    Arg a = read_arg(after, cx.end);
    // \text shapes the argument's raw characters with the body face as an Ord atom. \operatorname
    // draws them upright as an Op, so in display its scripts become limits.
    if (text)
        items.push_back(Item{text_run(to_utf8(raw(a.begin, a.end)), cx.size), false, 2, AtomClass::Ord});
    else
        items.push_back(Item{upright_run(raw(a.begin, a.end), cx.size), false, 2, AtomClass::Op});
    return a.next;
}

std::size_t Engine::fraction_command(std::size_t after, bool binom, const Ctx& cx, std::vector<Item>& items) {
    Arg an = read_arg(after, cx.end);
    Arg ad = read_arg(an.next, cx.end);
    // Numerator and denominator are set one style deeper at script size; only a binomial is Inner
    // for spacing.
    const float ssize = script_size(cx.size, cx.style);
    const int sub_style = std::min(cx.style + 1, 2);
    Layout num = set_list(an.begin, an.end, cx.alphabet, sub_style, false, ssize, cx.depth + 1);
    Layout den = set_list(ad.begin, ad.end, cx.alphabet, sub_style, false, ssize, cx.depth + 1);
    Layout l = fraction(std::move(num), std::move(den), binom, cx.size);
    items.push_back(Item{std::move(l), false, 2, binom ? AtomClass::Inner : AtomClass::Ord});
    return ad.next;
}

std::size_t Engine::sqrt_command(std::size_t after, const Ctx& cx, std::vector<Item>& items) {
    std::size_t q = skip_spaces(after, cx.end);
    std::optional<Layout> index;
    std::size_t body_from = after;
    if (q < cx.end && chars_[q] == U'[') {
        // The index ends at the first ']' after '['. If there is none inside the span, no index is
        // read and the '[' becomes the body's single-character argument.
        std::size_t close = next_rbracket_[q + 1];
        if (close < cx.end) {
            // The index sits at script-script size whatever the current style.
            float isize = cx.style == 2 ? std::max(cx.size, 4.0f)
                                        : std::max(cx.size * (script_scale(mc::SCRIPT_SCRIPT_PERCENT_SCALE_DOWN, 0.5f) /
                                                              script_scale(mc::SCRIPT_PERCENT_SCALE_DOWN, 0.7f)),
                                                   4.0f);
            index = set_list(q + 1, close, cx.alphabet, 2, false, isize, cx.depth + 1);
            body_from = close + 1;
        }
    }
    Arg a = read_arg(body_from, cx.end);
    Layout body = set_list(a.begin, a.end, cx.alphabet, cx.style, cx.display, cx.size, cx.depth + 1);
    items.push_back(Item{radical(std::move(body), std::move(index), cx.size), false, 2, AtomClass::Ord});
    return a.next;
}

std::size_t Engine::left_command(std::size_t pos, std::size_t after, const Ctx& cx, std::vector<Item>& items) {
    auto [left, p] = read_delim(after, cx.end);
    // The body runs from after the left delimiter to the matching \right, or to the end of the
    // span with no right delimiter when unmatched.
    const std::size_t found = matching(pos, p, cx.end);
    Layout body = set_list(p, found, cx.alphabet, cx.style, cx.display, cx.size, cx.depth + 1);
    char32_t right = U'.';
    std::size_t next = cx.end;
    if (found < cx.end) {
        auto [r, q] = read_delim(read_command(found, cx.end).second, cx.end);
        right = r;
        next = q;
    }
    items.push_back(Item{make_delim(std::move(body), left, right, cx.size), false, 2, AtomClass::Inner});
    return next;
}

std::size_t Engine::color_command(std::size_t after, bool box, const Ctx& cx, std::vector<Item>& items) {
    // The first argument is read as raw colour text and the second as the body.
    Arg ac = read_arg(after, cx.end);
    Arg ab = read_arg(ac.next, cx.end);
    Layout body = set_list(ab.begin, ab.end, cx.alphabet, cx.style, cx.display, cx.size, cx.depth + 1);
    items.push_back(Item{colored(std::move(body), raw(ac.begin, ac.end), box, cx.size), false, 2, AtomClass::Ord});
    return ab.next;
}

Layout Engine::colored(Layout&& body, std::u32string_view color_text, bool box, float size) const {
    Layout out;
    out.width = body.width;
    out.ascent = body.ascent;
    out.depth = body.depth;
    std::optional<core::Color> color = parse_hex_color(color_text);
    if (color && !box) {
        // A colour that does not parse leaves the body as it was.
        body.draws.fill_color(*color);  // inner colours win
    } else if (color) {
        float p = 0.1f * size;
        // The box reaches 0.1 em past the body on every side. It is added before the body, so the
        // body draws on top, and the metrics still ignore the padding.
        core::Path rect{core::PathElement::move_to(-p, -(body.ascent + p)),
                        core::PathElement::line_to(body.width + p, -(body.ascent + p)),
                        core::PathElement::line_to(body.width + p, body.depth + p),
                        core::PathElement::line_to(-p, body.depth + p), core::PathElement::close()};
        out.draws.push_back(FillDraw{std::move(rect), color, 0, 0});
    }
    place(out, std::move(body), 0, 0);
    return out;
}

std::size_t Engine::accent_command(std::size_t after, tables::Accent kind, const Ctx& cx, std::vector<Item>& items) {
    Arg a = read_arg(after, cx.end);
    Layout x = set_list(a.begin, a.end, cx.alphabet, cx.style, cx.display, cx.size, cx.depth + 1);
    items.push_back(Item{accent(std::move(x), kind, cx.size), false, 2, AtomClass::Ord});
    return a.next;
}

// ---------------------------------------------------------------- glyph choice

Engine::Pick Engine::pick_math(char32_t c) const {
    // The primary math face comes first, then the secondary face. If neither has the character,
    // glyph 0 of the primary face is used.
    if (auto g = math_.glyph(c)) return {&math_, *g, true};
    if (secondary_) {
        if (auto g = secondary_->glyph(c)) return {&*secondary_, *g, false};
    }
    return {&math_, 0, true};
}

Layout Engine::math_glyph_box(char32_t c, float size) const {
    Pick p = pick_math(c);
    Layout box;
    float k = p.face->scale(size);
    float adv = p.face->advance(p.glyph, size);
    box.width = adv;
    if (auto bb = p.face->bbox(p.glyph)) {
        box.ascent = std::max(0.0f, bb->y_max * k);
        // Ascent and depth come from the glyph's bbox, clamped at zero; a glyph without a bbox has
        // zero height.
        box.depth = std::max(0.0f, -(bb->y_min * k));
    }
    box.italic = p.face->italic(p.glyph, size);
    // Glyph refs are kept only for the primary face, since math kerns are looked up in math_.
    if (p.primary) box.first = box.last = GlyphRef{p.glyph, size};
    box.draws.push_back(GlyphsDraw{single_glyph_run(p.face->data(), p.glyph, c, adv, size), 0, 0, std::nullopt});
    return box;
}

std::optional<Layout> Engine::plain_glyph_box(const MathFont* face, char32_t c, bool slanted, float size) const {
    // Returns nothing for a missing face or glyph, so callers can fall through to the next face.
    if (face == nullptr) return std::nullopt;
    auto g = face->glyph(c);
    if (!g) return std::nullopt;
    Layout box;
    float k = face->scale(size);
    float adv = face->advance(*g, size);
    box.width = adv;
    if (auto bb = face->bbox(*g)) {
        box.ascent = std::max(0.0f, bb->y_max * k);
        box.depth = std::max(0.0f, -(bb->y_min * k));
        // The italic correction is how far the slanted glyph's ink reaches past its advance.
        if (slanted) box.italic = std::max(0.0f, bb->x_max * k - adv);
    }
    box.draws.push_back(GlyphsDraw{single_glyph_run(face->data(), *g, c, adv, size), 0, 0, std::nullopt});
    return box;
}

Layout Engine::styled_glyph_box(char32_t c, Alphabet a, float size) const {
    auto mapped = [&](char32_t ch) {
        if (a == Alphabet::Default || a == Alphabet::Italic) return tables::math_italic(ch);
        if (a == Alphabet::Upright) return ch;
        return tables::styled_char(ch, a);
    };
    // In stix_mode every character comes from the math face after alphabet mapping.
    if (fonts_.stix_mode) return math_glyph_box(mapped(c), size);

    const bool latin = is_letter(c);
    const bool greek_small = c >= 0x03B1 && c <= 0x03C9;
    const bool greek_cap = c >= 0x0391 && c <= 0x03A9;
    const bool greek_var = c == 0x03D1 || c == 0x03D5 || c == 0x03D6 || c == 0x03F0 || c == 0x03F1 || c == 0x03F5;
    const bool digit = c >= U'0' && c <= U'9';
    const bool bold = a == Alphabet::Bold || a == Alphabet::BoldItalic || fonts_.bold;
    const bool math_alphabet = a == Alphabet::DoubleStruck || a == Alphabet::Script || a == Alphabet::Fraktur ||
                               a == Alphabet::SansSerif || a == Alphabet::SansSerifBold || a == Alphabet::Monospace;
    const MathFont* sym = symbols_ ? &*symbols_ : nullptr;
    auto body = [&](bool b, bool i) -> const MathFont* {
        const auto& f = body_[(b ? 2 : 0) + (i ? 1 : 0)];
        return f ? &*f : nullptr;
    };

    // Letters in a math alphabet come from the math face. Otherwise the body face is tried with
    // the chosen weight and slant, then the symbol face, then the math face. By default Latin and
    // small Greek letters slant and Greek capitals stay upright.
    if (latin || greek_small || greek_cap || greek_var) {
        if (math_alphabet) return math_glyph_box(tables::styled_char(c, a), size);
        bool slanted;
        switch (a) {
            case Alphabet::Bold:
                slanted = false;
                break;
            case Alphabet::BoldItalic:
                slanted = true;
                break;
            case Alphabet::Upright:
                slanted = fonts_.italic;
                break;
            default:
                slanted = latin || greek_small;
                break;
        }
        if (auto b = plain_glyph_box(body(bold, slanted), c, slanted, size)) return std::move(*b);
        if (auto b = plain_glyph_box(sym, c, false, size)) return std::move(*b);
        return math_glyph_box(mapped(c), size);
    }
    if (digit) {
        // Alphabets whose letters come from the math face take their digits from it too.
        if (a == Alphabet::DoubleStruck || a == Alphabet::SansSerif || a == Alphabet::SansSerifBold ||
            a == Alphabet::Monospace)
            return math_glyph_box(tables::styled_char(c, a), size);
        if (auto b = plain_glyph_box(body(bold, false), c, false, size)) return std::move(*b);
        if (auto b = plain_glyph_box(sym, c, false, size)) return std::move(*b);
        return math_glyph_box(mapped(c), size);
    }
    static constexpr char32_t BODY_FIRST[] = {
        U'!',   U'%',   U'\'',  U'(',   U')',   U'+',   U',',   U'.',   U'/',   U':',   U';',   U'<',   U'=',
        U'>',   U'?',   U'[',   U'\\',  U']',   U'|',   0x00AC, 0x00B0, 0x00B1, 0x00B7, 0x00D7, 0x00F7, 0x2026,
        0x2032, 0x2033, 0x2190, 0x2192, 0x2194, 0x2202, 0x2212, 0x221E, 0x2248, 0x2260, 0x2261, 0x2264, 0x2265,
    };
    // Common punctuation, relations and arrows prefer the body face, so they match the surrounding
    // text.
    if (std::find(std::begin(BODY_FIRST), std::end(BODY_FIRST), c) != std::end(BODY_FIRST)) {
        if (auto b = plain_glyph_box(body(bold, false), c, false, size)) return std::move(*b);
        if (auto b = plain_glyph_box(sym, c, false, size)) return std::move(*b);
        return math_glyph_box(c, size);
    }
    // Everything else is mapped by alphabet and tried in the symbol face, then the math face.
    char32_t m = mapped(c);
    if (auto b = plain_glyph_box(sym, m, false, size)) return std::move(*b);
    return math_glyph_box(m, size);
}

Layout Engine::text_run(std::string_view text, float size) const {
    // One run in the body face without fallbacks; height comes from the face's metrics, not from
    // the glyphs.
    const core::FontData& face = fonts_.body_face(fonts_.bold, fonts_.italic);
    core::GlyphRun run = text::shape_text(face, text, size);
    Layout out;
    float w = 0;
    for (const auto& g : run.glyphs) w += g.advance;
    out.width = w;
    text::VMetrics vm = text::font_vmetrics(face, size);
    out.ascent = vm.ascent;
    out.depth = vm.descent;
    out.draws.push_back(GlyphsDraw{std::move(run), 0, 0, std::nullopt});
    return out;
}

Layout Engine::upright_run(std::u32string_view text, float size) const {
    Layout out;
    float x = 0;
    bool have_first = false;
    for (char32_t c : text) {
        Layout box = styled_glyph_box(c, Alphabet::Upright, size);
        // The first glyph ref comes from the first box that has one; last and italic come from the
        // final box.
        if (!have_first && box.first) {
            out.first = box.first;
            have_first = true;
        }
        out.last = box.last;
        out.italic = box.italic;
        out.ascent = std::max(out.ascent, box.ascent);
        out.depth = std::max(out.depth, box.depth);
        float w = box.width;
        place(out, std::move(box), x, 0);
        x += w;
    }
    out.width = x;
    return out;
}

// ---------------------------------------------------------------- entry points

Layout build_layout(const fonts::MathFontSet& fonts, std::string_view text, float size) {
    const core::FontData& plain = fonts.body_face(fonts.bold, fonts.italic);
    std::optional<MathFont> math = fonts.math ? MathFont::open(*fonts.math) : std::nullopt;
    // Text with no '$', or no usable math font, is shaped entirely as plain text.
    if (text.find('$') == std::string_view::npos || !math)
        return shaped_text_layout(plain, fonts.fallbacks, text, size);

    std::vector<Segment> segments = split_segments(text);
    std::optional<MathFont> secondary = fonts.stix ? MathFont::open(*fonts.stix) : std::nullopt;
    std::vector<Layout> laid;
    for (const Segment& seg : segments) {
        // Empty segments are skipped, and each math segment gets a fresh Engine over its own
        // characters.
        if (seg.text.empty()) continue;
        if (seg.is_math) {
            Engine e(*math, secondary, fonts, seg.text, size);
            laid.push_back(assemble(e.parse_items(0, e.length(), Alphabet::Default, 0, false, size), 0, size));
        } else {
            laid.push_back(shaped_text_layout(plain, fonts.fallbacks, seg.text, size));
        }
    }
    // Segments are laid end to end with no space between them; with none at all, the result is an
    // empty zero-width layout.
    if (laid.size() == 1) return std::move(laid.front());
    Layout out;
    float x = 0;
    for (std::size_t i = 0; i < laid.size(); ++i) {
        Layout& l = laid[i];
        if (i == 0) out.first = l.first;
        if (i + 1 == laid.size()) {
            out.last = l.last;
            out.italic = l.italic;
        }
        out.ascent = std::max(out.ascent, l.ascent);
        out.depth = std::max(out.depth, l.depth);
        float w = l.width;
        place(out, std::move(l), x, 0);
        x += w;
    }
    out.width = x;
    return out;
}

// Uses the same segmentation as build_layout, but only parses, to collect unknown command names in
// order. Returns an empty list without a math font.
std::vector<std::string> unknown_commands(const fonts::MathFontSet& fonts, std::string_view text, float size) {
    std::vector<std::string> out;
    std::optional<MathFont> math = fonts.math ? MathFont::open(*fonts.math) : std::nullopt;
    if (!math) return out;
    std::optional<MathFont> secondary = fonts.stix ? MathFont::open(*fonts.stix) : std::nullopt;
    for (const Segment& seg : split_segments(text)) {
        if (!seg.is_math || seg.text.empty()) continue;
        Engine e(*math, secondary, fonts, seg.text, size);
        e.parse_items(0, e.length(), Alphabet::Default, 0, false, size);
        out.insert(out.end(), e.unknown().begin(), e.unknown().end());
    }
    return out;
}

}  // namespace quillmar::math
