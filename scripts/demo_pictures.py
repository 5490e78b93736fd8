#!/usr/bin/env python3
"""The demo's sweep, report and pictures (scripts/demo.sh runs it).

  demo_pictures.py sweep OUT.wav
      writes the sweep: tones from 20 Hz to 20 kHz at -6 dBFS (third octaves, moved where
      their images would fall on their harmonics), one after another, each 0.2 s with 5 ms
      fades and 50 ms of silence after it, 44.1 kHz 24-bit stereo
  demo_pictures.py report --mode M --output R [--converter X] --host-rate HZ [--source WAV]
                   --run FILTER=RECORDING... [--spectrum PNG | --response PNG] --text TXT
      prints the report from the virtual DAC's summary (RECORDING.json), kl_render's
      output (render.txt) and kl_analyse's figures (analysis.json, spectrum.csv) beside
      each recording, writes it to TXT, and draws the picture from the same figures.
      Exit 1 when the DAC got something other than was asked, or heard nothing.

The picture needs matplotlib (Debian's python3-matplotlib); without it the report says so.
"""
import argparse, json, math, os, re, struct, sys

THIRD_OCTAVES = [20, 25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630,
                 800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500,
                 15000, 16000, 19000, 20000]


def clear_of_harmonics(f, rate=44100, margin=100.0):
    """No image k x rate +- f (k = 1, 2) lies within `margin` Hz of a harmonic n x f (n = 2 to
    50): kl_analyse's fit spans 3 bins each way (25 Hz for a 0.2 s tone), so an image
    closer than that would read the modulator's distortion as the filter's image, and the
    nearest probes of the floor beside it lie 5 and 8 bins away."""
    return all(abs(k * rate + sign * f - n * f) >= margin
               for k in (1, 2) for sign in (-1, 1) for n in range(2, 51))


def sweep_tones(rate=44100):
    """The third octaves, each moved by the fewest whole Hz that keeps its images clear of its
    harmonics (3150 Hz divides 44.1 kHz 14 times: its images would fall on its 13th and 15th
    harmonics)."""
    out = []
    for f in THIRD_OCTAVES:
        g = next(f + d for step in range(0, 200) for d in (step, -step) if clear_of_harmonics(f + d, rate))
        out.append(g)
    return out


SWEEP_TONES = sweep_tones()


def write_sweep(path, rate=44100, level_db=-6.0, tone_s=0.2, gap_s=0.05, fade_s=0.005):
    amp = 10 ** (level_db / 20) * 8388607
    frames = bytearray()
    n_tone, n_gap, n_fade = int(tone_s * rate), int(gap_s * rate), int(fade_s * rate)
    frames += b"\0" * (6 * n_gap)  # a little silence before the first tone
    for f in SWEEP_TONES:
        for i in range(n_tone):
            edge = min(i, n_tone - 1 - i)
            g = 1.0 if edge >= n_fade else math.sin(0.5 * math.pi * edge / n_fade) ** 2
            v = int(round(amp * g * math.sin(2 * math.pi * f * i / rate)))
            b = struct.pack("<i", v)[:3]
            frames += b + b
        frames += b"\0" * (6 * n_gap)
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 6, 6, 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(frames)) + frames
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def khz(hz):
    if hz < 1000:
        return "%g Hz" % hz
    # 22.05 kHz keeps its second decimal; 44.1 and 176.4 need one, 48 and 768 none.
    return ("%.2f" % (hz / 1000)).rstrip("0").rstrip(".") + " kHz"


def dsd_name(hz):
    return "DSD%d" % round(hz / (44100 if hz % 44100 == 0 else 48000))


