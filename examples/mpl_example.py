"""Any matplotlib script, drawn by the core: select the backend and save."""
import matplotlib

matplotlib.use("module://quillmar_mpl")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

x = np.linspace(0, 10, 400)
fig, ax = plt.subplots(layout="constrained")
ax.plot(x, np.sin(x), label=r"$\sin(x)$")
ax.scatter(x[::8], np.cos(x[::8]), c=x[::8], cmap="viridis", label="samples")
ax.set_xlabel("time (s)")
ax.legend()
for ext in ("png", "svg", "pdf"):
    fig.savefig(f"mpl_example.{ext}", dpi=150)
    print(f"wrote mpl_example.{ext}")
