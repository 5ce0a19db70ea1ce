"""The speaking host's command line and its refusal of a speech path that is not a file.

  speak_args.py <ka_speak> <work dir>

One row per case: the arguments, the exit code, and a text the host must print. A FIFO
given as the speech would block an open that waits for a writer, so every run has a
timeout; the speech is read before any bundle is opened, so the other paths need not exist.
"""
import os
import subprocess
import sys
from pathlib import Path

TIMEOUT_S = 20
SWITCHES = ["<bundle dir or .zeb>", "<motion dir>", "<speech.wav>", "--out DIR", "--threads N", "--unpaced",
            "--no-teeth"]


def main():
    host, work = sys.argv[1], Path(sys.argv[2])
    work.mkdir(parents=True, exist_ok=True)
    fifo, folder, missing = work / "speech.fifo", work / "speech.dir", work / "missing.wav"
    if fifo.exists():
        fifo.unlink()
    os.mkfifo(fifo)
    folder.mkdir(exist_ok=True)
    if missing.exists():
        missing.unlink()

    # name, speech path (or the whole argument list), exit code, stream, texts it must hold
    cases = [
        ("fifo", [str(fifo)], 1, "stderr", [f"ka_speak: {fifo}: not a regular file\n"]),
        ("directory", [str(folder)], 1, "stderr", [f"ka_speak: {folder}: not a regular file\n"]),
        ("missing", [str(missing)], 1, "stderr", [f"ka_speak: cannot read {missing}\n"]),
        ("help", None, 0, "stdout", ["usage: "] + SWITCHES),
    ]
    failed = []
    for name, speech, code, stream, texts in cases:
        args = ["--help"] if speech is None else [str(work / "no-bundle"), str(work / "no-motion"), *speech]
        try:
            r = subprocess.run([host, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            failed.append(f"{name}: still running after {TIMEOUT_S} s")
            continue
        out = getattr(r, stream)
        if r.returncode != code:
            failed.append(f"{name}: exit {r.returncode}, expected {code}; stderr {r.stderr!r}")
        for t in texts:
            if t not in out:
                failed.append(f"{name}: {stream} lacks {t!r}: {out!r}")
        if name == "help":
            # every argument and switch is said on a line of its own, with what it does
            lines = out.splitlines()
            for sw in SWITCHES:
                said = [ln for ln in lines if ln.strip().startswith(sw) and len(ln.strip()) > len(sw) + 3]
                if not said:
                    failed.append(f"help: no line says what {sw} does")
    fifo.unlink()
    for f in failed:
        print("FAIL:", f)
    if failed:
        sys.exit(1)
    print(f"OK: {len(cases)} cases")


if __name__ == "__main__":
    main()