def plural(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def load_json(path):
    try:
        with open(path) as f:
            text = f.read()
        return json.loads(text) if text.strip() else None
    except (OSError, ValueError):
        return None


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def asked_stream(mode, output, host_rate):
    family = 44100 if host_rate % 44100 == 0 else 48000
    dsd = family * int(output[3:])
    if mode == "dop":
        return ("dop", dsd, "DoP %s in a %s PCM container" % (output, khz(dsd / 16)))
    if mode == "dsd":
        return ("dsd", dsd, "native DSD, %s (%d Hz)" % (output, dsd))
    return ("pcm", host_rate, "PCM at %s" % khz(host_rate))


def played_stream(s):
    rate = s["sample_rate"]
    dop = s.get("dop", {})
    scheme = dop.get("scheme", "none")
    if s["mode"] == "dsd":
        return ("dsd", rate, "native DSD, %s (%d Hz)" % (dsd_name(rate), rate))
    if scheme == "dop":
        implied = int(dop.get("dsd_rate") or rate * 16)
        odd = "" if dop.get("dsd_rate_standard", True) else ", not a standard DSD rate"
        return ("dop", implied, "DoP %s in a %s PCM container%s" % (dsd_name(implied), khz(rate), odd))
    if scheme != "none":
        return (scheme, rate, "DSD packed with %s markers at %s" % (scheme, khz(rate)))
    return ("pcm", rate, "PCM at %s" % khz(rate))


def heard_lines(a, err):
    """kl_analyse's figures as report lines."""
    if a is None:
        why = err.strip().replace("kl_analyse: ", "") or "no figures"
        return ["heard:    nothing measured: " + why], True
    if a["container"] == "dop":
        out = ["heard:    %.2f s recorded, DoP %s in the %s PCM the DAC got, decoded by the project's DSD filter to %s" %
               (a["seconds"], dsd_name(a["dsd_rate"]), khz(a["container_rate"]), khz(a["rate"]))]
    elif a["format"] == "dsd":
        out = ["heard:    %.2f s recorded, decoded by the project's DSD filter to %s" % (a["seconds"], khz(a["rate"]))]
    else:
        out = ["heard:    %.2f s recorded as PCM at %s" % (a["seconds"], khz(a["rate"]))]
    ref = "dB re DSD 0 dB (50% modulation)" if a["format"] == "dsd" else "dBFS"
    silent = False
    for c in a["channels"]:
        if c.get("silent"):
            out.append("  channel %d: silent" % c["channel"])
            silent = True
        elif c.get("too_short"):
            out.append("  channel %d: too short to measure (%.3f s of sound; at least 0.10 s needed)" %
                       (c["channel"], c["sound_seconds"]))
        elif c.get("no_tone"):
            out.append("  channel %d: no tone near the host's sine; the strongest component is %.2f Hz at %+.2f %s" %
                       (c["channel"], c["strongest_frequency"], c["strongest_level_db"], ref))
            silent = True
        elif "frequency" in c:
            out.append("  channel %d: %.2f Hz, level %+.2f %s = %+.2f dB re the host's sine, SNR %.1f dB (20 Hz - 20 kHz)" %
                       (c["channel"], c["frequency"], c["level_db"], ref, c["level_re_host_db"], c["snr_db"]))
        else:
            extra = ", %+.2f dB re the same channel of the file" % c["rms_re_source_db"] if "rms_re_source_db" in c else ""
            out.append("  channel %d: RMS %+.2f %s, peak %+.2f %s below 20 kHz%s" %
                       (c["channel"], c["rms_db"], ref, c["peak_db"], ref, extra))
    return out, silent


def image_text(im):
    # an image on a harmonic of its tone is the modulator's distortion as much: marked, with
    # the harmonic's number
    if im.get("harmonic"):
        return "h%d" % im["harmonic"]
    # an image the recording cannot tell from its own floor is shown as under that floor
    if not im["stands_out"]:
        return "<%.1f" % im["floor_db"]
    return "%.1f" % im["db_re_tone"]


def response_lines(runs):
    """The response table of every run side by side (channel 0)."""
    have = [(name, a) for name, (s, a, err) in runs.items() if a and a.get("response")]
    if not have:
        return []
    rate = have[0][1]["source_rate"]
    out = ["response: channel 0, level re the source (dB) and the first image at %s - f (dB re the tone; "
           "'<' where it is under the recording's own floor)" % khz(rate)]
    head = "   tone Hz" + "".join("  %14s level   image" % (name + ":") for name, _ in have)
    out.append(head)
    tables = [a["response"][0]["tones"] for _, a in have]
    for i, t in enumerate(tables[0]):
        row = "  %8.1f" % t["frequency"]
        for tones in tables:
            p = tones[i] if i < len(tones) else None
            if p is None:
                row += "  %14s %6s %7s" % ("", "-", "-")
                continue
            first = p["images"][0] if p["images"] else None
            row += "  %14s %+6.2f %7s" % ("", p["level_re_source_db"], image_text(first) if first else "-")
        out.append(row)
    for (name, a), tones in zip(have, tables):
        band = [p for p in tones if 20 <= p["frequency"] <= 20000]
        levels = [p["level_re_source_db"] for p in band]
        images = [(im["db_re_tone"], im["frequency"], p["frequency"]) for p in band for im in p["images"]
                  if im["stands_out"] and not im["harmonic"]]
        line = "%s: %+.2f to %+.2f dB from 20 Hz to 20 kHz" % (name, min(levels), max(levels))
        if images:
            worst = max(images)
            line += ", strongest image %.1f dB re its tone (%s for %s)" % (worst[0], khz(worst[1]), khz(worst[2]))
        else:
            floors = [im["floor_db"] for p in band for im in p["images"] if not im["harmonic"]]
            line += ", every image under the recording's floor"
            if floors:
                line += " (%.0f to %.0f dB re the tone beside them)" % (min(floors), max(floors))
        out.append(line)
    return out


def fitted(title, width=90):
    """The title in lines that fit the picture's width (11 inches at the default size)."""
    import textwrap
    return "\n".join(part for line in title.split("\n") for part in textwrap.wrap(line, width))


def draw_spectrum(png, csv_path, a, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    head, rows = [], []
    with open(csv_path) as f:
        for line in f:
            if line.startswith("#"):
                head.append(line[1:].strip())
            elif line[0].isdigit():
                rows.append([float(v) for v in line.split(",")])
    names = None
    with open(csv_path) as f:
        for line in f:
            if line.startswith("frequency_hz"):
                names = line.strip().split(",")[1:]
    bin_hz = float(re.search(r"bin ([0-9.]+) Hz", " ".join(head)).group(1))
    top = float(re.search(r"band top ([0-9.]+) Hz", " ".join(head)).group(1))
    freq = [r[0] for r in rows]
    fig, ax = plt.subplots(figsize=(11, 6.5), dpi=100)
    ax.axvspan(20, 20000, color="#e8f0fa", zorder=0, label="audio band 20 Hz - 20 kHz")
    lowest = 0
    for i, name in enumerate(names):
        vals = [r[1 + i] for r in rows]
        lowest = min(lowest, min(v for v in vals if v > -900))
        ax.plot(freq, vals, lw=0.7, label=name.replace("_db", "").replace("_", " "), zorder=2 + i,
                alpha=1.0 if i == 0 else 0.6)
    ax.set_xscale("log")
    ax.set_xlim(20, top)
    ax.set_ylim(max(lowest - 10, -320), 10)
    ax.set_xlabel("frequency (Hz)")
    unit = "dB re DSD 0 dB (50% modulation)" if a["format"] == "dsd" else "dBFS"
    short = "dB" if a["format"] == "dsd" else "dBFS"
    ax.set_ylabel("%s, per bin of %.2f Hz" % (unit, bin_hz))
    ax.set_title(fitted(title))
    ax.grid(True, which="both", lw=0.3, alpha=0.5)
    notes = []
    for c in a["channels"]:
        if "frequency" in c:
            notes.append("channel %d: tone %.2f Hz at %+.2f %s, SNR %.1f dB (20 Hz - 20 kHz)" %
                         (c["channel"], c["frequency"], c["level_db"], short, c["snr_db"]))
        elif "rms_db" in c:
            notes.append("channel %d: RMS %+.2f %s below 20 kHz" % (c["channel"], c["rms_db"], short))
    notes.append("the SNR sums the noise over every bin of the band: a floor per bin lies "
                 "10 log10(bins in the band) = %.0f dB under the band's noise" % (10 * math.log10(19980 / bin_hz)))
    ax.legend(loc="upper right", fontsize=8)
    # Under the plot, where no curve can hide behind it.
    fig.tight_layout(rect=(0, 0.02 + 0.027 * len(notes), 1, 1))
    fig.text(0.01, 0.01, "\n".join(notes), fontsize=8.5, va="bottom",
             bbox=dict(boxstyle="round", fc="white", ec="#999999"))
    fig.savefig(png)
    plt.close(fig)


def draw_response(png, runs, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 8), dpi=100, sharex=True)
    # Solid and dashed with their own colours: where the two filters agree both stay visible.
    styles = {"linear": ("#1f5fa8", "-", "o"), "sinc": ("#d9731a", "--", "x")}
    for name, (s, a, err) in runs.items():
        if not a or not a.get("response"):
            continue
        colour, line, marker = styles.get(name, ("#444444", "-.", "s"))
        tones = a["response"][0]["tones"]
        f = [p["frequency"] for p in tones]
        top.plot(f, [p["level_re_source_db"] for p in tones], ls=line, marker=marker, color=colour,
                 ms=4, lw=1.3, label="%s filter" % name)
        firsts = [p["images"][0] if p["images"] else None for p in tones]
        bottom.plot([x for x, im in zip(f, firsts) if im], [im["db_re_tone"] for im in firsts if im],
                    ls=line, marker=marker, color=colour, ms=4, lw=1.3,
                    label="%s filter: image at %s - f" % (name, khz(a["source_rate"])))
        bottom.plot([x for x, im in zip(f, firsts) if im], [im["floor_db"] for im in firsts if im],
                    ls=":", color=colour, lw=0.8, alpha=0.7,
                    label="%s filter: the recording's own floor there" % name)
    for ax in (top, bottom):
        ax.axvline(20000, color="#aa3333", lw=1, ls="--")
        ax.grid(True, which="both", lw=0.3, alpha=0.5)
    top.legend(fontsize=8, loc="lower left")
    bottom.legend(fontsize=8, loc="upper left")
    top.text(20000, 0.98, " 20 kHz", color="#aa3333", transform=top.get_xaxis_transform(), va="top", fontsize=8)
    top.set_xscale("log")
    top.set_xlim(15, 25000)
    top.set_ylabel("level re the source (dB)")
    bottom.set_ylabel("first image re its tone (dB)")
    bottom.set_xlabel("tone frequency (Hz)")
    top.set_title(fitted(title))
    fig.tight_layout()
    fig.savefig(png)
    plt.close(fig)


def report(args):
    asked = asked_stream(args.mode, args.output, args.host_rate)
    runs = {}
    for run in args.run:
        name, record = run.split("=", 1)
        folder = os.path.dirname(record)
        runs[name] = (load_json(record + ".json"), load_json(os.path.join(folder, "analysis.json")),
                      read_text(os.path.join(folder, "analysis.txt")))
    out, status = [], 0
    first_name, (first_s, first_a, first_err) = next(iter(runs.items()))
    render = read_text(os.path.join(os.path.dirname(args.run[0].split("=", 1)[1]), "render.txt"))
    played = re.search(r"frames played: (\d+) of (\d+)", render)
    source = os.path.basename(args.source) if args.source else "a 1 kHz sine at -6 dBFS"
    if args.response:
        source = "tones from 20 Hz to 20 kHz at -6 dBFS (%s), with the linear and the sinc filter" % os.path.basename(args.source)
    host = re.search(r"host rate: (\d+)", render)
    if args.played:
        out.append("played:   " + args.played)
    else:
        out.append("played:   %s at %s, %s of %s frames" % (source, khz(float(host.group(1))), played.group(1), played.group(2))
                   if played and host else "played:   " + source)
    if args.conversion:
        out.append("row:      " + args.conversion)
    if first_s is None:
        out.append("stream:   no summary from the virtual DAC")
        status = 1
    else:
        got = played_stream(first_s)
        chans = first_s["output_channels"]
        out.append("stream:   %s (%s), %s" % (got[2], first_s["sample_type_name"], plural(chans, "channel", "channels"))
                   if got[0] in ("dop", "pcm") else "stream:   %s, %s" % (got[2], plural(chans, "channel", "channels")))
        if got[:2] != asked[:2]:
            out.append("asked:    %s, but the DAC got %s: the driver fell back because the device refused "
                       "what was asked (the virtual DAC's rates are in tools/vdac/README.md; a trace log "
                       "says why: kl_config debug Trace FILE)" % (asked[2], got[2]))
            status = 1
        dop = first_s.get("dop", {})
        dchans = dop.get("channels", [])
        if dop.get("scheme", "none") != "none" and dchans:
            if all(c["valid_frames"] == c["frames"] and c["marker_breaks"] == 0 for c in dchans):
                out.append("DoP lock: locked, every frame valid on all %s (%d frames each), 0 breaks" %
                           (plural(len(dchans), "channel", "channels"), dchans[0]["frames"]))
            else:
                for c in dchans:
                    out.append("DoP lock: channel %d: %d of %d frames valid, %d breaks" %
                               (c["channel"], c["valid_frames"], c["frames"], c["marker_breaks"]))
        elif args.mode == "dop":
            out.append("DoP lock: NOT locked: the DAC saw no DoP markers")
    # kl_render asks the driver how often each channel's modulator restarted its loop
    restarts = re.search(r"modulator restarts per channel: ([0-9, ]+)", render)
    if restarts:
        counts = [int(x) for x in restarts.group(1).split(",") if x.strip()]
        if not any(counts):
            out.append("restarts: none on %s" % plural(len(counts), "channel", "channels"))
        else:
            out.append("restarts: %s (the modulator's loop ran away and started again: a click)" %
                       ", ".join("channel %d: %d" % (i + 1, n) for i, n in enumerate(counts)))
    for name, (s, a, err) in runs.items():
        lines, silent = heard_lines(a, err) if not args.response or a is None else ([], False)
        if args.unmeasurable and a is not None:
            # the file itself is too short or quiet: figures of its recording mean nothing
            lines = lines[:1] + ["  the file is %s" % args.unmeasurable]
            silent = False
        if args.response and a is not None and not a.get("response"):
            lines = ["heard:    no response measured (%s): %s" % (name, err.strip().replace("kl_analyse: ", ""))]
            status = 1
        if a is None or silent:
            status = 1
        out += lines
    if args.response:
        out += response_lines(runs)
    picture = None
    title = "kestrel_link -> virtual DAC: asked %s" % asked[2]
    if args.mode != "pcm" and args.converter:
        title += ", SDM type %s" % args.converter
    try:
        if args.spectrum and first_a and os.path.exists(os.path.join(os.path.dirname(args.run[0].split("=", 1)[1]), "spectrum.csv")):
            draw_spectrum(args.spectrum, os.path.join(os.path.dirname(args.run[0].split("=", 1)[1]), "spectrum.csv"),
                          first_a, title + (" (%s filter)" % first_name if args.mode != "pcm" else ""))
            picture = args.spectrum
        elif args.response and any(a and a.get("response") for _, a, _ in runs.values()):
            draw_response(args.response, runs, title + "\nthe response to tones of 20 Hz - 20 kHz")
            picture = args.response
    except ImportError:
        out.append("picture:  none: matplotlib is missing (scripts/install-deps.sh installs python3-matplotlib)")
    for name, run in zip(runs, args.run):
        out.append("recording: %s%s" % (run.split("=", 1)[1], " (%s filter)" % name if len(runs) > 1 else ""))
    if picture:
        out.append(("spectrum:  " if args.spectrum else "response:  ") + picture)
    out.append("report:    " + args.text)
    text = "\n".join(out)
    with open(args.text, "w") as f:
        f.write(text + "\n")
    print(text)
    return status


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    s = sub.add_parser("sweep")
    s.add_argument("out")
    r = sub.add_parser("report")
    r.add_argument("--mode", required=True)
    r.add_argument("--output", required=True)
    r.add_argument("--converter", default="")
    r.add_argument("--host-rate", type=int, required=True)
    r.add_argument("--source", default="")
    r.add_argument("--unmeasurable", default="", help="why the file played cannot be measured")
    r.add_argument("--conversion", default="", help="the row played: rate, mode, modulator, filter")
    r.add_argument("--played", default="", help="what played, when it is not the host's own sound")
    r.add_argument("--run", action="append", required=True)
    r.add_argument("--spectrum")
    r.add_argument("--response")
    r.add_argument("--text", required=True)
    args = p.parse_args()
    if args.what == "sweep":
        write_sweep(args.out)
        return 0
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
