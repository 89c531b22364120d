"""TeX-like math labels: segmentation, the reading loop, spacing, scripts and
limits, fractions, radicals, delimiters, matrices, accents, colour commands,
glyph choice in both font sets, and the three Scene methods.

What the module drew is read back from the SVG export; glyph shapes, metrics and
MATH constants are read from the very font bytes embedded in that document, so
the expectations follow the faces the module used."""

import base64
import io
import math
import re
import struct
import xml.etree.ElementTree as ET
from dataclasses import dataclass

import pytest
from fontTools.pens.boundsPen import BoundsPen, ControlBoundsPen
from fontTools.ttLib import TTFont

import _quillmar_core as qm
from svgutil import path_ops

SVG = "{http://www.w3.org/2000/svg}"
BLACK = (0, 0, 0, 255)
S = 10.0  # the size most tests typeset at
OX, OY = 40.0, 100.0  # where labels are placed
TOL = 2e-3  # the SVG prints three decimals


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


@pytest.fixture(autouse=True)
def default_fonts():
    qm.set_sans_serif([])
    qm.set_mathtext_fontset("sans")
    yield
    qm.set_sans_serif([])
    qm.set_mathtext_fontset("sans")


# ---------------------------------------------------------------- reading the drawing back

_FONTS = {}


def _font(data):
    key = (len(data), data[:64], data[-64:])
    if key not in _FONTS:
        _FONTS[key] = TTFont(io.BytesIO(data))
    return _FONTS[key]


@dataclass
class Glyph:
    x: float
    y: float
    text: str
    size: float
    fill: str
    font: TTFont

    @property
    def ps(self):
        return self.font["name"].getDebugName(6)

    def ink(self):
        """Ink box (x0, y0, x1, y1) in page coordinates, y down."""
        return glyph_ink(self.font, self.text, self.size, self.x, self.y)

    def advance(self):
        gname = self.font.getBestCmap()[ord(self.text)]
        return self.font["hmtx"][gname][0] * self.size / self.font["head"].unitsPerEm


@dataclass
class Shape:
    kind: str  # "fill" or "stroke"
    points: list
    color: str
    width: float = 0.0

    def box(self):
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        return min(xs), min(ys), max(xs), max(ys)


def glyph_ink(font, ch, size, x, y):
    gname = font.getBestCmap()[ord(ch)]
    pen = BoundsPen(font.getGlyphSet())
    font.getGlyphSet()[gname].draw(pen)
    if pen.bounds is None:
        return (x, y, x, y)
    x0, y0, x1, y1 = pen.bounds
    k = size / font["head"].unitsPerEm
    return (x + x0 * k, y - y1 * k, x + x1 * k, y - y0 * k)


def read_svg(doc):
    fonts = {
        fam: _font(base64.b64decode(data))
        for fam, data in re.findall(
            r"font-family:'(QuillmarFont\d+)';src:url\(data:font/\w+;base64,([A-Za-z0-9+/=]*)\)", doc
        )
    }
    out = []
    for el in ET.fromstring(doc):
        if el.tag == SVG + "text":
            fam = re.match(r"'(QuillmarFont\d+)'", el.attrib["font-family"]).group(1)
            xs = [float(v) for v in el.attrib["x"].split()]
            ys = [float(v) for v in el.attrib["y"].split()]
            text = el.text or ""
            size = float(el.attrib["font-size"])
            for i, ch in enumerate(text):
                out.append(Glyph(xs[min(i, len(xs) - 1)], ys[min(i, len(ys) - 1)], ch, size, el.attrib["fill"], fonts[fam]))
        elif el.tag == SVG + "path":
            pts = []
            for _, nums in path_ops(el.attrib["d"]):
                pts += list(zip(nums[0::2], nums[1::2]))
            if el.attrib.get("fill", "none") != "none":
                out.append(Shape("fill", pts, el.attrib["fill"]))
            else:
                out.append(Shape("stroke", pts, el.attrib["stroke"], float(el.attrib["stroke-width"])))
    return out


def typeset(text, size=S, font="body", color=BLACK):
    s = qm.Scene(2000, 400)
    s.add_math(OX, OY, text, size, color, font)
    return read_svg(s.to_svg())


def glyphs(items, ch=None):
    return [g for g in items if isinstance(g, Glyph) and (ch is None or g.text == ch)]


def the(items, ch):
    found = glyphs(items, ch)
    assert len(found) == 1, (ch, found)
    return found[0]


def shapes(items, kind):
    return [s for s in items if isinstance(s, Shape) and s.kind == kind]


def width(text, size=S, font="body"):
    return qm.Scene(10, 10).measure_math(text, size, font)[0]


def measure(text, size=S, font="body"):
    return qm.Scene(10, 10).measure_math(text, size, font)


def body_doc(text, size=S, font="body", color=BLACK):
    """The drawing part of the SVG document (fonts are identified by their data)."""
    return [(type(i).__name__, i.__dict__) for i in typeset(text, size, font, color)]


# ---------------------------------------------------------------- MATH constants of the primary face


def fira():
    items = typeset(r"$\alpha\sum$")  # \sum is always drawn from the primary face
    return next(g.font for g in glyphs(items) if g.ps.startswith("FiraMath"))


