"""Typical matplotlib figures, used to compare this backend with Agg (tests,
gallery and benchmarks). Each builder takes a seeded random generator and
returns a Figure; none depends on pyplot state."""

import numpy as np
from matplotlib.figure import Figure


def _fig(**kw):
    kw.setdefault("figsize", (6.4, 4.8))
    kw.setdefault("dpi", 100)
    return Figure(**kw)


def line_legend(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 10, 300)
    for k, ls in enumerate(["-", "--", ":", "-."]):
        ax.plot(x, np.sin(x + k) * (1 + 0.2 * k), ls=ls, label=f"phase {k}")
    ax.legend(loc="upper right")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    ax.set_title("Lines with a legend")
    return fig


def log_axes(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.logspace(0, 4, 200)
    ax.loglog(x, x ** 1.5, label="x^1.5")
    ax.loglog(x, 30 * x ** 0.5, label="30 sqrt(x)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    return fig


def semilog(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 5, 100)
    ax.semilogy(x, np.exp(x), "o-", markersize=4)
    ax.set_title("semilogy with markers")
    return fig


def scatter_colormap(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x, y = rng.normal(size=(2, 400))
    sc = ax.scatter(x, y, c=np.hypot(x, y), cmap="viridis", s=20)
    fig.colorbar(sc, ax=ax, label="radius")
    return fig


def scatter_sizes(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x, y = rng.random((2, 120))
    ax.scatter(x, y, s=rng.random(120) * 200, c="tab:orange", alpha=0.6, edgecolors="k")
    return fig


def scatter_markers(rng):
    fig = _fig()
    ax = fig.add_subplot()
    for k, m in enumerate(["s", "^", "D", "v", "p", "*"]):
        ax.scatter(np.arange(10), np.full(10, k), marker=m, s=60, c=rng.random(10), cmap="plasma")
    return fig


def scatter_line_markers(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x, y = rng.random((2, 300))
    ax.scatter(x, y, c=x, marker="+", s=60, cmap="viridis")
    ax.scatter(x, y + 1, c=y, marker="x", s=40, cmap="plasma", linewidths=2)
    return fig


def bar_chart(rng):
    fig = _fig()
    ax = fig.add_subplot()
    cats = ["alpha", "beta", "gamma", "delta", "epsilon"]
    ax.bar(cats, rng.random(5) * 10, color="tab:blue", label="2024")
    ax.bar(cats, rng.random(5) * 5, bottom=0, color="tab:green", alpha=0.7, label="2025")
    ax.legend()
    ax.set_ylabel("sales")
    return fig


def barh_hatched(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.barh(np.arange(4), [3, 5, 2, 4], hatch="//", color="lightsteelblue", edgecolor="navy")
    return fig


def histogram(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.hist(rng.normal(size=5000), bins=40, color="tab:purple", alpha=0.8)
    ax.hist(rng.normal(1, 0.5, size=2000), bins=40, histtype="step", lw=2)
    return fig


def hist2d(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x, y = rng.normal(size=(2, 20000))
    *_, im = ax.hist2d(x, y, bins=40, cmap="magma")
    fig.colorbar(im, ax=ax)
    return fig


def imshow(rng):
    fig = _fig()
    ax = fig.add_subplot()
    yy, xx = np.mgrid[-3:3:60j, -3:3:80j]
    im = ax.imshow(np.sin(xx) * np.cos(yy), cmap="RdBu_r", origin="lower", extent=(-3, 3, -3, 3))
    fig.colorbar(im, ax=ax)
    return fig


def imshow_interp(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.imshow(rng.random((12, 12)), cmap="gray", interpolation="bilinear")
    return fig


def pcolormesh(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 1, 31)
    y = np.linspace(0, 1, 21)
    ax.pcolormesh(x, y, rng.random((20, 30)), cmap="cividis")
    return fig


def pcolormesh_uneven(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.logspace(0, 2, 16)
    y = np.linspace(0, 1, 11) ** 2
    ax.pcolormesh(x, y, rng.random((10, 15)), cmap="viridis", edgecolors="w", linewidth=0.3)
    ax.set_xscale("log")
    return fig


def pcolormesh_flipped(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(1, 0, 41)
    y = np.linspace(0, 1, 31)
    ax.pcolormesh(x, y, np.add.outer(np.arange(30), np.arange(40) ** 1.5), cmap="plasma")
    ax.invert_yaxis()
    return fig


def contour(rng):
    fig = _fig()
    ax = fig.add_subplot()
    yy, xx = np.mgrid[-2:2:100j, -2:2:100j]
    z = np.exp(-(xx ** 2 + yy ** 2)) - 0.5 * np.exp(-((xx - 1) ** 2 + (yy - 1) ** 2))
    cs = ax.contour(xx, yy, z, levels=10, cmap="viridis")
    ax.clabel(cs, fontsize=8)
    return fig


def contourf(rng):
    fig = _fig()
    ax = fig.add_subplot()
    yy, xx = np.mgrid[-2:2:100j, -2:2:100j]
    z = np.sin(xx * 2) * np.cos(yy * 2)
    cf = ax.contourf(xx, yy, z, levels=12, cmap="coolwarm")
    fig.colorbar(cf, ax=ax)
    return fig


def constrained_subplots(rng):
    fig = _fig(layout="constrained")
    axs = fig.subplots(2, 2)
    x = np.linspace(0, 1, 50)
    for k, ax in enumerate(axs.flat):
        ax.plot(x, x ** (k + 1))
        ax.set_title(f"power {k + 1}")
        ax.set_xlabel("x")
    fig.suptitle("Constrained layout")
    return fig


def polar(rng):
    fig = _fig()
    ax = fig.add_subplot(projection="polar")
    t = np.linspace(0, 2 * np.pi, 400)
    ax.plot(t, 1 + 0.5 * np.sin(5 * t))
    ax.fill(t, 0.5 + 0.2 * np.cos(3 * t), alpha=0.4)
    return fig


def annotations(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 6, 100)
    ax.plot(x, np.sin(x))
    ax.annotate("peak", xy=(np.pi / 2, 1), xytext=(3, 1.3), arrowprops=dict(arrowstyle="->", color="red"))
    ax.annotate("trough", xy=(3 * np.pi / 2, -1), xytext=(1, -1.3),
                arrowprops=dict(facecolor="black", shrink=0.05))
    ax.set_ylim(-1.6, 1.6)
    return fig


def math_labels(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0.1, 3, 100)
    ax.plot(x, np.sqrt(x), label=r"$\sqrt{x}$")
    ax.plot(x, x ** 2 / 4, label=r"$\frac{x^2}{4}$")
    ax.set_xlabel(r"$\alpha + \beta_i$ (rad)")
    ax.set_ylabel(r"$\int_0^x f(t)\,dt$")
    ax.set_title(r"$E = mc^2$ and $\sum_{k=1}^n k$")
    ax.legend()
    return fig


def errorbars(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.arange(10)
    ax.errorbar(x, np.sqrt(x), yerr=0.3, xerr=0.2, fmt="o", capsize=3)
    ax.errorbar(x, np.sqrt(x) + 1, yerr=rng.random(10) * 0.5, fmt="s--", capsize=2)
    return fig


def fill_between(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 10, 200)
    y = np.sin(x)
    ax.fill_between(x, y - 0.3, y + 0.3, alpha=0.3, color="tab:red")
    ax.plot(x, y, color="tab:red")
    ax.fill_betweenx(np.linspace(-1, 1, 50), 8, 9, color="gray", alpha=0.3)
    return fig


def text_rotation(rng):
    fig = _fig()
    ax = fig.add_subplot()
    for k, angle in enumerate([0, 30, 45, 90, 135, 180, 270]):
        ax.text(0.1 + 0.12 * k, 0.5, f"rot {angle}", rotation=angle, ha="center", va="center", fontsize=11)
    ax.set_xticks(np.linspace(0, 1, 6), [f"label {k}" for k in range(6)], rotation=45, ha="right")
    return fig


def text_styles(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.text(0.1, 0.8, "bold text", weight="bold", fontsize=14)
    ax.text(0.1, 0.6, "italic text", style="italic", fontsize=14)
    ax.text(0.1, 0.4, "bold italic", weight="bold", style="italic", fontsize=14)
    ax.text(0.6, 0.5, "boxed", bbox=dict(boxstyle="round", facecolor="wheat"), fontsize=14)
    ax.text(0.5, 0.2, "right aligned", ha="right", color="tab:blue")
    return fig


def stem_step(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.arange(20)
    ax.stem(x, np.cos(x / 3))
    ax.step(x, np.sin(x / 3), where="mid")
    return fig


def pie(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.pie([30, 20, 25, 25], labels=["a", "b", "c", "d"], autopct="%1.0f%%", explode=[0, 0.1, 0, 0])
    return fig


def boxplot(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.boxplot([rng.normal(size=200) * s for s in (1, 2, 3)], tick_labels=["one", "two", "three"])
    return fig


def violin(rng):
    fig = _fig()
    ax = fig.add_subplot()
    ax.violinplot([rng.normal(size=300) * s for s in (1, 1.5, 2)], showmeans=True)
    return fig


def twin_axes(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 10, 100)
    ax.plot(x, x, color="tab:blue")
    ax2 = ax.twinx()
    ax2.plot(x, np.exp(x / 3), color="tab:red")
    ax2.set_yscale("log")
    return fig


def quiver(rng):
    fig = _fig()
    ax = fig.add_subplot()
    yy, xx = np.mgrid[-2:2:12j, -2:2:12j]
    ax.quiver(xx, yy, -yy, xx, np.hypot(xx, yy))
    return fig


def dashed_grid(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.linspace(0, 1, 50)
    ax.plot(x, x, lw=3, ls=(0, (5, 2, 1, 2)), solid_capstyle="round")
    ax.plot(x, 1 - x, lw=4, dash_capstyle="round", ls="--")
    ax.grid(True, ls=":")
    ax.axhline(0.5, color="k", lw=0.8)
    ax.axvspan(0.2, 0.3, color="yellow", alpha=0.3)
    return fig


def many_points(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x = np.cumsum(rng.normal(size=100_000))
    ax.plot(x, lw=0.5)
    return fig


def big_scatter(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x, y = rng.normal(size=(2, 100_000))
    ax.scatter(x, y, s=2, c=x * y, cmap="viridis")
    return fig


def clip_path_image(rng):
    fig = _fig()
    ax = fig.add_subplot()
    from matplotlib.patches import Circle

    im = ax.imshow(rng.random((30, 30)), cmap="viridis")
    im.set_clip_path(Circle((15, 15), 12, transform=ax.transData))
    return fig


def tripcolor_gouraud(rng):
    fig = _fig()
    ax = fig.add_subplot()
    x, y = rng.random((2, 40))
    ax.tripcolor(x, y, np.sin(x * 6) + y, shading="gouraud", cmap="viridis")
    return fig


def subplots_shared(rng):
    fig = _fig()
    axs = fig.subplots(3, 1, sharex=True)
    x = np.linspace(0, 4, 200)
    for k, ax in enumerate(axs):
        ax.plot(x, np.sin((k + 1) * x), color=f"C{k}")
        ax.set_ylabel(f"s{k}")
    fig.subplots_adjust(hspace=0.1)
    return fig


FIGURES = {f.__name__: f for f in [
    line_legend, log_axes, semilog, scatter_colormap, scatter_sizes, scatter_markers, scatter_line_markers,
    bar_chart, barh_hatched,
    histogram, hist2d, imshow, imshow_interp, pcolormesh, pcolormesh_uneven, pcolormesh_flipped, contour, contourf, constrained_subplots, polar,
    annotations, math_labels, errorbars, fill_between, text_rotation, text_styles, stem_step, pie, boxplot,
    violin, twin_axes, quiver, dashed_grid, many_points, big_scatter, clip_path_image, tripcolor_gouraud,
    subplots_shared,
]}

# Figures with 1e5 points or more, for the benchmarks.
LARGE = ("many_points", "big_scatter")
