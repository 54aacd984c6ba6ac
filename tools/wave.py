#!/usr/bin/python3
"""Draws the timing diagram of a run from its value-change dump (f746sim --vcd), and writes the
PulseView setup of the run's sigrok session.

    wave.py RUN.vcd OUT.png|OUT.svg
    wave.py --pvs RUN.pvs

Three panels: the whole run, then close-ups of the banner and of the report with the LED swap.
The setup (PulseView 0.4's session setup, which it loads with RUN.sr when it lies beside it)
holds one decoder: UART, its RX on the console's transmit line, 115200 baud 8N1 (the decoder's
defaults), the bytes shown as ASCII.
"""
import sys

# the console's transmit line in the dump
CONSOLE_TX = "PD8_USART3_TX"

# signal name in the dump -> label, colour
TRACES = [
    ("PC13_key", "PC13 user key", "black"),
    (CONSOLE_TX, "PD8 USART3 TX", "tab:purple"),
    ("PB0_green_led", "PB0 green LED", "tab:green"),
    ("PB7_blue_led", "PB7 blue LED", "tab:blue"),
    ("PB14_red_led", "PB14 red LED", "tab:red"),
]

UNITS = {"ps": 1e-12, "ns": 1e-9, "us": 1e-6}

# PulseView's session setup, as PulseView 0.4 writes one (QSettings' INI format); a decoder
# option's value is its GVariant's bytes, here the string "ascii" with its NUL.
PVS = f"""[General]
decode_signals=1

[decode_signal0]
name=UART
decoders=1
decoder0\\id=uart
decoder0\\visible=true
decoder0\\options=1
decoder0\\option0\\name=format
decoder0\\option0\\type=s
decoder0\\option0\\value=@ByteArray(ascii\\0)
channels=1
channel0\\name=RX
channel0\\initial_pin_state=1
channel0\\assigned_signal_name={CONSOLE_TX}
"""


def read_vcd(path):
    """{name: [(seconds, level), ...]} and the end time, from a dump of any timescale."""
    ids, changes, t, end, tick = {}, {}, 0, 0, None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "$timescale":
                tick = int(w[1]) * UNITS[w[2]]
            elif w[0] == "$var":
                ids[w[3]] = w[4]
                changes[w[4]] = []
            elif w[0].startswith("#"):
                t = int(w[0][1:]) * tick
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
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    changes, end = read_vcd(vcd)
    tx = bursts(changes[CONSOLE_TX])
    if len(tx) < 2:
        sys.exit("wave: the run has no banner and report on PD8 (was the key pressed?)")
    (b0, b1), (r0, r1) = tx[0], tx[1]
    swap = [t for t, _ in changes["PB14_red_led"] if t > r0][:1] or [r1]
    press = [t for t, v in changes["PC13_key"] if v][:1] or [r0]

    fig = plt.figure(figsize=(10, 6.4))
    grid = fig.add_gridspec(2, 2, height_ratios=[1, 1], hspace=0.55, wspace=0.35, left=0.12, right=0.98)
    whole = fig.add_subplot(grid[0, :])
    panel(whole, changes, 0, end, 1, "s", "The run: banner, one key press, the report at the next poll, blue and red LEDs swap")
    for t, text in [(b0, "banner"), (press[0], "press"), (r0, "report, swap")]:
        whole.annotate(text, (t, 7.0), fontsize=8, ha="left", xytext=(3, 0), textcoords="offset points")
    panel(fig.add_subplot(grid[1, 0]), changes, b0 - 0.3e-3, b1 + 0.5e-3, 1e3, "ms",
          f"Banner: {(b1 - b0) * 1e3:.2f} ms of frames; blue LED lit just before")
    panel(fig.add_subplot(grid[1, 1]), changes, r0 - 0.3e-3, swap[0] + 0.5e-3, 1e3, "ms",
          f"Report {(r0 - press[0]) * 1e3:.0f} ms after the press; LEDs swap {(swap[0] - r1) * 1e6:.0f} us later")
    fig.savefig(picture, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if sys.argv[1] == "--pvs":
        with open(sys.argv[2], "w") as f:
            f.write(PVS)
    else:
        main(sys.argv[1], sys.argv[2])
