/*
 * Turns scale names into ScaleFn values and sets a ColorMapper's range from the scaled ends of a
 * data range. parse accepts "log", "logit" and "symlog" exactly, or "symlog:" followed by a
 * decimal that becomes the linear threshold. parse_decimal vets that decimal text before strtod
 * reads it.
 */
#include "core/scale.hpp"

#include <cstdlib>
#include <string>

namespace quillmar::core {

namespace {

// Decimal float with optional sign and exponent, or inf/infinity/nan in any case;
// the whole text must be consumed and no surrounding spaces are allowed.
bool parse_decimal(std::string_view s, double& out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
        std::isspace(static_cast<unsigned char>(s.back())))
        return false;
    std::string body(s);
    std::string_view rest = s;
    // The sign is stripped only for the word and character checks; body keeps it, so strtod still
    // reads "-2.5" as negative.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    std::string lower;
    for (char ch : rest) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    bool neg = !s.empty() && s.front() == '-';
    if (lower == "inf" || lower == "infinity") {
        out = neg ? -INFINITY : INFINITY;
        return true;
    }
    if (lower == "nan") {
        out = NAN;
        return true;
    }
    // Only digits, one '.', and an exponent are allowed (strtod also takes hex).
    bool digits = false, dot = false, exp = false;
    // Accepts "1.5e-3" and ".5" but refuses "1e", "e5", "1.2.3" and hex: the digit flag resets
    // after 'e', so a digit must follow the exponent marker.
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char ch = lower[i];
        if (ch >= '0' && ch <= '9') digits = true;
        else if (ch == '.' && !dot && !exp) dot = true;
        else if (ch == 'e' && digits && !exp) {
            exp = true;
            digits = false;
            if (i + 1 < lower.size() && (lower[i + 1] == '+' || lower[i + 1] == '-')) ++i;
        } else
            return false;
    }
    if (!digits) return false;
    char* end = nullptr;
    // The result counts only when strtod consumed every character.
    out = std::strtod(body.c_str(), &end);
    return end == body.c_str() + body.size();
}

}  // namespace

ScaleFn ScaleFn::parse(std::string_view s) {
    if (s == "log") return {Log, 1.0};
    if (s == "logit") return {Logit, 1.0};
    if (s == "symlog") return {Symlog, 1.0};
    auto colon = s.find(':');
    if (colon != std::string_view::npos && s.substr(0, colon) == "symlog") {
        double c = 1.0;
        double v;
        // A threshold that fails to parse, is not finite or is not above zero leaves 1.0:
        // "symlog:0.5" gives 0.5, "symlog:-2" gives 1.0.
        if (parse_decimal(s.substr(colon + 1), v) && std::isfinite(v) && v > 0) c = v;
        return {Symlog, c};
    }
    return {Linear, 1.0};
}

ColorMapper::ColorMapper(std::string_view norm_name, double vmin, double vmax)
    : norm(ScaleFn::parse(norm_name)) {
    lo = norm(vmin);
    double hi = norm(vmax);
    // With log, vmin 1 and vmax 100 give lo 0, hi 2 and span 2; when vmax scales no higher than
    // vmin, or either end scales to NaN, span is 1, so normalise never divides by zero.
    span = lo < hi ? hi - lo : 1.0;
}

}  // namespace quillmar::core