def constant(name, size=S):
    c = getattr(fira()["MATH"].table.MathConstants, name)
    v = getattr(c, "Value", c)
    if name.endswith("Percent") or "PercentScaleDown" in name:
        return v
    return v * size / fira()["head"].unitsPerEm


def script_size(size=S):
    return size * constant("ScriptPercentScaleDown") / 100


# ---------------------------------------------------------------- segmentation and plain text


def text_doc(text, size=S):
    s = qm.Scene(2000, 400)
    s.add_text(OX, OY, text, size)
    return [(type(i).__name__, i.__dict__) for i in read_svg(s.to_svg())]


@pytest.mark.parametrize(
    "label, plain", [("abc", "abc"), (r"a\$b", "a$b"), (r"price \$5 or \\$", r"price $5 or \$"), ("\\", "\\")]
)
def test_labels_without_math_are_plain_text(label, plain):
    assert body_doc(label) == text_doc(plain)
    assert qm.Scene(10, 10).math_unknown_commands(label, S) == []
    assert measure(label)[0] == pytest.approx(qm.Scene(10, 10).measure_text(plain, S), abs=1e-5)


def test_plain_text_keeps_fallback_runs_at_one_origin():
    label = "a\u2200b"  # the quantifier is not in the body face
    assert body_doc(label) == text_doc(label)
    drawn = typeset(label)
    assert the(drawn, "\u2200").x > the(drawn, "a").x


def test_empty_label_measures_negative_zero_with_the_plain_face_metrics():
    w, asc, dep = measure("")
    assert w == 0 and math.copysign(1, w) == -1
    s = qm.Scene(10, 10)
    a, d, _ = s.font_vmetrics(S)
    assert (asc, dep) == (a, d)
    s.add_math(0, 0, "", S)
    t = qm.Scene(10, 10)
    t.add_text(0, 0, "", S)
    assert s.to_svg() == t.to_svg()


@pytest.mark.parametrize("label", ["$$", "$", "$ $"])
def test_empty_math_draws_nothing(label):
    assert measure(label) == (0.0, 0.0, 0.0)
    assert typeset(label) == []


def test_unclosed_dollar_makes_the_rest_math():
    assert body_doc("$x+y") == body_doc("$x+y$")
    assert measure("a $x") == measure("a $x$")


def test_math_followed_by_text_shares_the_baseline():
    drawn = typeset("$x$ s")
    x, s_ = italic_x(drawn), the(drawn, "s")
    assert s_.y == pytest.approx(x.y, abs=TOL) == pytest.approx(OY, abs=TOL)
    space = qm.Scene(1, 1).measure_text(" ", S)
    assert s_.x == pytest.approx(OX + width("$x$") + space, abs=TOL)
    assert width("$x$ s") == pytest.approx(width("$x$") + qm.Scene(1, 1).measure_text(" s", S), abs=1e-4)


def test_escaped_dollar_inside_math_is_a_dollar_sign():
    drawn = typeset(r"$a\$b$")
    assert [g.text for g in glyphs(drawn)] == ["a", "$", "b"]


# ---------------------------------------------------------------- unknown commands


@pytest.mark.parametrize(
    "label, unknown",
    [
        (r"$\foo$", ["foo"]),
        (r"$\foo\foo x \bar{y}$", ["foo", "foo"]),
        (r"$\{x\}$", ["{", "}"]),
        (r"$\vert x\Vert$", ["vert", "Vert"]),
        (r"$\left\vert x\right\Vert$", []),
        (r"$\end$ $\lbrace$", ["end", "lbrace"]),
        (r"$\sfrac{1}{2}$ and $\a \b$", ["sfrac", "a", "b"]),
        (r"\foo \bar no math", []),
        (r"a \$\foo\$ b", []),
        (r"$\alpha\limits\displaystyle\textstyle\nolimits\scriptstyle\scriptscriptstyle$", []),
        (r"$x\%\\\&$", ["%", "\\", "&"]),
        (r"$\sin\arg\limsup\operatorname{foo}\text{\bar}$", []),
        ("$x\\", [""]),
    ],
)
def test_unknown_commands_in_order_with_duplicates(label, unknown):
    assert qm.Scene(10, 10).math_unknown_commands(label, S) == unknown


def test_unknown_command_is_drawn_as_upright_letters_and_its_arguments_follow():
    drawn = typeset(r"$\sfrac{1}{2}$")
    assert [g.text for g in glyphs(drawn)] == ["s", "f", "r", "a", "c", "1", "2"]
    upright = typeset(r"$\mathrm{sfrac}12$")
    assert [(g.text, g.x, g.ps) for g in glyphs(drawn)] == [(g.text, g.x, g.ps) for g in glyphs(upright)]


def test_one_character_commands_draw_their_character():
    drawn = typeset(r"$\{x\}$")
    assert [g.text for g in glyphs(drawn)][0::2] == ["{", "}"]


# ---------------------------------------------------------------- spacing


