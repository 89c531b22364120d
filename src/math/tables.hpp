// The vocabulary of the math engine: command kinds, symbols, operator names,
// delimiter names and the styled alphabets. Names are matched exactly; every
// lookup first narrows the candidates to the names of the same length.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "math/types.hpp"

namespace quillmar::math::tables {

enum class Accent : uint8_t {
    Hat,
    Check,
    Tilde,
    Acute,
    Grave,
    Dot,
    Ddot,
    Breve,
    Bar,
    Vec,
    WideHat,
    WideTilde,
    Overline
};

enum class CommandKind : uint8_t {
    Space,         // value: which space, see space_em
    Style,         // value: Alphabet
    Text,          // \text
    OperatorName,  // \operatorname
    Frac,          // \frac, \tfrac, \dfrac
    Binom,
    Sqrt,
    Left,
    Right,
    Begin,
    TextColor,
    ColorBox,
    Accent,  // value: Accent
};

struct Command {
    std::string_view name;
    CommandKind kind;
    int32_t value = 0;
};

struct Symbol {
    std::string_view name;
    char32_t ch;
    AtomClass cls;
};

struct Delimiter {
    std::string_view name;
    char32_t ch;
};

// The structural commands (everything but symbols and operator names).
const Command* command(std::u32string_view name);
// Symbol commands: name -> character and atom class.
const Symbol* symbol(std::u32string_view name);
// Predefined operator names (\sin, \lim, ...), set upright as their own name.
bool operator_name(std::u32string_view name);
// Delimiter names after \left and \right (also single characters such as "(").
std::optional<char32_t> delimiter(std::u32string_view name);

// Explicit space widths in ems.
float space_em(int32_t value);

// The alphabet mapping of Latin letters and digits into the Mathematical
// Alphanumeric Symbols block, with the Letterlike Symbols exceptions. Default,
// Upright and Italic leave every character unchanged here.
char32_t styled_char(char32_t c, Alphabet alphabet);
// Exceptions: letter -> character, or 0 when the letter follows the block.
char32_t bb_exc(char32_t letter);
char32_t script_exc(char32_t letter);
char32_t fraktur_exc(char32_t letter);
// Math italic: A-Z, a-z (h -> U+210E) and small Greek; everything else unchanged.
char32_t math_italic(char32_t c);

}  // namespace quillmar::math::tables
