#!/usr/bin/python3
"""Draws the timing diagram of a run from its value-change dump (f746sim --vcd).

    wave.py RUN.vcd OUT.png|OUT.svg

Three panels: the whole run, then close-ups of the banner and of the report with the LED swap.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# signal name in the dump -> label, colour
TRACES = [
    ("PC13_key", "PC13 user key", "black"),
    ("PD8_TX", "PD8 USART3 TX", "tab:purple"),
    ("PB0_LD1", "PB0 LD1 green", "tab:green"),
    ("PB7_LD2", "PB7 LD2 blue", "tab:blue"),
    ("PB14_LD3", "PB14 LD3 red", "tab:red"),
]


def read_vcd(path):
    """{name: [(seconds, level), ...]} and the end time, from a dump with a ps timescale."""
    ids, changes, t, end = {}, {}, 0, 0
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "$var":
                ids[w[3]] = w[4]
                changes[w[4]] = []
            elif w[0].startswith("#"):
                t = int(w[0][1:]) * 1e-12
                end = t
            elif w[0][0] in "01" and w[0][1:] in ids:
                changes[ids[w[0][1:]]].append((t, int(w[0][0])))
    return changes, end


def steps(points, t0, t1):
    """The step line of one signal between t0 and t1."""
    level = 0
    for t, v in points:
        if t > t0:
            break
        level = v
    xs, ys = [t0], [level]
    for t, v in points:
        if t0 < t < t1:
            xs += [t, t]
            ys += [level, v]
            level = v
    return xs + [t1], ys + [level]


def panel(ax, changes, t0, t1, scale, unit, title):
    for row, (name, label, colour) in enumerate(reversed(TRACES)):
        xs, ys = steps(changes[name], t0, t1)
        ax.plot([(x - t0) * scale for x in xs], [row * 1.5 + 0.9 * y for y in ys], color=colour, lw=1)
        ax.text(-0.01, row * 1.5 + 0.45, label, transform=ax.get_yaxis_transform(), ha="right", va="center",
                fontsize=8, color=colour)
    ax.set_yticks([])
    ax.set_xlim(0, (t1 - t0) * scale)
    ax.set_xlabel(f"{unit} from {t0 * 1e3:.3f} ms" if t0 else unit, fontsize=8)
    ax.set_title(title, fontsize=9, loc="left")
    ax.tick_params(labelsize=7)
    for s in ("top", "right", "left"):
        ax.spines[s].set_visible(False)


def bursts(points, gap=1e-3):
    """(first, last) edge times of each run of serial frames."""
    out = []
    for t, _ in points[1:]:  # after the initial level
        if out and t - out[-1][1] < gap:
            out[-1][1] = t
        else:
            out.append([t, t])
    return out


def main(vcd, picture):
    changes, end = read_vcd(vcd)
    tx = bursts(changes["PD8_TX"])
    if len(tx) < 2:
        sys.exit("wave: the run has no banner and report on PD8 (was the key pressed?)")
    (b0, b1), (r0, r1) = tx[0], tx[1]
    swap = [t for t, _ in changes["PB14_LD3"] if t > r0][:1] or [r1]
    press = [t for t, v in changes["PC13_key"] if v][:1] or [r0]

    fig = plt.figure(figsize=(10, 6.4))
    grid = fig.add_gridspec(2, 2, height_ratios=[1, 1], hspace=0.55, wspace=0.35, left=0.12, right=0.98)
    whole = fig.add_subplot(grid[0, :])
    panel(whole, changes, 0, end, 1, "s", "The run: banner, one key press, the report at the next poll, LD2 and LD3 swap")
    for t, text in [(b0, "banner"), (press[0], "press"), (r0, "report, swap")]:
        whole.annotate(text, (t, 7.0), fontsize=8, ha="left", xytext=(3, 0), textcoords="offset points")
    panel(fig.add_subplot(grid[1, 0]), changes, b0 - 0.3e-3, b1 + 0.5e-3, 1e3, "ms",
          f"Banner: {(b1 - b0) * 1e3:.2f} ms of frames; LD2 lit just before")
    panel(fig.add_subplot(grid[1, 1]), changes, r0 - 0.3e-3, swap[0] + 0.5e-3, 1e3, "ms",
          f"Report {(r0 - press[0]) * 1e3:.0f} ms after the press; LEDs swap {(swap[0] - r1) * 1e6:.0f} us later")
    fig.savefig(picture, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