@pytest.mark.parametrize(
    "spaced, tight, eighteenths, level",
    [
        (r"$a+b$", r"$a{+}b$", 8, 0),  # medium space on both sides of a Bin
        (r"$a=b$", r"$a{=}b$", 10, 0),  # thick around a Rel
        (r"$a,b$", r"$a{,}b$", 3, 0),  # thin after Punct
        (r"$a\sin b$", r"$a{\sin}b$", 6, 0),  # thin around an Op
        (r"$+b$", r"${+}b$", 0, 0),  # demoted: nothing before it
        (r"$a+$", r"$a{+}$", 0, 0),  # demoted: nothing after it
        (r"$a=+b$", r"$a={+}b$", 0, 0),  # demoted after a Rel
        (r"$(+b)$", r"$({+}b)$", 0, 0),  # demoted after Open
        # an explicit space neither demotes the Bin nor gets spacing after it
        (r"$a+\,b$", r"$a{+}\,b$", 4, 0),
        (r"$x^{a+b}$", r"$x^{a{+}b}$", 0, 1),  # no medium space in scripts
        (r"$x^{a=b}$", r"$x^{a{=}b}$", 0, 1),
        (r"$x^{a\sin b}$", r"$x^{a{\sin}b}$", 6, 1),  # but Op spacing stays
        (r"$\frac{a+b}{c}$", r"$\frac{a{+}b}{c}$", 0, 1),
    ],
)
def test_inter_atom_spacing(spaced, tight, eighteenths, level):
    size = S if level == 0 else script_size()
    assert width(spaced) - width(tight) == pytest.approx(eighteenths * size / 18, abs=1e-4)


@pytest.mark.parametrize(
    "cmd, em",
    [(r"\,", 0.16667), (r"\:", 0.22222), (r"\;", 0.27778), (r"\!", -0.16667), (r"\ ", 0.25), (r"\quad", 1.0),
     (r"\qquad", 2.0)],
)
@pytest.mark.parametrize("size", [10.0, 23.5])
def test_explicit_spaces_are_exactly_e_times_size(cmd, em, size):
    assert width("$a%s b$" % cmd, size) - width("$ab$", size) == pytest.approx(f32(em) * f32(size), abs=1e-4)
    assert width("$%s$" % cmd, size) == pytest.approx(f32(em) * f32(size), abs=1e-5)


def test_spaces_in_math_are_ignored():
    assert body_doc("$a + b$") == body_doc("$a+b$")


# ---------------------------------------------------------------- scripts and limits


def italic_x(items):
    return next(g for g in glyphs(items) if g.text in ("x", "\U0001d465"))


@pytest.mark.parametrize("fontset", ["sans", "stix"])
def test_superscript_above_and_subscript_below_the_baseline(fontset):
    qm.set_mathtext_fontset(fontset)
    sup = typeset("$x^2$")
    two = the(sup, "2")
    assert two.y < OY - 0.2 * S
    assert two.x >= italic_x(sup).x + italic_x(sup).advance() - 1e-3
    assert two.size == pytest.approx(S * 0.72 if fontset == "sans" else S * 0.70, abs=TOL)
    sub = typeset("$x_1$")
    assert the(sub, "1").y > OY + 0.1 * S


def test_sub_and_superscript_keep_their_gap():
    drawn = typeset("$x_1^2$")
    two, one = the(drawn, "2"), the(drawn, "1")
    assert two.y < OY < one.y
    gap = one.ink()[1] - two.ink()[3]  # top of the subscript minus bottom of the superscript
    assert gap >= constant("SubSuperscriptGapMin") - 1e-3
    # only the superscript moves by the base's italic correction (the slanted overhang)
    x = italic_x(drawn)
    assert one.x == pytest.approx(x.x + x.advance(), abs=TOL)
    assert two.x > one.x


def test_script_width_adds_space_after_script():
    x = width("$x$")
    assert width("$x_1$") == pytest.approx(x + width("$1$", script_size()) + constant("SpaceAfterScript"), abs=1e-3)


def test_script_without_base_and_second_script():
    assert measure("$^2$")[0] > 0
    drawn = typeset("$x^2^3$")  # the second superscript goes on the first result
    assert the(drawn, "3").x > the(drawn, "2").x


def test_script_of_script_is_smaller():
    drawn = typeset("$x^{y^z}$")
    sizes = {g.text: g.size for g in glyphs(drawn)}
    assert sizes["z"] < sizes["y"] < S
    assert sizes["z"] == pytest.approx(script_size() * constant("ScriptScriptPercentScaleDown") /
                                       constant("ScriptPercentScaleDown"), abs=TOL)


def limits_layout(label):
    drawn = typeset(label)
    return drawn, the(drawn, "k"), the(drawn, "0")


@pytest.mark.parametrize(
    "label, above",
    [
        (r"$\sum_0^k$", False),
        (r"$\displaystyle\sum_0^k$", True),
        (r"$\sum\limits_0^k$", True),
        (r"$\displaystyle\sum\nolimits_0^k$", False),
        (r"$\displaystyle\int_0^k$", False),
        (r"$\displaystyle\int\limits_0^k$", True),
        (r"$\displaystyle\lim_0^k$", True),
        (r"$\displaystyle\sin\nolimits_0^k$", False),
        (r"$\displaystyle x_0^k$", False),
    ],
)
def test_limits_above_and_below_or_beside(label, above):
    drawn, n, zero = limits_layout(label)
    w = width(label)
    if above:
        centre_n = n.x + n.advance() / 2
        centre_0 = zero.x + zero.advance() / 2
        assert centre_n == pytest.approx(OX + w / 2, abs=0.01)
        assert centre_0 == pytest.approx(OX + w / 2, abs=0.01)
        assert n.y < OY - 0.5 * S and zero.y > OY + 0.5 * S
    else:
        assert n.x > OX + 0.3 * S and zero.x > OX + 0.3 * S
        assert n.y < OY < zero.y


