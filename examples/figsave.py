"""Writing one gallery figure in every document format the module offers."""


def save(scene, outdir, stem, dpi=110.0):
    """Writes scene as stem.svg, stem.png and a tagged stem.pdf; returns the paths."""
    paths = []
    p = outdir / f"{stem}.svg"
    p.write_text(scene.to_svg())
    paths.append(p)
    if hasattr(scene, "to_png"):
        p = outdir / f"{stem}.png"
        p.write_bytes(scene.to_png(dpi=dpi))
        paths.append(p)
    if hasattr(scene, "to_pdf"):
        title = stem.replace("_", " ")
        p = outdir / f"{stem}.pdf"
        p.write_bytes(scene.to_pdf(tagged=True, title=title, alt=f"Gallery figure: {title}"))
        paths.append(p)
    return paths
