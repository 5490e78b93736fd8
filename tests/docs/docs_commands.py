#!/usr/bin/env python3
"""The user guide shows only what the project has.

  docs_commands.py <source root> <native build folder> <project version>

Every line of a plain fenced block (``` without a language) in docs/*.md is a command: the
project's programs must exist and run --help, every --option and kl_config command a line
uses must be in that help; Windows' own commands are named in OUTSIDE. Every CamelCase
name in backticks (registry values such as `DebugMode`) must occur in the sources.
"""
import os, re, shlex, subprocess, sys

root, build, version = sys.argv[1:4]
OUTSIDE = {"regsvr32", "reg", "cmake", "ffmpeg", "ffprobe"}
failures = []
helps = {}


def find_program(name):
    for folder, _, files in os.walk(os.path.join(build, "tools")):
        if name in files and os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    return None


def help_text(key, argv):
    if key not in helps:
        env = dict(os.environ)
        env.pop("KESTREL_REGISTRY", None)
        r = subprocess.run(argv + ["--help"], capture_output=True, text=True, env=env, timeout=60)
        helps[key] = (r.returncode, r.stdout + r.stderr)
    return helps[key]


def check(page, line):
    words = shlex.split(line, posix=True)
    if words and words[0] == "bash":
        words = words[1:]
    if not words:
        return
    command = words[0].replace("\\", "/").rsplit("/", 1)[-1]
    if command.lower().endswith(".exe"):
        command = command[:-4]
    where = "%s: %s" % (page, line)
    if command in OUTSIDE:
        return
    if command == "uninstall":  # the setup program's uninstaller
        return
    m = re.fullmatch(r"kestrel_link-(.+)-setup", command)
    if m:
        if m.group(1) != version:
            failures.append("%s: the setup program is kestrel_link-%s-setup.exe" % (where, version))
        return
    if command.startswith("bench_"):
        if not os.path.exists(os.path.join(root, "bench", command + ".cpp")):
            failures.append("%s: no benchmark %s" % (where, command))
        return
    if command.endswith(".sh"):
        script = os.path.join(root, "scripts", command)
        if not os.path.exists(script):
            failures.append("%s: no script scripts/%s" % (where, command))
            return
        rc, text = help_text(command, ["bash", script])
    elif command.startswith("kl_") or command == "dspcheck":
        program = find_program(command)
        if not program:
            failures.append("%s: %s is not built in %s" % (where, command, build))
            return
        rc, text = help_text(command, [program])
    else:
        failures.append("%s: %s is neither the project's nor a known outside command" % (where, command))
        return
    if rc != 0 or "usage" not in text.lower():
        failures.append("%s: %s --help exited with %d:\n%s" % (where, command, rc, text))
        return
    for w in words[1:]:
        option = w.split("=", 1)[0]
        if option.startswith("--") and option not in text:
            failures.append("%s: %s has no option %s" % (where, command, option))
    if command == "kl_config" and len(words) > 1 and not re.search(r"^\s+%s\b" % re.escape(words[1]), text, re.M):
        failures.append("%s: kl_config has no command %s" % (where, words[1]))


sources = []
for top in ("asio", "config", "debug", "driver", "dsp", "link", "platform", "tools"):
    for folder, _, files in os.walk(os.path.join(root, top)):
        for f in files:
            if f.endswith((".cpp", ".h", ".inc")):
                sources.append(open(os.path.join(folder, f), encoding="utf-8", errors="replace").read())
sources = "\n".join(sources)