def test_display_sum_takes_its_display_variant():
    text_h = sum(measure(r"$\sum$")[1:])
    disp = typeset(r"$\displaystyle\sum$")
    assert shapes(disp, "fill") and not glyphs(disp)  # the variant is drawn as an outline
    assert sum(measure(r"$\displaystyle\sum$")[1:]) > 1.3 * text_h
    # centred on the math axis
    x0, y0, x1, y1 = shapes(disp, "fill")[0].box()
    assert (y0 + y1) / 2 == pytest.approx(OY - constant("AxisHeight"), abs=0.02)


def test_display_flag_ends_with_its_group_but_not_its_list():
    assert width(r"${\displaystyle\sum_0^n}\sum_0^n$") != width(r"$\sum_0^n\sum_0^n$")
    assert width(r"$\displaystyle\sum_0^n\textstyle\sum_0^n$") == pytest.approx(
        width(r"$\displaystyle\sum_0^n$") + width(r"$\sum_0^n$") + 3 * S / 18, abs=1e-3)


def test_limits_without_previous_item_changes_nothing():
    assert body_doc(r"$\limits x$") == body_doc("$x$")


# ---------------------------------------------------------------- fractions and binomials


@pytest.mark.parametrize("num, den", [("abc", "x"), ("1", "wwww"), ("x", "x")])
def test_fraction_width_is_wider_part_plus_padding(num, den):
    ss = script_size()
    wider = max(width("$%s$" % num, ss), width("$%s$" % den, ss))
    assert width(r"$\frac{%s}{%s}$" % (num, den)) == pytest.approx(wider + 2 * 0.12 * S, abs=1e-4)


def test_frac_tfrac_and_dfrac_are_identical():
    base = body_doc(r"$\frac{1}{2}$")
    assert body_doc(r"$\dfrac{1}{2}$") == base == body_doc(r"$\tfrac{1}{2}$")
    assert body_doc(r"$\displaystyle\frac{1}{2}$") == base


def test_fraction_parts_and_rule():
    drawn = typeset(r"$\frac{a}{b}$")
    a, b = the(drawn, "a"), the(drawn, "b")
    (rule,) = shapes(drawn, "fill")
    x0, y0, x1, y1 = rule.box()
    assert a.ink()[3] < y0 and y1 < b.ink()[1]
    assert (y0 + y1) / 2 == pytest.approx(OY - constant("AxisHeight"), abs=TOL)
    assert y1 - y0 == pytest.approx(constant("FractionRuleThickness"), abs=TOL)
    w = width(r"$\frac{a}{b}$")
    assert x0 == pytest.approx(OX + 0.03 * S, abs=TOL) and x1 == pytest.approx(OX + w - 0.03 * S, abs=TOL)
    # the rule comes after the parts
    assert drawn.index(rule) == len(drawn) - 1
    assert a.size == pytest.approx(script_size(), abs=TOL)


def test_binomial_has_parentheses_and_no_rule():
    drawn = typeset(r"$\binom{n}{k}$")
    parens = [g for g in glyphs(drawn) if g.text in "()"] + shapes(drawn, "fill")
    assert len(parens) == 2
    assert all(ink_of(p)[3] - ink_of(p)[1] > 0.5 * S for p in parens)  # no rule among them
    assert ink_of(parens[0])[0] < ink_of(parens[1])[0]
    n, k = the(drawn, "n"), the(drawn, "k")
    assert n.x == pytest.approx(k.x, abs=0.05 * S)
    assert n.y < OY < k.y


# ---------------------------------------------------------------- radicals


def test_square_root_sign_rule_and_body():
    drawn = typeset(r"$\sqrt{x}$")
    sign, rule = shapes(drawn, "fill")
    x = italic_x(drawn)
    rx0, ry0, rx1, ry1 = rule.box()
    assert rx0 == pytest.approx(x.x, abs=TOL)  # the body starts under the rule
    assert rx1 - rx0 == pytest.approx(width("$x$"), abs=TOL)
    assert ry1 - ry0 == pytest.approx(constant("RadicalRuleThickness"), abs=TOL)
    assert ry1 < x.ink()[1]  # rule above the body
    assert sign.box()[1] == pytest.approx(ry0, abs=0.05)  # top of the sign level with the rule
    w, asc, dep = measure(r"$\sqrt{x}$")
    assert asc == pytest.approx(OY - ry0 + constant("RadicalExtraAscender"), abs=TOL)


