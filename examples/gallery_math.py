"""Math gallery: a sheet of equations typeset in both math font sets ("sans" with
Fira Math, "stix" with STIX Two Math) beside their TeX source, and a plot frame
whose tick labels, axis labels and legend are math labels aligned by measuring."""

import math

from figsave import save

GREY = (120, 120, 120, 255)
LIGHT = (215, 215, 215, 255)
BLACK = (0, 0, 0, 255)
BLUE = (31, 119, 180, 255)
ORANGE = (255, 127, 14, 255)

EQUATIONS = [
    r"$E = mc^2 \quad e^{i\pi} + 1 = 0$",
    r"$\displaystyle\sum_{i=1}^{n} x_i^2 \leq \left(\sum_{i=1}^{n} |x_i|\right)^2$",
    r"$\displaystyle\int_0^\infty e^{-x^2}\,dx = \frac{\sqrt{\pi}}{2}$",
    r"$\displaystyle\lim_{x\to 0}\frac{\sin x}{x} = 1 \qquad \binom{n}{k} = \frac{n!}{k!\,(n-k)!}$",
    r"$x_{1,2} = \frac{-b \pm \sqrt{b^2 - 4ac}}{2a} \qquad \sqrt[3]{x^3+y^3}$",
    r"$\nabla\cdot\vec{E} = \frac{\rho}{\varepsilon_0} \quad \hat{H}\psi = \tilde{E}\psi \quad \dot{x}, \ddot{x}, \bar{x}$",
    r"$A = \begin{pmatrix} a & b \\ c & d \end{pmatrix} \quad |A| = \begin{vmatrix} a & b \\ c & d \end{vmatrix}$",
    r"$f(x) = \begin{cases} x^2 & x \geq 0 \\ -x & x < 0 \end{cases}$",
    r"$\mathbb{R}^n \; \mathcal{L}(\theta) \; \mathfrak{g} \; \mathbf{v} \; \mathsf{T} \; \mathtt{mono} \; \mathbb{1}$",
    r"$\alpha\beta\gamma\delta\epsilon\zeta\eta\theta \;\; \Gamma\Delta\Theta\Lambda\Xi\Pi\Sigma\Phi\Psi\Omega$",
    r"$\textcolor{#d62728}{\forall}\, x \in \textcolor{#1f77b4}{\mathbb{Q}} : \colorbox{#ffee99}{x^2 \neq 2}$",
    r"speed ($\mathrm{m\,s^{-1}}$) and $\widehat{xyz}$, $\overline{AB}$, $\text{text in math}$",
]


def _sheet(core):
    s = core.Scene(900, 60 + 52 * len(EQUATIONS))
    previous = core.get_mathtext_fontset()
    s.add_text(20, 30, "TeX source", 11, GREY, font="body-bold")
    s.add_text(400, 30, "\"sans\" (Fira Math)", 11, GREY, font="body-bold")
    s.add_text(650, 30, "\"stix\" (STIX Two Math)", 11, GREY, font="body-bold")
    try:
        for col, fontset in ((400, "sans"), (650, "stix")):
            core.set_mathtext_fontset(fontset)
            for i, eq in enumerate(EQUATIONS):
                y = 70 + 52 * i
                w, asc, dep = s.measure_math(eq, 12)
                # a faint box around each label shows the measured extent; squeeze wide ones
                scale = min(1.0, 235 / w) if w > 0 else 1.0
                s.begin_group(scale, 0, 0, scale, col, y)
                s.add_path([(0, -asc), (w, -asc), (w, dep), (0, dep)], stroke_color=LIGHT, stroke_width=0.5,
                           close=True)
                s.add_math(0, 0, eq, 12)
                s.end_group()
    finally:
        core.set_mathtext_fontset(previous)
    for i, eq in enumerate(EQUATIONS):
        y = 70 + 52 * i
        src = eq if len(eq) < 62 else eq[:59] + "..."
        s.add_text(20, y, src, 8, GREY)
        s.add_path([(15, y + 22), (885, y + 22)], stroke_color=LIGHT, stroke_width=0.5)
    return s


def _plot(core):
    s = core.Scene(520, 360)
    x0, y0, w, h = 80, 40, 400, 240
    s.add_path([(x0, y0), (x0 + w, y0), (x0 + w, y0 + h), (x0, y0 + h)], stroke_color=GREY, close=True)
    # logarithmic y ticks labelled 10^k, right-aligned and centred on the tick
    for i, k in enumerate(range(-3, 2)):
        y = y0 + h - h * i / 4
        label = r"$10^{%d}$" % k
        lw, asc, dep = s.measure_math(label, 10)
        s.add_path([(x0 - 4, y), (x0, y)], stroke_color=GREY)
        s.add_math(x0 - 6 - lw, y + (asc - dep) / 2, label, 10)
    # x tick labels share one baseline below the tallest of them
    xticks = ["$%s$" % t for t in ("0", r"\pi/2", r"\pi", r"3\pi/2", r"2\pi")]
    top = max(s.measure_math(t, 10)[1] for t in xticks)
    for i, label in enumerate(xticks):
        x = x0 + w * i / 4
        s.add_path([(x, y0 + h), (x, y0 + h + 4)], stroke_color=GREY)
        s.add_math(x - s.measure_math(label, 10)[0] / 2, y0 + h + 8 + top, label, 10)
    xlabel = r"phase $\varphi$ (rad)"
    s.add_math(x0 + (w - s.measure_math(xlabel, 12)[0]) / 2, y0 + h + 44, xlabel, 12)
    ylabel = r"$\left|\hat{f}(\varphi)\right|^2$"
    s.begin_group(0, -1, 1, 0, 26, y0 + h / 2)
    s.add_math(-s.measure_math(ylabel, 12)[0] / 2, 0, ylabel, 12)
    s.end_group()
    title = r"Spectral power $\frac{1}{2\pi}\int_0^{2\pi} |f|^2\,d\varphi$"
    s.add_math(x0 + (w - s.measure_math(title, 13)[0]) / 2, 26, title, 13)

    def ymap(v):
        return y0 + h - h * (math.log10(v) + 3) / 4

    for color, a in ((BLUE, 1.0), (ORANGE, 0.1)):
        pts = []
        for k in range(201):
            phi = 2 * math.pi * k / 200
            v = max(a * (0.5 + 0.5 * math.cos(3 * phi)) ** 2 + 1e-3, 1e-3)
            pts.append((x0 + w * k / 200, ymap(v)))
        s.add_path(pts, stroke_color=color, stroke_width=1.5)
    # legend with math entries
    for i, (color, label) in enumerate(((BLUE, r"$a = 1$"), (ORANGE, r"$a = \frac{1}{10}$"))):
        ly = y0 + 24 + 26 * i
        s.add_path([(x0 + w - 110, ly - 4), (x0 + w - 86, ly - 4)], stroke_color=color, stroke_width=2)
        s.add_math(x0 + w - 80, ly, label, 11)
    return s


def figures(core, outdir):
    written = []
    for name, build in [("math_equations", _sheet), ("math_plot", _plot)]:
        written += save(build(core), outdir, name, dpi=150.0)
    return written
