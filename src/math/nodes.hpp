// The math methods of the scene: typeset a label with the current fonts and turn
// its drawing list into scene nodes, or report its box or unknown commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/scene.hpp"
#include "math/types.hpp"

namespace quillmar::math {

struct MathBox {
    float width = 0, ascent = 0, depth = 0;
};

// The drawing list as nodes at (x, y); draws without a colour of their own take `color`.
std::vector<core::Node> layout_nodes(Layout&& layout, double x, double y, core::Color color);

// add_math: the nodes to append, in draw order.
std::vector<core::Node> math_nodes(double x, double y, std::string_view text, float size, core::Color color,
                                   std::string_view font);
// measure_math: width, ascent and depth of the typeset label.
MathBox measure_math(std::string_view text, float size, std::string_view font);
// math_unknown_commands: unknown command names of every math segment, in order.
std::vector<std::string> math_unknown_commands(std::string_view text, float size, std::string_view font);

}  // namespace quillmar::math