def test_radical_index_sits_left_and_raised():
    drawn = typeset(r"$\sqrt[3]{x}$")
    three = the(drawn, "3")
    sign = shapes(drawn, "fill")[0]
    assert three.x >= OX - TOL
    assert three.x < sign.box()[2]
    assert three.ink()[3] < OY  # raised off the baseline
    ss = constant("ScriptScriptPercentScaleDown") / constant("ScriptPercentScaleDown")
    assert three.size == pytest.approx(S * ss, abs=TOL)
    # the index widens the radical by its width plus the kerns (never less than nothing)
    kb, ka = constant("RadicalKernBeforeDegree"), constant("RadicalKernAfterDegree")
    ox = max(width("$3$", S * ss) + kb + ka, 0)
    assert width(r"$\sqrt[3]{x}$") == pytest.approx(width(r"$\sqrt{x}$") + ox, abs=1e-3)
    # the box encloses the index
    assert measure(r"$\sqrt[3]{x}$")[1] >= OY - three.ink()[1] - TOL


def test_sqrt_bracket_without_closing_is_the_body():
    drawn = typeset(r"$\sqrt[x$")
    assert [g.text for g in glyphs(drawn)][0] == "["
    assert len(shapes(drawn, "fill")) == 2


# ---------------------------------------------------------------- delimiters


def ink_of(item):
    return item.ink() if isinstance(item, Glyph) else item.box()


def test_one_sided_left_delimiter():
    drawn = typeset(r"$\left(\frac{a}{b}\right.$")
    parens = [i for i in drawn if (isinstance(i, Glyph) and i.text in "()") or
              (isinstance(i, Shape) and i.box()[3] - i.box()[1] > 0.8 * S)]
    assert len(parens) == 1
    paren = parens[0]
    x0, y0, x1, y1 = ink_of(paren)
    assert (y0 + y1) / 2 == pytest.approx(OY - constant("AxisHeight"), abs=0.02)
    frac = width(r"$\frac{a}{b}$")
    total = width(r"$\left(\frac{a}{b}\right.$")
    paren_w = total - frac - 0.05 * S
    assert 0.2 * S < paren_w < S
    assert the(drawn, "a").x == pytest.approx(OX + paren_w + 0.05 * S + (the(typeset(r"$\frac{a}{b}$"), "a").x - OX),
                                              abs=TOL)


def test_left_right_pairs_and_dot():
    assert width(r"$\left.x\right.$") == pytest.approx(width("$x$"), abs=1e-5)
    drawn = typeset(r"$\left\{x\right\}$")
    assert [g.text for g in glyphs(drawn)] in (["{", "\U0001d465", "}"], ["{", "x", "}"])
    assert qm.Scene(1, 1).math_unknown_commands(r"$\left\langle x\right\rangle \left[ x \right| y\right)$", S) == []


def test_lone_right_is_dropped():
    assert body_doc(r"$x\right)$") == body_doc("$x$")


def test_huge_delimiter_uses_the_largest_variant():
    tall = r"\begin{matrix}" + r"\\".join("1" * 1 for _ in range(12)) + r"\end{matrix}"
    drawn = typeset(r"$\left(%s\right)$" % tall)
    fills = shapes(drawn, "fill")
    assert len(fills) == 2  # one outline per side, no assembled pieces
    h = fills[0].box()[3] - fills[0].box()[1]
    f = fira()
    table = f["MATH"].table.MathVariants
    construction = table.VertGlyphConstruction[table.VertGlyphCoverage.glyphs.index("uni0028")]
    largest = construction.MathGlyphVariantRecord[-1].VariantGlyph
    pen = ControlBoundsPen(f.getGlyphSet())
    f.getGlyphSet()[largest].draw(pen)
    assert h == pytest.approx((pen.bounds[3] - pen.bounds[1]) * S / f["head"].unitsPerEm, abs=0.01)
    _, asc, dep = measure(r"$%s$" % tall)
    assert h < asc + dep  # shorter than what it encloses
    assert measure(r"$\left(%s\right)$" % tall)[1:] == (asc, dep)


# ---------------------------------------------------------------- matrices


@pytest.mark.parametrize("env, delims", [("matrix", 0), ("pmatrix", 2), ("bmatrix", 2), ("vmatrix", 2),
                                         ("Vmatrix", 2), ("Bmatrix", 2), ("foo", 0)])
def test_matrix_rows_and_columns(env, delims):
    label = r"$\begin{%s}a&b\\c&d\end{%s}$" % (env, env)
    drawn = typeset(label)
    a, b, c, d = (the(drawn, k) for k in "abcd")
    assert a.y == pytest.approx(b.y, abs=TOL) and c.y == pytest.approx(d.y, abs=TOL)
    assert c.y > a.y
    # centred columns: a over c, b over d
    assert a.x + a.advance() / 2 == pytest.approx(c.x + c.advance() / 2, abs=TOL)
    assert b.x + b.advance() / 2 == pytest.approx(d.x + d.advance() / 2, abs=TOL)
    assert b.x - (a.x + a.advance()) >= 0.6 * S - TOL
    # the block is centred on the axis
    w, asc, dep = measure(label)
    assert asc - dep == pytest.approx(2 * constant("AxisHeight"), abs=1e-3)
    others = [i for i in drawn if i not in (a, b, c, d)]
    assert len(others) == delims


