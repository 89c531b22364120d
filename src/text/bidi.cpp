/*
 * Resolves bidirectional levels for one line of characters with FriBidi and turns the levels of
 * consecutive runs into a left-to-right visual order. needs_bidi is a cheap scan so callers can
 * skip the rest on text that cannot reorder. bidi_levels gives one level per character, with rule
 * L1 resets already applied. visual_order then reverses stretches by rule L2. The three functions
 * share no state.
 */
#include "text/bidi.hpp"

#include <fribidi.h>

#include <algorithm>
#include <climits>
#include <numeric>

#include "core/errors.hpp"
#include "text/shape.hpp"

namespace quillmar::text {

bool needs_bidi(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    while (i < text.size()) {
        std::size_t len = 1;
        char32_t c = decode_utf8(text, i, len);
        i += len;
        if (c < 0x80) continue;
        FriBidiCharType t = fribidi_get_bidi_type(c);
        if (FRIBIDI_IS_RTL(t) || FRIBIDI_IS_ARABIC(t)) return true;
    }
    return false;
}

std::vector<uint8_t> bidi_levels(std::span<const char32_t> chars) {
    const std::size_t n = chars.size();
    std::vector<uint8_t> out(n, 0);
    if (n == 0) return out;
    // FriBidiStrIndex is a signed int, so a longer span cannot be passed to FriBidi; it throws
    // instead.
    if (n > static_cast<std::size_t>(INT_MAX)) throw core::MemoryError("text too long to reorder");
    std::vector<FriBidiChar> str(chars.begin(), chars.end());
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n);
    const auto len = static_cast<FriBidiStrIndex>(n);
    fribidi_get_bidi_types(str.data(), len, types.data());
    fribidi_get_bracket_types(str.data(), len, types.data(), brackets.data());
    // FRIBIDI_PAR_ON lets FriBidi choose the paragraph direction from the first strong character
    // and write it back into base, which sets par below.
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &base, levels.data()) == 0)
        return out;  // allocation failed inside FriBidi: keep logical order
    const uint8_t par = FRIBIDI_IS_RTL(base) ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(levels[i]);
    // Rule L1: separators, and white space before them or at the end of the line,
    // go back to the paragraph level.
    bool reset = true;  // at the end of the line
    // Walks backward with reset true at the line end and after each segment or block separator.
    // White space, isolates, explicit codes and BN there take the paragraph level, and the first
    // other character clears reset. In a right-to-left paragraph, the trailing spaces of "abc  "
    // get level 1.
    for (std::size_t k = n; k-- > 0;) {
        FriBidiCharType t = types[k];
        if (t == FRIBIDI_TYPE_SS || t == FRIBIDI_TYPE_BS) {
            out[k] = par;
            reset = true;
        } else if (reset && (FRIBIDI_IS_EXPLICIT_OR_BN_OR_WS(t) || FRIBIDI_IS_ISOLATE(t))) {
            out[k] = par;
        } else {
            reset = false;
        }
    }
    return out;
}

std::vector<std::size_t> visual_order(std::span<const uint8_t> run_levels) {
    const std::size_t n = run_levels.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n == 0) return order;
    // lo_odd stays UINT8_MAX when no level is odd, so the loop below does not run and logical
    // order is kept. For levels {0,1,1,2}: level 2 reverses index 3 alone, and level 1 reverses
    // positions 1..3, giving order 0,3,2,1.
    uint8_t hi = 0, lo_odd = UINT8_MAX;
    for (uint8_t l : run_levels) {
        hi = std::max(hi, l);
        if (l & 1) lo_odd = std::min(lo_odd, l);
    }
    // Rule L2: from the highest level down to the lowest odd one, reverse every
    // stretch at that level or above.
    for (int l = hi; l >= lo_odd && l > 0; --l) {
        for (std::size_t i = 0; i < n;) {
            // order is permuted by earlier passes, so the level is read through order[i] for the
            // run now at position i.
            if (run_levels[order[i]] < l) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < n && run_levels[order[j]] >= l) ++j;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i),
                         order.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
        }
    }
    return order;
}

}  // namespace quillmar::text