pages = sorted(f for f in os.listdir(os.path.join(root, "docs")) if f.endswith(".md"))
commands = 0
def check_records(page, lines):
    # The virtual DAC records to its RecordPath and writes its summary beside it (the name
    # with ".json") unless SummaryPath says otherwise: what a page analyses or reads back must
    # be what it recorded.
    def value_of(name):
        return [w[w.index("/d") + 1] for w in lines
                if w[:2] == ["reg", "add"] and "/v" in w and w[w.index("/v") + 1] == name and "/d" in w]
    records = [base(r) for r in value_of("RecordPath")]
    if records:
        for w in lines:
            name = w[0].rsplit("/", 1)[-1].removesuffix(".exe")
            if name == "kl_analyse" and len(w) > 1 and base(w[1]) not in records:
                failures.append("%s: kl_analyse reads %s, but the page records %s" % (page, w[1], ", ".join(records)))
            if name == "kl_render" and "--summary" in w and not value_of("SummaryPath"):
                summary = base(w[w.index("--summary") + 1])
                if summary not in [r + ".json" for r in records]:
                    failures.append("%s: kl_render reads the summary %s, the DAC writes %s" % (page, summary, ", ".join(r + ".json" for r in records)))


for page in pages:
    text = open(os.path.join(root, "docs", page), encoding="utf-8").read()
    for block in re.findall(r"^```\n(.*?)^```$", text, re.M | re.S):
        for line in block.splitlines():
            if line.strip():
                commands += 1
                check(page, line.strip())
    for name in set(re.findall(r"`([A-Z][a-z]+(?:[A-Z][a-z0-9]*)+)`", text)):
        if not re.search(r"\b%s\b" % name, sources):
            failures.append("%s: `%s` is nowhere in the sources" % (page, name))


# What the pages say about each other and about the tools must agree.
def page_text(page):
    return open(os.path.join(root, "docs", page), encoding="utf-8").read()


def block_lines(text):
    for block in re.findall(r"^```\n(.*?)^```$", text, re.M | re.S):
        for line in block.splitlines():
            if line.strip():
                yield shlex.split(line.strip().replace("\\", "/"), posix=True)


def base(path):
    return path.replace("\\", "/").rsplit("/", 1)[-1]


for page in pages:
    text = page_text(page)
    lines = list(block_lines(text))
    # Per section: a later section may show kl_analyse on files of its own (a capture).
    for section in re.split(r"^#+ ", text, flags=re.M):
        check_records(page, list(block_lines(section)))
    # A page that shows how to set the transition time names every value kl_config takes.
    if any(w[:2] == ["kl_config", "transition"] for w in lines) and "kl_config" in helps:
        m = re.search(r"transition SECONDS\s+one of ((?:\d+\.\d\d\s+)+)", helps["kl_config"][1])
        values = m.group(1).split() if m else []
        missing = [v for v in values if not re.search(r"(?<![\d.])%s(?![\d])" % re.escape(v), text)]
        if not values or missing:
            failures.append("%s: the transition values %s are not named" % (page, " ".join(missing) or "(none in kl_config --help)"))

# The developers' page names every program the tools build and every folder of the tree.
developers = page_text("developers.md")
for cmake in sorted(os.listdir(os.path.join(root, "tools"))):
    lists = os.path.join(root, "tools", cmake, "CMakeLists.txt")
    if os.path.exists(lists):
        for program in re.findall(r"add_executable\((\w+)", open(lists, encoding="utf-8").read()):
            if "`%s`" % program not in developers:
                failures.append("developers.md: the tools table lacks `%s` (tools/%s)" % (program, cmake))
for folder in sorted(os.listdir(root)):
    if (os.path.exists(os.path.join(root, folder, "CMakeLists.txt")) and folder not in ("build",)
            and not re.search(r"^%s/ " % re.escape(folder), developers, re.M)):
        failures.append("developers.md: the layout lacks %s/" % folder)

# The panel and the trace carry the driver's old name; one page says why beside the version.
if not any(re.search(r"Tavrix 0\.9\.1(?:(?!\n\n).)*kestrel_link %s" % re.escape(version), page_text(p), re.S)
           for p in pages):
    failures.append("no page says why the panel and the trace read \"Tavrix 0.9.1\" while the program is kestrel_link %s" % version)

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("%d commands on %d pages exist; %s" % (commands, len(pages), ", ".join(sorted(helps))))