def test_trailing_row_break_adds_no_row():
    assert body_doc(r"$\begin{pmatrix}a\\b\\ \end{pmatrix}$") == body_doc(r"$\begin{pmatrix}a\\b\end{pmatrix}$")
    assert measure(r"$\begin{matrix}a\\\end{matrix}$") == measure(r"$\begin{matrix}a\end{matrix}$")
    assert measure(r"$\begin{matrix}a\\\\b\end{matrix}$")[1] > measure(r"$\begin{matrix}a\\b\end{matrix}$")[1]


def test_cases_align_left_with_one_brace():
    drawn = typeset(r"$\begin{cases}1&a\\100&b\end{cases}$")
    ones = glyphs(drawn, "1")
    assert ones[0].x == pytest.approx(ones[1].x, abs=TOL)  # left aligned
    assert len([g for g in glyphs(drawn) if g.text in "{}"]) + len(shapes(drawn, "fill")) == 1


def test_nested_matrix_and_braced_separators_stay_in_their_cell():
    outer = measure(r"$\begin{matrix}{a&b}&c\end{matrix}$")
    assert outer[0] == pytest.approx(width("${a&b}$") + width("$c$") + 2 * 0.16 * S + 0.6 * S, abs=1e-3)
    nested = r"$\begin{matrix}\begin{matrix}a&b\end{matrix}&c\end{matrix}$"
    inner = width(r"$\begin{matrix}a&b\end{matrix}$")
    assert width(nested) == pytest.approx(inner + width("$c$") + 2 * 0.16 * S + 0.6 * S, abs=1e-3)


# ---------------------------------------------------------------- accents


@pytest.mark.parametrize(
    "accent, strokes, fills, points",
    [
        ("hat", 1, 0, [3]), ("check", 1, 0, [3]), ("tilde", 1, 0, [5]), ("acute", 1, 0, [2]),
        ("grave", 1, 0, [2]), ("breve", 1, 0, [4]), ("bar", 1, 0, [2]), ("vec", 2, 0, [2, 3]),
        ("dot", 0, 1, []), ("ddot", 0, 2, []), ("widehat", 1, 0, [3]), ("widetilde", 1, 0, [5]),
        ("overline", 1, 0, [2]),
    ],
)
@pytest.mark.parametrize("size", [10.0, 30.0])
def test_accents_are_strokes_and_fills_above_the_base(accent, strokes, fills, points, size):
    drawn = typeset(r"$\%s{x}$" % accent, size)
    st, fi = shapes(drawn, "stroke"), shapes(drawn, "fill")
    assert (len(st), len(fi)) == (strokes, fills)
    assert [len(s.points) for s in st] == points
    for s in st:
        assert s.width == pytest.approx(max(0.055 * size, 0.7), abs=TOL)
    x = italic_x(drawn)
    x_top = OY - measure("$x$", size)[1]
    for s in st + fi:
        assert s.box()[3] <= x_top + 1e-3
    assert drawn.index(x) == 0  # the accent comes after its base
    assert measure(r"$\%s{x}$" % accent, size)[1] == pytest.approx(
        measure("$x$", size)[1] + 0.05 * size + 0.16 * size, abs=1e-3)


def test_wide_accents_span_their_base():
    w = width("$wxyz$")
    (hat,) = shapes(typeset(r"$\widehat{wxyz}$"), "stroke")
    x0, _, x1, _ = hat.box()
    assert x1 - x0 == pytest.approx(w, abs=TOL)
    (narrow,) = shapes(typeset(r"$\hat{wxyz}$"), "stroke")
    assert narrow.box()[2] - narrow.box()[0] == pytest.approx(0.66 * S, abs=TOL)


# ---------------------------------------------------------------- colour commands


@pytest.mark.parametrize(
    "given, fill",
    [
        ("#f00", "#ff0000"), ("ff0000", "#ff0000"), ("  #F00  ", "#ff0000"), ("# 0f0", "#00ff00"),
        ("#00F", "#0000ff"), ("12345678", "#123456"), ("#abcd", "#aabbcc"),
        ("red", "#000000"), ("#ff", "#000000"), ("ggg", "#000000"), ("#f00f00f", "#000000"), ("", "#000000"),
        ("##f00", "#000000"),
    ],
)
def test_textcolor_parses_hex_colours(given, fill):
    drawn = typeset(r"$\textcolor{%s}{y}$" % given)
    assert [g.fill for g in glyphs(drawn)] == [fill]


def test_colour_alpha_reaches_the_scene():
    s = qm.Scene(100, 100)
    s.add_math(10, 50, r"$\textcolor{#ff000080}{y}$", S)
    assert 'fill="#ff0000" opacity="0.502"' in s.to_svg()


def test_inner_colours_win_and_outer_colour_covers_the_rest():
    drawn = typeset(r"$a\textcolor{#f00}{b\textcolor{#00f}{c}\frac{d}{e}\hat{f}}g$", color=(0, 128, 0, 255))
    fills = {g.text: g.fill for g in glyphs(drawn)}
    letters = {chr(0x1D44E + i): ch for i, ch in enumerate("abcdefg")}
    fills = {letters.get(k, k): v for k, v in fills.items()}
    assert fills == {"a": "#008000", "b": "#ff0000", "c": "#0000ff", "d": "#ff0000", "e": "#ff0000",
                     "f": "#ff0000", "g": "#008000"}
    assert [s.color for s in shapes(drawn, "fill")] == ["#ff0000"]  # the fraction rule
    assert [s.color for s in shapes(drawn, "stroke")] == ["#ff0000"]  # the hat


