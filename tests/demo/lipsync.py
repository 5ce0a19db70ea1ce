"""End-to-end check of the speaking demo: espeak-ng speech through the speaking host into a
clip, then the clip itself is measured.

  lipsync.py <ka_speak> <fixture dir (demo-speak)> <work dir>

Runs the host unpaced with the teeth pass on a short sentence, decodes the clip with the
ffmpeg tool and checks that it has a video and an audio stream, that it holds exactly the
frames the host pulled, that the teeth pass delivered with no failure, and that the mouth
follows the speech in the file: per frame the count of dark pixels in the mouth box (the
mouth keypoints of the frame's source row, through its paste transform) against the RMS
of the clip's own audio over the same 40 ms; the correlation at lag 0 must be above 0.5
and not below the correlation at 3 frames either way.
"""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

SENTENCE = "Hello there. The drawn face speaks this sentence."
LAGS = 3
RATE = 16000
SLOT = 640  # samples per 40 ms frame


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def ffmpeg_out(*args):
    return subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *args, "-"],
                          stdout=subprocess.PIPE, check=True).stdout


def corr(a, b):
    a, b = a - a.mean(), b - b.mean()
    d = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / d) if d > 0 else 0.0


def mouth_boxes(bundle, rows, S):
    """Per source frame: the canvas box (x0, y0, x1, y1) around the mouth keypoints (rows
    14-20), with room for the lips apart, through the frame's paste transform."""
    M = np.fromfile(bundle / "M.f32", "<f4").reshape(-1, 6).astype(np.float64)
    boxes = []
    for i, kp in enumerate(rows.reshape(-1, 21, 3)):
        u = ((kp[14:21, 0] + 1) * S - 1) / 2
        v = ((kp[14:21, 1] + 1) * S - 1) / 2
        u0, u1, v0, v1 = u.min() - 8, u.max() + 8, v.min() - 16, v.max() + 16
        a, b, c, d, e, f = M[i % len(M)]
        xs = [a * x + b * y + c for x in (u0, u1) for y in (v0, v1)]
        ys = [d * x + e * y + f for x in (u0, u1) for y in (v0, v1)]
        boxes.append((int(np.floor(min(xs))), int(np.floor(min(ys))), int(np.ceil(max(xs))), int(np.ceil(max(ys)))))
    return boxes


def main():
    host, fx, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    bundle, model = fx / "bundle", fx / "model"
    wav22, wav = work / "speech22k.wav", work / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(wav22), SENTENCE], check=True)
    subprocess.run(["sox", str(wav22), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", str(wav)],
                   check=True)

    env = dict(os.environ, W2V_ONNX=str(fx / "w2v" / "w2v.onnx"), KA_CORE_THREADS="4")
    r = subprocess.run([host, str(bundle), str(model), str(wav), "--out", str(work), "--threads", "4", "--unpaced"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    sys.stdout.write(r.stdout)
    if r.returncode != 0:
        sys.stdout.write(r.stderr)
        fail(f"the host exited {r.returncode}")
    pulled = int(re.search(r"^frames +(\d+) pulled", r.stdout, re.M).group(1))
    teeth = re.search(r"^teeth +armed: (\d+) frames delivered through the pass, (\d+) failure", r.stdout, re.M)
    if not teeth or int(teeth.group(1)) == 0 or int(teeth.group(2)) != 0:
        fail("the teeth pass did not deliver without failure")

    clip = work / "demo.mp4"
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(clip)],
                                      stdout=subprocess.PIPE, check=True).stdout)
    kinds = sorted(s["codec_type"] for s in probe["streams"])
    if kinds != ["audio", "video"]:
        fail(f"streams {kinds}, expected one audio and one video stream")
    v = next(s for s in probe["streams"] if s["codec_type"] == "video")
    W, H = int(v["width"]), int(v["height"])
    video = np.frombuffer(ffmpeg_out("-i", str(clip), "-f", "rawvideo", "-pix_fmt", "rgb24"), np.uint8)
    frames = video.reshape(-1, H, W, 3)
    log = np.loadtxt(work / "demo.frames.tsv", dtype=np.int64, skiprows=1, ndmin=2)
    if len(frames) != pulled or len(log) != pulled:
        fail(f"{len(frames)} frames in the clip and {len(log)} in the frame log, {pulled} pulled")

    audio = np.frombuffer(ffmpeg_out("-i", str(clip), "-f", "s16le", "-ac", "1", "-ar", str(RATE)),
                          "<i2").astype(np.float64) / 32768.0
    audio = np.concatenate([audio, np.zeros(max(0, (len(frames) + LAGS) * SLOT - len(audio)))])
    rms = np.sqrt((audio[:(len(frames) + LAGS) * SLOT].reshape(-1, SLOT) ** 2).mean(axis=1))

    S = json.loads((bundle / "manifest.json").read_text())["crop"]
    boxes = mouth_boxes(bundle, np.fromfile(model / "xs_target.bin", "<f4"), S)
    opening = np.empty(len(frames))
    for j, (fr, idx) in enumerate(zip(frames, log[:, 2])):
        x0, y0, x1, y1 = boxes[idx]
        box = fr[y0:y1, x0:x1].astype(np.int32)
        opening[j] = np.count_nonzero((box[..., 0] < 110) & (box[..., 1] < 70) & (box[..., 2] < 70))

    speech = np.nonzero(log[:, 1] == 1)[0]
    if len(speech) < 25:
        fail(f"only {len(speech)} speech frames")
    first, n = int(speech[0]), len(speech)
    if not np.array_equal(speech, np.arange(first, first + n)):
        fail("the speech frames are not one run")
    o = opening[first:first + n]
    c = {L: corr(o, rms[first + L:first + L + n]) for L in range(-LAGS, LAGS + 1)}
    print("lipsync  mouth opening vs speech RMS per 40 ms, by lag (frames): " +
          ", ".join(f"{L:+d}: {c[L]:.3f}" for L in c))
    print(f"lipsync  mouth opening: idle {opening[:first].mean():.0f} dark pixels, speech mean {o.mean():.0f}, "
          f"max {o.max():.0f}")
    if not c[0] > 0.5:
        fail(f"correlation at lag 0 is {c[0]:.3f}, expected above 0.5")
    for L in (-LAGS, LAGS):
        if c[0] < c[L]:
            fail(f"correlation at lag 0 ({c[0]:.3f}) is below the one at lag {L:+d} ({c[L]:.3f})")
    print("PASS")


if __name__ == "__main__":
    main()
