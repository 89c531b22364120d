/*
 * Name tables for the math parser: commands with their kind and parameter, operator names, symbols
 * with their code point and atom class, and delimiters. Each table is searched through an index
 * that is built on first use and buckets entries by name length. It also maps ASCII letters and
 * digits into styled Unicode alphabets, honouring the letters Unicode placed in other blocks, and
 * gives the widths of the explicit spaces in ems. Lookups take a UTF-32 name and return null,
 * nullopt, false or 0 when nothing matches.
 */
#include "math/tables.hpp"

#include <array>
#include <span>
#include <vector>

namespace quillmar::math::tables {
namespace {

using K = CommandKind;
using C = AtomClass;

// Explicit spaces by kind; space_em gives their widths.
constexpr int32_t SP_THIN = 0, SP_MED = 1, SP_THICK = 2, SP_NEG = 3, SP_WORD = 4, SP_QUAD = 5, SP_QQUAD = 6;

// The third field is read by kind: an SP_ value for Space, an Alphabet for Style and an Accent for
// Accent; the other kinds give none. frac, tfrac and dfrac share K::Frac, so nothing in this table
// tells them apart.
constexpr Command COMMANDS[] = {
    {",", K::Space, SP_THIN},
    {":", K::Space, SP_MED},
    {";", K::Space, SP_THICK},
    {"!", K::Space, SP_NEG},
    {" ", K::Space, SP_WORD},
    {"quad", K::Space, SP_QUAD},
    {"qquad", K::Space, SP_QQUAD},
    {"mathrm", K::Style, int32_t(Alphabet::Upright)},
    {"mathbf", K::Style, int32_t(Alphabet::Bold)},
    {"mathit", K::Style, int32_t(Alphabet::Italic)},
    {"mathbfit", K::Style, int32_t(Alphabet::BoldItalic)},
    {"mathbb", K::Style, int32_t(Alphabet::DoubleStruck)},
    {"mathcal", K::Style, int32_t(Alphabet::Script)},
    {"mathscr", K::Style, int32_t(Alphabet::Script)},
    {"mathfrak", K::Style, int32_t(Alphabet::Fraktur)},
    {"mathsf", K::Style, int32_t(Alphabet::SansSerif)},
    {"mathsfbf", K::Style, int32_t(Alphabet::SansSerifBold)},
    {"mathtt", K::Style, int32_t(Alphabet::Monospace)},
    {"text", K::Text},
    {"operatorname", K::OperatorName},
    {"frac", K::Frac},
    {"tfrac", K::Frac},
    {"dfrac", K::Frac},
    {"binom", K::Binom},
    {"sqrt", K::Sqrt},
    {"left", K::Left},
    {"right", K::Right},
    {"begin", K::Begin},
    {"textcolor", K::TextColor},
    {"colorbox", K::ColorBox},
    {"hat", K::Accent, int32_t(Accent::Hat)},
    {"check", K::Accent, int32_t(Accent::Check)},
    {"tilde", K::Accent, int32_t(Accent::Tilde)},
    {"acute", K::Accent, int32_t(Accent::Acute)},
    {"grave", K::Accent, int32_t(Accent::Grave)},
    {"dot", K::Accent, int32_t(Accent::Dot)},
    {"ddot", K::Accent, int32_t(Accent::Ddot)},
    {"breve", K::Accent, int32_t(Accent::Breve)},
    {"bar", K::Accent, int32_t(Accent::Bar)},
    {"vec", K::Accent, int32_t(Accent::Vec)},
    {"widehat", K::Accent, int32_t(Accent::WideHat)},
    {"widetilde", K::Accent, int32_t(Accent::WideTilde)},
    {"overline", K::Accent, int32_t(Accent::Overline)},
};

// clang-format off
constexpr std::string_view OPERATOR_NAMES[] = {
    "ln",
    "lg",
    "Pr",
    "sin",
    "cos",
    "tan",
    "cot",
    "sec",
    "csc",
    "log",
    "exp",
    "lim",
    "max",
    "min",
    "sup",
    "inf",
    "det",
    "gcd",
    "deg",
    "dim",
    "hom",
    "ker",
    "arg",
    "sinh",
    "cosh",
    "tanh",
    "coth",
    "limsup",
    "liminf",
    "arcsin",
    "arccos",
    "arctan",
    "argmax",
    "argmin",
};
// clang-format on

constexpr Symbol SYMBOLS[] = {
    // Greek lower case
    {"alpha", 0x03B1, C::Ord},
    {"beta", 0x03B2, C::Ord},
    {"gamma", 0x03B3, C::Ord},
    {"delta", 0x03B4, C::Ord},
    {"epsilon", 0x03B5, C::Ord},
    {"varepsilon", 0x03B5, C::Ord},
    {"zeta", 0x03B6, C::Ord},
    {"eta", 0x03B7, C::Ord},
    {"theta", 0x03B8, C::Ord},
    {"vartheta", 0x03D1, C::Ord},
    {"iota", 0x03B9, C::Ord},
    {"kappa", 0x03BA, C::Ord},
    {"lambda", 0x03BB, C::Ord},
    {"mu", 0x03BC, C::Ord},
    {"nu", 0x03BD, C::Ord},
    {"xi", 0x03BE, C::Ord},
    {"omicron", 0x03BF, C::Ord},
    {"pi", 0x03C0, C::Ord},
    {"varpi", 0x03D6, C::Ord},
    {"rho", 0x03C1, C::Ord},
    {"varrho", 0x03F1, C::Ord},
    {"sigma", 0x03C3, C::Ord},
    {"varsigma", 0x03C2, C::Ord},
    {"tau", 0x03C4, C::Ord},
    {"upsilon", 0x03C5, C::Ord},
    {"phi", 0x03C6, C::Ord},
    {"varphi", 0x03D5, C::Ord},
    {"chi", 0x03C7, C::Ord},
    {"psi", 0x03C8, C::Ord},
    {"omega", 0x03C9, C::Ord},
    // Greek upper case
    {"Gamma", 0x0393, C::Ord},
    {"Delta", 0x0394, C::Ord},
    {"Theta", 0x0398, C::Ord},
    {"Lambda", 0x039B, C::Ord},
    {"Xi", 0x039E, C::Ord},
    {"Pi", 0x03A0, C::Ord},
    {"Sigma", 0x03A3, C::Ord},
    {"Upsilon", 0x03A5, C::Ord},
    {"Phi", 0x03A6, C::Ord},
    {"Psi", 0x03A8, C::Ord},
    {"Omega", 0x03A9, C::Ord},
    // other ordinary symbols
    {"Re", 0x211C, C::Ord},
    {"Im", 0x2111, C::Ord},
    {"wp", 0x2118, C::Ord},
    {"ell", 0x2113, C::Ord},
    {"hbar", 0x210F, C::Ord},
    {"hslash", 0x210F, C::Ord},
    {"aleph", 0x2135, C::Ord},
    {"beth", 0x2136, C::Ord},
    {"partial", 0x2202, C::Ord},
    {"nabla", 0x2207, C::Ord},
    {"infty", 0x221E, C::Ord},
    {"forall", 0x2200, C::Ord},
    {"exists", 0x2203, C::Ord},
    {"nexists", 0x2204, C::Ord},
    {"emptyset", 0x2205, C::Ord},
    {"varnothing", 0x2205, C::Ord},
    {"neg", 0x00AC, C::Ord},
    {"lnot", 0x00AC, C::Ord},
    {"top", 0x22A4, C::Ord},
    {"bot", 0x22A5, C::Ord},
    {"angle", 0x2220, C::Ord},
    {"measuredangle", 0x2221, C::Ord},
    {"surd", 0x221A, C::Ord},
    {"prime", 0x2032, C::Ord},
    {"degree", 0x00B0, C::Ord},
    {"Box", 0x25A1, C::Ord},
    {"triangle", 0x25B3, C::Ord},
    {"flat", 0x266D, C::Ord},
    {"natural", 0x266E, C::Ord},
    {"sharp", 0x266F, C::Ord},
    {"clubsuit", 0x2663, C::Ord},
    {"diamondsuit", 0x2662, C::Ord},
    {"heartsuit", 0x2661, C::Ord},
    {"spadesuit", 0x2660, C::Ord},
    {"checkmark", 0x2713, C::Ord},
    // binary operators
    {"pm", 0x00B1, C::Bin},
    {"mp", 0x2213, C::Bin},
    {"times", 0x00D7, C::Bin},
    {"div", 0x00F7, C::Bin},
    {"ast", 0x2217, C::Bin},
    {"star", 0x22C6, C::Bin},
    {"circ", 0x2218, C::Bin},
    {"bullet", 0x2219, C::Bin},
    {"cdot", 0x22C5, C::Bin},
    {"cup", 0x222A, C::Bin},
    {"cap", 0x2229, C::Bin},
    {"sqcup", 0x2294, C::Bin},
    {"sqcap", 0x2293, C::Bin},
    {"uplus", 0x228E, C::Bin},
    {"vee", 0x2228, C::Bin},
    {"lor", 0x2228, C::Bin},
    {"wedge", 0x2227, C::Bin},
    {"land", 0x2227, C::Bin},
    {"setminus", 0x2216, C::Bin},
    {"wr", 0x2240, C::Bin},
    {"amalg", 0x2A3F, C::Bin},
    {"oplus", 0x2295, C::Bin},
    {"ominus", 0x2296, C::Bin},
    {"otimes", 0x2297, C::Bin},
    {"oslash", 0x2298, C::Bin},
    {"odot", 0x2299, C::Bin},
    {"dagger", 0x2020, C::Bin},
    {"ddagger", 0x2021, C::Bin},
    {"diamond", 0x22C4, C::Bin},
    {"triangleleft", 0x25C1, C::Bin},
    {"triangleright", 0x25B7, C::Bin},
    {"bigtriangleup", 0x25B3, C::Bin},
    {"bigtriangledown", 0x25BD, C::Bin},
    // relations
    {"le", 0x2264, C::Rel},
    {"leq", 0x2264, C::Rel},
    {"ge", 0x2265, C::Rel},
    {"geq", 0x2265, C::Rel},
    {"ne", 0x2260, C::Rel},
    {"neq", 0x2260, C::Rel},
    {"ll", 0x226A, C::Rel},
    {"gg", 0x226B, C::Rel},
    {"in", 0x2208, C::Rel},
    {"notin", 0x2209, C::Rel},
    {"ni", 0x220B, C::Rel},
    {"owns", 0x220B, C::Rel},
    {"sim", 0x223C, C::Rel},
    {"simeq", 0x2243, C::Rel},
    {"approx", 0x2248, C::Rel},
    {"cong", 0x2245, C::Rel},
    {"equiv", 0x2261, C::Rel},
    {"asymp", 0x224D, C::Rel},
    {"doteq", 0x2250, C::Rel},
    {"propto", 0x221D, C::Rel},
    {"prec", 0x227A, C::Rel},
    {"succ", 0x227B, C::Rel},
    {"preceq", 0x2AAF, C::Rel},
    {"succeq", 0x2AB0, C::Rel},
    {"subset", 0x2282, C::Rel},
    {"supset", 0x2283, C::Rel},
    {"subseteq", 0x2286, C::Rel},
    {"supseteq", 0x2287, C::Rel},
    {"sqsubseteq", 0x2291, C::Rel},
    {"sqsupseteq", 0x2292, C::Rel},
    {"vdash", 0x22A2, C::Rel},
    {"dashv", 0x22A3, C::Rel},
    {"models", 0x22A8, C::Rel},
    {"bowtie", 0x22C8, C::Rel},
    {"perp", 0x22A5, C::Rel},
    {"mid", 0x2223, C::Rel},
    {"parallel", 0x2225, C::Rel},
    {"to", 0x2192, C::Rel},
    {"rightarrow", 0x2192, C::Rel},
    {"gets", 0x2190, C::Rel},
    {"leftarrow", 0x2190, C::Rel},
    {"leftrightarrow", 0x2194, C::Rel},
    {"Leftarrow", 0x21D0, C::Rel},
    {"Rightarrow", 0x21D2, C::Rel},
    {"Leftrightarrow", 0x21D4, C::Rel},
    {"uparrow", 0x2191, C::Rel},
    {"downarrow", 0x2193, C::Rel},
    {"updownarrow", 0x2195, C::Rel},
    {"nearrow", 0x2197, C::Rel},
    {"searrow", 0x2198, C::Rel},
    {"swarrow", 0x2199, C::Rel},
    {"nwarrow", 0x2196, C::Rel},
    {"mapsto", 0x21A6, C::Rel},
    {"hookleftarrow", 0x21A9, C::Rel},
    {"hookrightarrow", 0x21AA, C::Rel},
    {"longleftarrow", 0x27F5, C::Rel},
    {"longrightarrow", 0x27F6, C::Rel},
    {"Longrightarrow", 0x27F9, C::Rel},
    // large operators
    {"sum", 0x2211, C::Op},
    {"prod", 0x220F, C::Op},
    {"coprod", 0x2210, C::Op},
    {"int", 0x222B, C::Op},
    {"iint", 0x222C, C::Op},
    {"iiint", 0x222D, C::Op},
    {"oint", 0x222E, C::Op},
    {"bigcup", 0x22C3, C::Op},
    {"bigcap", 0x22C2, C::Op},
    {"bigvee", 0x22C1, C::Op},
    {"bigwedge", 0x22C0, C::Op},
    {"bigodot", 0x2A00, C::Op},
    {"bigoplus", 0x2A01, C::Op},
    {"bigotimes", 0x2A02, C::Op},
    {"biguplus", 0x2A04, C::Op},
    {"bigsqcup", 0x2A06, C::Op},
    // opening, closing, punctuation, inner
    {"lceil", 0x2308, C::Open},
    {"lfloor", 0x230A, C::Open},
    {"langle", 0x27E8, C::Open},
    {"rceil", 0x2309, C::Close},
    {"rfloor", 0x230B, C::Close},
    {"rangle", 0x27E9, C::Close},
    {"ldots", 0x2026, C::Punct},
    {"dots", 0x2026, C::Inner},
    {"cdots", 0x22EF, C::Inner},
    {"vdots", 0x22EE, C::Inner},
    {"ddots", 0x22F1, C::Inner},
};

// Word aliases map to the same character as their one-character form, for example vert and | both
// give the vertical bar. The name "." is kept as the full stop character itself.
constexpr Delimiter DELIMITERS[] = {
    {"(", U'('},           {")", U')'},          {"[", U'['},        {"]", U']'},        {"{", U'{'},
    {"}", U'}'},           {"|", U'|'},          {"/", U'/'},        {".", U'.'},        {"vert", U'|'},
    {"Vert", 0x2016},      {"lceil", 0x2308},    {"rceil", 0x2309},  {"lbrace", U'{'},   {"rbrace", U'}'},
    {"langle", 0x27E8},    {"rangle", 0x27E9},   {"lfloor", 0x230A}, {"rfloor", 0x230B}, {"uparrow", 0x2191},
    {"downarrow", 0x2193}, {"backslash", U'\\'},
};

// Styled alphabets: first capital, first small letter, digit zero (0: digits unchanged).
struct AlphabetStart {
    Alphabet alphabet;
    // Letters and digits after each start are reached by adding the ASCII offset, so each target
    // run is taken as contiguous: 26 capitals, 26 small letters and 10 digits.
    char32_t upper, lower, digit;
};

constexpr AlphabetStart ALPHABETS[] = {
    {Alphabet::Bold, 0x1D400, 0x1D41A, 0x1D7CE},
    {Alphabet::BoldItalic, 0x1D468, 0x1D482, 0},
    {Alphabet::DoubleStruck, 0x1D538, 0x1D552, 0x1D7D8},
    {Alphabet::Script, 0x1D49C, 0x1D4B6, 0},
    {Alphabet::Fraktur, 0x1D504, 0x1D51E, 0},
    {Alphabet::SansSerif, 0x1D5A0, 0x1D5BA, 0x1D7E2},
    {Alphabet::SansSerifBold, 0x1D5D4, 0x1D5EE, 0x1D7EC},
    {Alphabet::Monospace, 0x1D670, 0x1D68A, 0x1D7F6},
};

// letter is the ASCII source letter and ch is the code point that replaces the offset result.
struct LetterException {
    char32_t letter, ch;
};

// Letters that Unicode keeps in the Letterlike Symbols block.
constexpr LetterException BB_EXC[] = {
    {U'C', 0x2102}, {U'H', 0x210D}, {U'N', 0x2115}, {U'P', 0x2119}, {U'Q', 0x211A}, {U'R', 0x211D}, {U'Z', 0x2124},
};

// Script exceptions cover the small letters e, g and o as well as capitals.
constexpr LetterException SCRIPT_EXC[] = {
    {U'B', 0x212C}, {U'E', 0x2130}, {U'F', 0x2131}, {U'H', 0x210B}, {U'I', 0x2110}, {U'L', 0x2112},
    {U'M', 0x2133}, {U'R', 0x211B}, {U'e', 0x212F}, {U'g', 0x210A}, {U'o', 0x2134},
};

// Fraktur C, H, I, R and Z come from here instead of from the offset in ALPHABETS.
constexpr LetterException FRAKTUR_EXC[] = {
    {U'C', 0x212D}, {U'H', 0x210C}, {U'I', 0x2111}, {U'R', 0x211C}, {U'Z', 0x2128},
};

// Names of this many characters or more are never indexed, and find rejects them, so such names
// are never found.
constexpr std::size_t MAX_NAME = 32;

// Buckets of a table by name length, built once.
template <class T, class NameOf>
class ByLength {
public:
    // Entries keep table order within their bucket, so when two entries share a name the earlier
    // one is the one found.
    ByLength(std::span<const T> entries, NameOf name_of) : name_of_(name_of) {
        for (const T& e : entries) {
            std::size_t n = name_of(e).size();
            if (n < MAX_NAME) buckets_[n].push_back(&e);
        }
    }
    // Only the bucket of the same length is scanned, so comparing n.size() characters compares the
    // whole name.
    const T* find(std::u32string_view name) const {
        if (name.size() >= MAX_NAME) return nullptr;
        for (const T* e : buckets_[name.size()]) {
            std::string_view n = name_of_(*e);
            bool same = true;
            for (std::size_t i = 0; i < n.size(); ++i) {
                // Each table byte is widened as unsigned char before the comparison, so a name
                // character above 0xFF can never equal one and fails the match.
                if (static_cast<char32_t>(static_cast<unsigned char>(n[i])) != name[i]) {
                    same = false;
                    break;
                }
            }
            if (same) return e;
        }
        return nullptr;
    }

private:
    NameOf name_of_;
    // One bucket per length from 0 to MAX_NAME - 1, holding pointers into the constexpr table,
    // which outlives the index.
    std::array<std::vector<const T*>, MAX_NAME> buckets_;
};

template <class T>
auto make_index(std::span<const T> entries) {
    // Plain string_view entries are their own name; struct entries expose a name member.
    auto name_of = [](const T& e) -> std::string_view {
        if constexpr (std::is_same_v<T, std::string_view>)
            return e;
        else
            return e.name;
    };
    // The lambda's own type parameterizes ByLength, so each table gets its own index type.
    return ByLength<T, decltype(name_of)>(entries, name_of);
}

// Linear scan; 0 means the letter has no exception, and callers test for it before falling back to
// the offset.
char32_t find_exc(std::span<const LetterException> table, char32_t letter) {
    for (const auto& e : table)
        if (e.letter == letter) return e.ch;
    return 0;
}

}  // namespace

// Returns a pointer into COMMANDS, or null for an unknown or overlong name.
const Command* command(std::u32string_view name) {
    // The index is built on the first call and reused afterwards; C++ runs the initialization of a
    // function-local static once even with concurrent callers.
    static const auto index = make_index(std::span<const Command>(COMMANDS));
    return index.find(name);
}

// Symbol entries carry the atom class used for spacing; perp and bot share 0x22A5 but are Rel and
// Ord, so the name, not the character, fixes the class.
const Symbol* symbol(std::u32string_view name) {
    static const auto index = make_index(std::span<const Symbol>(SYMBOLS));
    return index.find(name);
}

bool operator_name(std::u32string_view name) {
    // Only presence matters for operator names, so the found entry itself is dropped.
    static const auto index = make_index(std::span<const std::string_view>(OPERATOR_NAMES));
    return index.find(name) != nullptr;
}

std::optional<char32_t> delimiter(std::u32string_view name) {
    static const auto index = make_index(std::span<const Delimiter>(DELIMITERS));
    if (const Delimiter* d = index.find(name)) return d->ch;
    return std::nullopt;
}

// Unknown values give 0. Thin, medium and thick are 3/18, 4/18 and 5/18 of an em, rounded; the
// negative space is minus the thin one and a word space is a quarter em.
float space_em(int32_t value) {
    switch (value) {
        case SP_THIN:
            return 0.16667f;
        case SP_MED:
            return 0.22222f;
        case SP_THICK:
            return 0.27778f;
        case SP_NEG:
            return -0.16667f;
        case SP_WORD:
            return 0.25f;
        case SP_QUAD:
            return 1.0f;
        case SP_QQUAD:
            return 2.0f;
        default:
            return 0.0f;
    }
}

// bb_exc, script_exc and fraktur_exc return 0 for any character outside their tables, non-letters
// included.
char32_t bb_exc(char32_t letter) {
    return find_exc(BB_EXC, letter);
}
char32_t script_exc(char32_t letter) {
    return find_exc(SCRIPT_EXC, letter);
}
char32_t fraktur_exc(char32_t letter) {
    return find_exc(FRAKTUR_EXC, letter);
}

// Looks up the alphabet's row; the loop has no break, but each alphabet appears once in ALPHABETS,
// so the match is unique.
char32_t styled_char(char32_t c, Alphabet alphabet) {
    const AlphabetStart* a = nullptr;
    for (const auto& s : ALPHABETS)
        if (s.alphabet == alphabet) a = &s;
    // Without a row, as for Upright and Italic, the character is returned as it is.
    if (a == nullptr) return c;
    bool upper = c >= U'A' && c <= U'Z', lower = c >= U'a' && c <= U'z';
    // Exceptions are checked first: with DoubleStruck, C gives 0x2102 from BB_EXC, while D gives
    // 0x1D538 + 3 = 0x1D53B.
    if (upper || lower) {
        char32_t exc = 0;
        if (alphabet == Alphabet::DoubleStruck)
            exc = bb_exc(c);
        else if (alphabet == Alphabet::Script)
            exc = script_exc(c);
        else if (alphabet == Alphabet::Fraktur)
            exc = fraktur_exc(c);
        if (exc != 0) return exc;
        return upper ? a->upper + (c - U'A') : a->lower + (c - U'a');
    }
    // Digits move only when the row has a digit start: SansSerif 7 gives 0x1D7E2 + 7 = 0x1D7E9,
    // while Fraktur 7 stays 7. Any other character, non-ASCII included, passes through.
    if (c >= U'0' && c <= U'9' && a->digit != 0) return a->digit + (c - U'0');
    return c;
}

// Maps ASCII letters and lower-case Greek to their math italic code points; anything else,
// upper-case Greek included, comes back unchanged.
char32_t math_italic(char32_t c) {
    if (c >= U'A' && c <= U'Z') return 0x1D434 + (c - U'A');
    // h is tested before the small-letter range, so it takes 0x210E instead of 0x1D44E + 7; b, by
    // contrast, gives 0x1D44E + 1 = 0x1D44F.
    if (c == U'h') return 0x210E;
    if (c >= U'a' && c <= U'z') return 0x1D44E + (c - U'a');
    // The range runs from alpha to omega, including final sigma at 0x03C2, and every character
    // shifts by the same offset: beta 0x03B2 gives 0x1D6FC + 1 = 0x1D6FD.
    if (c >= 0x03B1 && c <= 0x03C9) return 0x1D6FC + (c - 0x03B1);
    return c;
}

}  // namespace quillmar::math::tables