def test_colorbox_is_drawn_first_around_the_body():
    drawn = typeset(r"$\colorbox{#ff0}{xy}$")
    box = drawn[0]
    assert isinstance(box, Shape) and box.kind == "fill" and box.color == "#ffff00"
    w, asc, dep = measure(r"$\colorbox{#ff0}{xy}$")
    assert (w, asc, dep) == measure("$xy$")
    p = 0.1 * S
    assert box.box() == pytest.approx((OX - p, OY - asc - p, OX + w + p, OY + dep + p), abs=TOL)
    assert all(g.fill == "#000000" for g in glyphs(drawn))
    assert typeset(r"$\colorbox{yellow}{xy}$") == typeset("$xy$")


# ---------------------------------------------------------------- glyph choice


def body_ps(style):
    return dict(qm.resolved_font_variants())[style]


@pytest.fixture
def liberation():
    if qm.resolved_font_name() != "Liberation Sans":
        pytest.skip("glyph choice examples assume Liberation Sans as the body face")


@pytest.mark.parametrize(
    "label, char, face",
    [
        (r"$\alpha$", "\u03b1", "body-italic"),
        (r"$x$", "x", "body-italic"),
        (r"$\Gamma$", "\u0393", "body"),
        (r"$\mathit{\Gamma}$", "\u0393", "body"),
        (r"$\leq$", "\u2264", "body"),
        (r"$\mathbf{x}$", "x", "body-bold"),
        (r"$\mathbfit{x}$", "x", "body-bolditalic"),
        (r"$\mathbf{2}$", "2", "body-bold"),
        (r"$\mathrm{x}$", "x", "body"),
        (r"$1$", "1", "body"),
        (r"$\in$", "\u2208", "DejaVuSans"),
        (r"$\mathbb{R}$", "\u211d", "FiraMath-Regular"),
        (r"$\mathbb{1}$", "\U0001d7d9", "STIXTwoMath-Regular"),
        (r"$\mathbb{C}$", "\u2102", "FiraMath-Regular"),
        (r"$\mathtt{a}$", "\U0001d68a", "FiraMath-Regular"),
        (r"$\mathbf{\alpha}$", "\u03b1", "body-bold"),
        # styled letters Fira Math lacks come from the secondary face
        (r"$\mathsf{2}$", "\U0001d7e4", "STIXTwoMath-Regular"),
        (r"$\mathcal{L}$", "\u2112", "STIXTwoMath-Regular"),
        (r"$\mathfrak{g}$", "\U0001d524", "STIXTwoMath-Regular"),
        (r"$\amalg$", "\u2a3f", "STIXTwoMath-Regular"),  # Fira lacks it: the secondary face draws it
    ],
)
def test_glyph_choice_in_the_sans_set(liberation, label, char, face):
    g = the(typeset(label), char)
    expected = body_ps(face) if face.startswith("body") else face
    assert g.ps == expected


@pytest.mark.parametrize(
    "label, char",
    [
        (r"$\alpha$", "\U0001d6fc"),
        (r"$x$", "\U0001d465"),
        (r"$h$", "\u210e"),
        (r"$\Gamma$", "\u0393"),
        (r"$\mathbb{R}$", "\u211d"),
        (r"$\mathbb{1}$", "\U0001d7d9"),
        (r"$\mathbf{x}$", "\U0001d431"),
        (r"$\mathbf{2}$", "\U0001d7d0"),
        (r"$\mathrm{x}$", "x"),
        (r"$\in$", "\u2208"),
        (r"$\mathscr{B}$", "\u212c"),
        (r"$\mathtt{a}$", "\U0001d68a"),
    ],
)
def test_glyph_choice_in_the_stix_set(label, char):
    qm.set_mathtext_fontset("stix")
    assert the(typeset(label), char).ps == "STIXTwoMath-Regular"


@pytest.mark.parametrize(
    "a, b",
    [(r"\epsilon", r"\varepsilon"), (r"\hbar", r"\hslash"), (r"\emptyset", r"\varnothing"), (r"\le", r"\leq"),
     (r"\to", r"\rightarrow"), (r"\lnot", r"\neg"), (r"\mathcal{A}", r"\mathscr{A}")],
)
def test_synonyms_draw_the_same(a, b):
    assert body_doc("$%s$" % a) == body_doc("$%s$" % b)


def test_selector_style_reaches_letters(liberation):
    assert italic_x(typeset("$x$", font="body-bold")).ps == body_ps("body-bolditalic")
    assert italic_x(typeset(r"$\mathrm{x}$", font="italic")).ps == body_ps("body-italic")
    assert the(typeset("$1$", font="bold"), "1").ps == body_ps("body-bold")


def test_character_no_face_has_is_glyph_zero_of_the_math_face():
    drawn = typeset("$\u4e00$")
    (g,) = glyphs(drawn)
    assert g.ps == "FiraMath-Regular" and g.text == "\u4e00"


def test_minus_and_asterisk_are_math_characters():
    drawn = typeset("$a-b*c$")
    assert [g.text for g in glyphs(drawn)][1::2] == ["\u2212", "\u2217"]


# ---------------------------------------------------------------- the Scene methods


def test_add_math_appends_in_draw_order_with_the_label_colour():
    s = qm.Scene(100, 100)
    s.add_math(10.25, 20.5, r"$\frac{a}{b}$", S, (1, 2, 3, 255))
    drawn = read_svg(s.to_svg())
    assert [type(i).__name__ for i in drawn] == ["Glyph", "Glyph", "Shape"]
    assert {i.fill if isinstance(i, Glyph) else i.color for i in drawn} == {"#010203"}
    ref = typeset(r"$\frac{a}{b}$")
    assert drawn[0].x - 10.25 == pytest.approx(ref[0].x - OX, abs=TOL)


def test_add_math_goes_into_the_open_group():
    s = qm.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 5, 5)
    s.add_math(10, 20, "$x^2$", S)
    s.end_group()
    root = ET.fromstring(s.to_svg())
    groups = [el for el in root if el.tag == SVG + "g"]
    assert len(groups) == 1 and len(list(groups[0].iter(SVG + "text"))) == 2


def test_measure_math_returns_floats_and_changes_nothing():
    s = qm.Scene(100, 100)
    before = s.to_svg()
    w, a, d = s.measure_math(r"$\sqrt{x}$", 12)
    assert all(isinstance(v, float) for v in (w, a, d)) and w > 0 and a > 0
    assert s.math_unknown_commands(r"$\foo$", 12) == ["foo"]
    assert s.to_svg() == before


def test_size_is_narrowed_to_single_precision():
    assert measure("$x+y$", 10.000000001) == measure("$x+y$", 10.0)
    w = measure("$x$", 1 / 3)[0]
    assert w == f32(w)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.add_math(0, 0, 5, 10), TypeError, "argument 'text'"),
        (lambda s: s.add_math(0, 0, "x", "10"), TypeError, "argument 'size'"),
        (lambda s: s.add_math(0, 0, "x", 10, (0, 0, 0)), ValueError, "expected tuple of length 4, but got tuple of length 3"),
        (lambda s: s.add_math(0, 0, "x", 10, [0, 0, 0, 255]), TypeError, "argument 'color'"),
        (lambda s: s.add_math(0, 0, "x", 10, font=None), TypeError, "argument 'font'"),
        (lambda s: s.measure_math("x"), TypeError,
         "Scene.measure_math() missing 1 required positional argument: 'size'"),
        (lambda s: s.math_unknown_commands("x", 10, "body", 1), TypeError,
         "Scene.math_unknown_commands() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda s: s.add_math(0, 0, "x", 10, colour=(0, 0, 0, 255)), TypeError,
         "Scene.add_math() got an unexpected keyword argument 'colour'"),
    ],
)
def test_argument_errors_leave_the_scene_unchanged(call, exc, message):
    s = qm.Scene(10, 10)
    with pytest.raises(exc) as e:
        call(s)
    assert message in str(e.value)
    assert "<text" not in s.to_svg()


def test_text_signatures():
    assert qm.Scene.add_math.__text_signature__ == '($self, x, y, text, size, color=None, font="body")'
    assert qm.Scene.measure_math.__text_signature__ == '($self, text, size, font="body")'
    assert qm.Scene.math_unknown_commands.__text_signature__ == '($self, text, size, font="body")'


def test_unknown_selector_is_the_regular_style(liberation):
    assert body_doc("$x$", font="Heavy") == body_doc("$x$")


@pytest.mark.parametrize("size", [0.0, -10.0, float("nan"), float("inf"), 1e-30, 1e30])
def test_odd_sizes_still_give_valid_documents(size):
    s = qm.Scene(100, 100)
    s.add_math(10, 50, r"$\sqrt[3]{\frac{a}{b}}\left(\sum_i^n\hat{x}\right)\begin{pmatrix}1\end{pmatrix}$", size)
    w, a, d = s.measure_math(r"$\sqrt{x}$", size)
    if math.isfinite(size) and size > 0:
        # metrics scale with the size, even at extreme sizes
        w10, a10, d10 = s.measure_math(r"$\sqrt{x}$", 10.0)
        assert w / size == pytest.approx(w10 / 10.0, rel=1e-5)
        assert a / size == pytest.approx(a10 / 10.0, rel=1e-5)
    ET.fromstring(s.to_svg())  # well-formed whatever the numbers
    if hasattr(s, "to_png"):
        from PIL import Image

        assert Image.open(io.BytesIO(s.to_png(dpi=30))).size == (42, 42)


def test_math_renders_to_png():
    if not hasattr(qm.Scene, "to_png"):
        pytest.skip("no raster export in this build")
    from PIL import Image

    s = qm.Scene(120, 40)
    s.add_math(5, 28, r"$\frac{a}{b}+\sqrt{x}\hat{y}$", 16, (255, 0, 0, 255))
    im = Image.open(io.BytesIO(s.to_png(dpi=72))).convert("RGB")
    reds = sum(1 for p in list(im.convert("RGB").tobytes()[i:i + 3] for i in range(0, im.width * im.height * 3, 3)) if p[0] > 200 and p[1] < 120 and p[2] < 120)
    assert reds > 50
