// Speaking host: drives the utterance runtime through the C interface only.
//
//   ka_speak <bundle dir or .zeb> <motion dir> <speech.wav> [options]
//     --out DIR    write DIR/demo.mp4 (the frames with the speech muxed in, lip-synced),
//                  DIR/demo.png (a speech frame) and DIR/demo.frames.tsv (one line per frame:
//                  its info and when it became available and was pulled)
//     --threads N  the context's thread count (default 4)
//     --unpaced    push the speech at once and pull every frame as soon as it is ready
//     --no-teeth   run without the teeth pass
//
// One second of idle, the speech (16 kHz mono 16-bit WAV) pushed in 20 ms chunks on the
// clock, the end mark, then frames pulled at 25 fps until the ramp is over and another
// second of idle has passed. Prints the first-frame latency, the frame-availability jitter,
// the underruns and (unpaced) the frame rate. Exits 1 on any failure, after writing what
// it has.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ka/ka.h"

// posix_spawnp takes the environment explicitly; passing environ gives every ffmpeg child the
// host's own variables, including any that main sets with setenv before the spawn.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The only rate readWav accepts and writeWav writes; with kFrameSamples it fixes the frame rate at
// 16000 / 640 = 25 per second.
constexpr int kRate = 16000;
constexpr int kFrameSamples = 640;    // 40 ms of speech per frame at 25 fps
constexpr int kChunkSamples = 320;    // 20 ms pushes
constexpr int kIdleFrames = 25;       // one second of idle before and after
// The latency line turns this into the paced floor: (9601 - 1) / 16000 s = 600 ms after the first
// push.
constexpr int kFloorSamples = 9601;   // no speech frame before this many samples (default right context)
// The paced pull cadence: each turn's deadline is the previous one plus this, so pulls stay at 25
// a second whatever a single pull costs.
constexpr auto kTick = std::chrono::milliseconds(40);
constexpr double kStallMs = 20000;  // no frame for this long: the runtime is stuck

// Milliseconds from a to b as a double; negative when b is earlier than a.
double ms(Clock::time_point a, Clock::time_point b) { return Ms(b - a).count(); }

// ---- child processes (no shell: paths pass through as they are) ----------------------

struct Child {
  // -1 means there is no child to wait for, and finish then returns false.
  pid_t pid = -1;
  // The host's end of the pipe; closing it is what gives a child reading stdin its end of file.
  FILE* f = nullptr;
};

// Starts args[0] from PATH with its standard input (toChild) or output on a pipe.
bool spawn(const std::vector<std::string>& args, bool toChild, Child* c) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of every child; adddup2 copies the child's end onto fd 0 or 1
  // without the flag. Pipes of earlier children are therefore not inherited by later ones, so each
  // child sees EOF once the host closes its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // toChild: the child reads fds[0] as stdin and the host writes fds[1]; otherwise the child
  // writes fds[1] as stdout and the host reads fds[0].
  const int childEnd = toChild ? fds[0] : fds[1], mine = toChild ? fds[1] : fds[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, childEnd, toChild ? 0 : 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // argv points into the strings of args, which outlive the call; the const_cast only satisfies
  // the exec signature.
  const int rc = ::posix_spawnp(&c->pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(childEnd);
  // The host closes its copy of the child's end in every case. On a spawn or fdopen failure it
  // also closes its own end, reaps a child that did start so it leaves no zombie, and resets pid
  // so that a later finish returns false.
  if (rc != 0 || !(c->f = ::fdopen(mine, toChild ? "w" : "r"))) {
    ::close(mine);
    if (rc == 0) ::waitpid(c->pid, nullptr, 0);
    c->pid = -1;
    return false;
  }
  return true;
}

// Closes the pipe and waits; true when the child exited with status 0.
bool finish(Child* c) {
  // Close before waiting: a child reading stdin exits only after EOF, so waiting with the pipe
  // still open would hang.
  if (c->f) std::fclose(c->f);
  c->f = nullptr;
  if (c->pid < 0) return false;
  int st = 0;
  // Retries when a signal interrupts the wait.
  while (::waitpid(c->pid, &st, 0) < 0 && errno == EINTR) {
  }
  c->pid = -1;
  // A child killed by a signal counts as a failure, as does any non-zero exit status.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Runs a command with its stdin on a pipe that finish closes at once, then waits; true only on
// exit status 0.
bool runChild(const std::vector<std::string>& args) {
  Child c;
  if (!spawn(args, true, &c)) return false;
  return finish(&c);
}

// ffmpeg takes "file:" names as plain files: a name starting with "-" or holding a
// protocol prefix is not read as an option or a URL.
std::string ff(const std::string& path) { return "file:" + path; }

// Prepends the flags every call shares: no interaction on the terminal, errors only, and -y so
// that a rerun into the same folder replaces its files.
std::vector<std::string> ffmpeg(std::initializer_list<std::string> args) {
  std::vector<std::string> v = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  v.insert(v.end(), args);
  return v;
}

// ---- speech ----------------------------------------------------------------------------

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// le32 above and le16 here build little-endian values byte by byte, whatever the host's byte
// order; the caller must make sure the bytes lie inside the buffer.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Only a regular file is read: the open does not block (a FIFO would wait for a writer)
// and anything else is refused by name.
bool readWhole(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The comma expression stores the reason and yields false in a single return.
  if (fd < 0) return *why = "cannot read " + path, false;
  struct stat st;
  // fstat runs on the open descriptor, not the path, so the file that was checked is the file that
  // gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return *why = path + ": not a regular file", false;
  }
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return *why = "cannot read " + path, false;
  }
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returning 0 ends the loop at end of file or on an error; ferror tells the two apart, so
  // a failed read is not taken for a short file.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *why = "cannot read " + path;
  return ok;
}

// A RIFF/WAVE file of 16 kHz mono 16-bit PCM; anything else is refused with the reason.
bool readWav(const std::string& path, std::vector<int16_t>* pcm, std::string* why) {
  std::vector<uint8_t> b;
  if (!readWhole(path, &b, why)) return false;
  // Twelve bytes: the RIFF tag, a size that is not checked, and the WAVE tag.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    return *why = path + ": not a RIFF/WAVE file", false;
  bool fmt = false;
  // Walks the chunks from offset 12. Each chunk has a 4-byte id and a 4-byte little-endian length;
  // the walk stops when fewer than 8 header bytes remain.
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t len = le32(b.data() + at + 4);
    const uint8_t* body = b.data() + at + 8;
    // Can be smaller than len when the file is truncated.
    const size_t avail = b.size() - at - 8;
    if (!std::memcmp(b.data() + at, "fmt ", 4)) {
      // The fields read reach body byte 16: tag at 0, channels at 2, rate at 4, bits per sample at
      // 14.
      if (len < 16 || avail < 16) return *why = path + ": short fmt chunk", false;
      const unsigned tag = le16(body), ch = le16(body + 2), bits = le16(body + 14);
      const uint32_t rate = le32(body + 4);
      // Tag 1 is plain PCM and 0xFFFE the extensible form. For either tag only the channel count,
      // rate and bit depth are compared.
      if ((tag != 1 && tag != 0xFFFE) || ch != 1 || rate != kRate || bits != 16)
        return *why = path + ": found format " + std::to_string(tag) + ", " + std::to_string(ch) + " channel(s), " +
                      std::to_string(rate) + " Hz, " + std::to_string(bits) +
                      " bits; expected PCM, 1 channel, 16000 Hz, 16 bits",
               false;
      fmt = true;
    } else if (!std::memcmp(b.data() + at, "data", 4)) {
      // The format must have been accepted first, so samples are never read under an unchecked
      // layout.
      if (!fmt) return *why = path + ": data chunk before the fmt chunk", false;
      // E.g. len 1001 with all of it present gives 500 samples, and the odd trailing byte is
      // dropped.
      const size_t n = std::min<size_t>(len, avail) / 2;  // a truncated file keeps what it has
      pcm->resize(n);
      for (size_t i = 0; i < n; ++i) (*pcm)[i] = int16_t(le16(body + 2 * i));
      return true;
    }
    // Chunks are padded to an even length: a chunk of length 25 advances 8 + 25 + 1 = 34 bytes. A
    // length past the end makes the loop condition fail.
    at += 8 + size_t(len) + (len & 1);
  }
  return *why = path + ": no data chunk", false;
}

// A WAV of 16 kHz mono 16-bit samples.
bool writeWav(const std::string& path, const std::vector<int16_t>& s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // The payload in bytes, two per sample.
  const uint32_t data = uint32_t(s.size() * 2);
  uint8_t h[44];
  auto put32 = [&](int at, uint32_t v) { for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i)); };
  auto put16 = [&](int at, uint16_t v) { h[at] = uint8_t(v), h[at + 1] = uint8_t(v >> 8); };
  // The canonical 44-byte header. The RIFF size counts everything after its first 8 bytes (36 +
  // data), followed by a 16-byte fmt chunk.
  std::memcpy(h, "RIFF", 4), put32(4, 36 + data), std::memcpy(h + 8, "WAVEfmt ", 8), put32(16, 16);
  // Format 1 (PCM), 1 channel, 16000 Hz, byte rate 32000, block align 2, 16 bits.
  put16(20, 1), put16(22, 1), put32(24, kRate), put32(28, kRate * 2), put16(32, 2), put16(34, 16);
  std::memcpy(h + 36, "data", 4), put32(40, data);
  bool ok = std::fwrite(h, 1, 44, f) == 44 && std::fwrite(s.data(), 2, s.size(), f) == s.size();
  // fclose flushes the buffer, so its result counts too; it runs even after a failed write, so the
  // file is always released.
  return std::fclose(f) == 0 && ok;
}

// RMS of speech frame k, over samples 640k to 640k + 639; e.g. k = 2 covers 1280 to 1919. A short
// last frame is averaged over what it has, and a k past the end gives 0.
double frameRms(const std::vector<int16_t>& pcm, int k) {
  double acc = 0;
  int n = 0;
  for (size_t i = size_t(k) * kFrameSamples; i < pcm.size() && n < kFrameSamples; ++i, ++n) acc += double(pcm[i]) * pcm[i];
  return n ? std::sqrt(acc / n) : 0.0;
}

// ---- the clip writer: frames go to the encoder off the pulling thread -------------------

class ClipWriter {
 public:
  // thread_ is declared last, so the thread starts only after every other member is built. The
  // writer now owns enc and finishes it in close.
  ClipWriter(Child enc, size_t frameBytes) : enc_(enc), bytes_(frameBytes), thread_([this] { loop(); }) {}
  // Joins the thread, so the thread never runs past the members it uses.
  ~ClipWriter() { close(); }
  // Copies bytes_ bytes, so the caller may reuse its buffer at once. The queue has no bound: a
  // lagging encoder makes frames pile up in memory rather than slowing the puller.
  void put(const uint8_t* frame) {
    std::lock_guard<std::mutex> lk(mu_);
    q_.emplace_back(frame, frame + bytes_);
    cv_.notify_one();
  }
  // Waits for the queue, closes the encoder; true when every frame went in and it exited 0.
  bool close() {
    // After the first close the thread is no longer joinable, so later calls (the destructor's
    // included) only return the stored result.
    if (!thread_.joinable()) return ok_;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Set under the lock so that the waiting predicate cannot miss it.
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    // finish runs after the join, so fclose never races a write on the same stream.
    const bool exited = finish(&enc_);
    return ok_ = ok_ && exited;
  }

 private:
  // Takes one frame at a time under the lock and writes it outside it, so put never waits on a
  // slow fwrite.
  void loop() {
    for (;;) {
      std::vector<uint8_t> f;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return done_ || !q_.empty(); });
        // Returns only when done_ is set and the queue is empty, so every frame queued before
        // close has been handled.
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      // After the first failed write the remaining frames are dequeued without writing, so close
      // still gets through.
      if (ok_ && std::fwrite(f.data(), 1, f.size(), enc_.f) != f.size()) ok_ = false;  // keep draining
    }
  }
  Child enc_;
  size_t bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool done_ = false;
  // Cleared by the writer thread; close reads it after the join.
  std::atomic<bool> ok_{true};
  std::thread thread_;
};

// Nearest rank on a sorted copy. With 10 values, p 50 picks index ceil(5) - 1 = 4 and p 99 picks
// ceil(9.9) - 1 = 9, the largest; p 0 picks the smallest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(std::ceil(p / 100.0 * double(v.size()))) - (p > 0 ? 1 : 0));
  return v[i];
}

struct Args {
  std::string bundle, motion, speech, out;
  int threads = 4;
  bool unpaced = false, teeth = true;
};

void printUsage(FILE* to, const char* self) {
  std::fprintf(to,
               "usage: %s <bundle dir or .zeb> <motion dir> <speech.wav> [--out DIR] [--threads N] [--unpaced] "
               "[--no-teeth]\n",
               self);
}

// Exit code 2 marks a usage error, apart from the 1 used for run failures.
int usage(const char* self) {
  printUsage(stderr, self);
  return 2;
}

int help(const char* self) {
  printUsage(stdout, self);
  std::printf(
      "\n"
      "Plays 16 kHz mono 16-bit speech through the utterance runtime: one second of idle, the speech pushed\n"
      "in 20 ms chunks on the clock, the end mark, then frames pulled at 25 fps until the ramp is over and\n"
      "another second of idle has passed. Prints the first-frame latency, the frame-availability jitter, the\n"
      "underruns and (unpaced) the frame rate. Exits 1 on any failure, after writing what it has.\n"
      "\n"
      "  <bundle dir or .zeb>  the bundle: its directory, or a .zeb container (unpacked once)\n"
      "  <motion dir>          the audio engine's model directory\n"
      "  <speech.wav>          the speech: a regular RIFF/WAVE file of 16 kHz mono 16-bit PCM\n"
      "  --out DIR             write DIR/demo.mp4 (the frames with the speech muxed in, lip-synced),\n"
      "                        DIR/demo.png (a speech frame) and DIR/demo.frames.tsv (one line per frame:\n"
      "                        its info and when it became available and was pulled)\n"
      "  --threads N           the context's thread count (default 4)\n"
      "  --unpaced             push the speech at once and pull every frame as soon as it is ready\n"
      "  --no-teeth            run without the teeth pass\n"
      "  --help                print this text and exit\n");
  // help's 0 makes main exit successfully without running anything.
  return 0;
}

// Fills *a from the command line; returns -1 to go on, else the exit code.
int parseArgs(int argc, char** argv, Args* a) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    // Acted on where it appears; an unknown option earlier on the line returns the usage error
    // first.
    if (s == "--help") return help(argv[0]);
    // --out or --threads given last, with no value, falls through to the '-' test below and is a
    // usage error.
    if (s == "--out" && i + 1 < argc) a->out = argv[++i];
    else if (s == "--threads" && i + 1 < argc) a->threads = std::atoi(argv[++i]);
    else if (s == "--unpaced") a->unpaced = true;
    else if (s == "--no-teeth") a->teeth = false;
    else if (!s.empty() && s[0] == '-') return usage(argv[0]);
    else pos.push_back(s);
  }
  // atoi yields 0 for a non-number, which the threads test rejects; exactly three positional
  // arguments are required.
  if (pos.size() != 3 || a->threads < 1) return usage(argv[0]);
  a->bundle = pos[0], a->motion = pos[1], a->speech = pos[2];
  return -1;
}

// The output folder and the speech, checked before anything is loaded.
bool readInputs(const Args& a, std::vector<int16_t>* speech) {
  // Checked before the engine loads, so a bad folder fails at once rather than after the whole
  // run.
  if (!a.out.empty() && ::access(a.out.c_str(), W_OK | X_OK) != 0)
    return std::fprintf(stderr, "ka_speak: %s is not a writable directory\n", a.out.c_str()), false;
  std::string why;
  if (!readWav(a.speech, speech, &why)) return std::fprintf(stderr, "ka_speak: %s\n", why.c_str()), false;
  // A data chunk of length 0 or 1 is accepted by readWav but leaves nothing to speak.
  if (speech->empty()) return std::fprintf(stderr, "ka_speak: %s holds no samples\n", a.speech.c_str()), false;
  return true;
}

// The context and the utterance runtime over it, once the engine is ready.
struct Runtime {
  // The resolved bundle directory; attachTeeth opens the teeth members from here.
  char dir[4096];
  ka_ctx* ctx = nullptr;
  ka_utt* u = nullptr;
  // Canvas size; frameBytes is W * H * 3 bytes of RGB24, e.g. 2764800 for 1280x720.
  int W = 0, H = 0;
  size_t frameBytes = 0;

  // Destroys the utterance before the context it was created over. The pointers are nulled, so a
  // second call does nothing, while W, H and frameBytes stay readable.
  void close() {
    if (u) ka_utt_destroy(u);  // prints the stage report
    if (ctx) ka_destroy(ctx);
    u = nullptr, ctx = nullptr;
  }
};

bool openRuntime(const Args& a, size_t speechSamples, int speechFrames, Runtime* r) {
  if (ka_bundle_resolve_handle(a.bundle.c_str(), r->dir, sizeof r->dir) != 1)
    return std::fprintf(stderr, "ka_speak: resolve: %s\n", ka_last_error()), false;
  r->ctx = ka_create(r->dir, "b1", a.threads, "");
  if (!r->ctx) return std::fprintf(stderr, "ka_speak: create: %s\n", ka_last_error()), false;
  r->W = ka_width(r->ctx), r->H = ka_height(r->ctx);
  r->frameBytes = size_t(r->W) * r->H * 3;

  // Zero-initialised; only the motion directory is set.
  ka_utt_opts opts{};
  opts.motion_dir = a.motion.c_str();
  r->u = ka_utt_create(r->ctx, &opts);
  if (!r->u) {
    std::fprintf(stderr, "ka_speak: %s\n", ka_utt_last_error());
    r->close();
    return false;
  }
  const auto loadStart = Clock::now();
  int ready;
  while ((ready = ka_utt_ready(r->u)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ready < 0) {
    std::fprintf(stderr, "ka_speak: engine: %s\n", ka_utt_last_error());
    r->close();
    return false;
  }
  std::printf("speak    %s: %dx%d, %zu samples of speech (%d frames), %d threads, %s, engine ready in %.0f ms\n",
              r->dir, r->W, r->H, speechSamples, speechFrames, a.threads, a.unpaced ? "unpaced" : "paced at 25 fps",
              ms(loadStart, Clock::now()));
  return true;
}

// Teeth: members, bank decoded in track order, donor order, attach.
bool attachTeeth(const Runtime& r) {
  char err[1024] = "";
  ka_tessera_members* m = ka_tessera_members_open(r.dir, err, sizeof err);
  if (!m) {
    std::fprintf(stderr, "ka_speak: teeth members: %s\n", err);
    return false;
  }
  const int nd = ka_tessera_members_n_donors(m), bw = ka_tessera_members_band_w(m), bh = ka_tessera_members_band_h(m);
  const size_t bytes = size_t(ka_tessera_members_band_bytes(m));
  // donors is the reordered bank at its full size; track grows as ffmpeg decodes.
  std::vector<uint8_t> track, donors(bytes);
  Child dec;
  // Decodes the bank track into raw RGB24 on ffmpeg's stdout, which the host reads through the
  // pipe.
  bool ok = spawn(ffmpeg({"-i", ff(ka_tessera_members_bank_track_path(m)), "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"}),
                  false, &dec);
  if (ok) {
    uint8_t buf[65536];
    size_t n;
    // Stops once track has grown past the expected size, so an overlong track is not read to its
    // end; the exact-size check below then fails.
    while ((n = std::fread(buf, 1, sizeof buf, dec.f)) > 0 && track.size() <= bytes)
      track.insert(track.end(), buf, buf + n);
    ok = finish(&dec);
  }
  if (!ok || track.size() != bytes) {
    std::fprintf(stderr, "ka_speak: bank track %s: decoded %zu bytes, expected %d frames of %dx%d rgb24 (%zu)\n",
                 ka_tessera_members_bank_track_path(m), track.size(), nd, bw, bh, bytes);
    ka_tessera_members_close(m);
    return false;
  }
  // reorder fills donors from the decoded track, and only then is the reordered bank attached; err
  // holds the message of whichever step failed.
  if (ka_tessera_members_reorder(m, track.data(), donors.data(), err, sizeof err) != 0 ||
      ka_utt_tessera_attach(r.u, donors.data(), nd, ka_tessera_members_cent(m), ka_tessera_members_c_canon(m),
                            ka_tessera_members_aperture(m), ka_tessera_members_stamp(m),
                            ka_tessera_members_head_pt(m), ka_tessera_members_head_pt_len(m),
                            ka_tessera_members_head_json(m), ka_tessera_members_manifest_json(m), err,
                            sizeof err) != 0) {
    std::fprintf(stderr, "ka_speak: %s\n", err);
    ka_tessera_members_close(m);
    return false;
  }
  // Closed only after attach has returned, because the members supplied every pointer passed to
  // it.
  ka_tessera_members_close(m);
  char geo[32] = "";
  ka_utt_tessera_geometry(r.u, geo, sizeof geo);
  std::printf("teeth    armed: %d donors of %dx%d, geometry %s\n", nd, bw, bh, geo);
  return true;
}

// The clip encoder, fed off the pulling thread.
bool startClip(const Runtime& r, const std::string& video, std::unique_ptr<ClipWriter>* clip) {
  Child enc;
  // 25 fps, x264 at crf 18, yuv420p; ff() keeps an output folder whose name starts with '-' a
  // plain file name.
  if (!spawn(ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", std::to_string(r.W) + "x" + std::to_string(r.H),
                     "-r", "25", "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", ff(video)}),
             true, &enc)) {
    std::fprintf(stderr, "ka_speak: cannot start ffmpeg\n");
    return false;
  }
  *clip = std::make_unique<ClipWriter>(enc, r.frameBytes);
  return true;
}

struct Pulled {
  ka_utt_frame_info info;
  double arrivedMs, pulledMs;  // since the start of the clip
};

// What the pull loop saw.
struct Run {
  std::vector<uint8_t> still;
  std::vector<Pulled> log;
  // Atomic because the pusher thread stores it while the pull loop runs; -1 means nothing has been
  // pushed yet.
  std::atomic<double> firstPushMs{-1};
  // speechPos is the log index of the frame with speech_no 0, -1 until seen; it also picks which
  // underrun counter a failed pull raises.
  int idleBefore = 0, idleWaiting = 0, idleAfter = 0, nSpeech = 0, nRamp = 0, speechPos = -1;
  // ticks counts paced turns only; the unpaced loop leaves it at 0.
  int ticks = 0, underBefore = 0, underAfter = 0;
  double lastSpeechPulled = 0, endMs = 0;
  // Non-empty ends the pull loop and makes the exit code 1.
  std::string failure;
};

// Idle, the speech, idle: pulls until the second idle second is over or the runtime stalls.
void pullLoop(const Args& a, ka_utt* u, const std::vector<int16_t>& speech, size_t frameBytes, ClipWriter* clip,
              Run* run) {
  // One buffer reused for every pull; the clip writer copies it.
  std::vector<uint8_t> frame(frameBytes);
  // Starts at -1 so the first speech frame is always kept as the still.
  double stillRms = -1;
  std::vector<Pulled>& log = run->log;
  std::vector<double> arrivals;  // ms since start, per frame in pull order
  const auto start = Clock::now();
  auto now = [&] { return ms(start, Clock::now()); };
  // Stamps the current time on every frame now known, pulled or waiting in the ring. A frame's
  // availability time is the first poll that saw it: at most about 1 ms late when paced, 100 µs
  // when unpaced.
  auto track = [&] {
    // A negative count from the runtime is treated as 0.
    const size_t seen = log.size() + size_t(std::max(0, ka_utt_frames_available(u)));
    const double t = now();
    while (arrivals.size() < seen) arrivals.push_back(t);
  };
  std::atomic<double>& firstPushMs = run->firstPushMs;
  std::thread pusher;
  auto startSpeech = [&] {
    if (a.unpaced) {
      // Unpaced: the whole speech in one push, then the end mark.
      firstPushMs = now();
      if (!ka_utt_push_audio(u, speech.data(), int(speech.size())))
        std::fprintf(stderr, "ka_speak: push: %s\n", ka_utt_last_error());
      ka_utt_end_utterance(u);
      return;
    }
    // Captures by reference; it is joined before pullLoop returns, so speech, u and start outlive
    // it.
    pusher = std::thread([&] {
      const auto t0 = Clock::now();
      firstPushMs = ms(start, t0);
      // Chunk i goes at t0 + 20i ms, measured from fixed deadlines so there is no drift. E.g. 1000
      // samples are pushed as 320, 320, 320 and 40 at 0, 20, 40 and 60 ms.
      for (size_t at = 0, i = 0; at < speech.size(); at += kChunkSamples, ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * i));
        const int n = int(std::min<size_t>(kChunkSamples, speech.size() - at));
        if (!ka_utt_push_audio(u, speech.data() + at, n))
          std::fprintf(stderr, "ka_speak: push: %s\n", ka_utt_last_error());
      }
      // The end mark follows the last chunk even when a push failed.
      ka_utt_end_utterance(u);
    });
  };

  enum { kIdleBefore, kSpeaking, kIdleAfter } phase = kIdleBefore;
  // 30 s plus twice the speech length; e.g. 48000 samples (3 s) give 36000 ms from the start of
  // the clip.
  const double limitMs = 30000.0 + 1000.0 * double(speech.size()) / kRate * 2;
  // 0 makes the stall clock count from the start of the loop.
  double lastFrameMs = 0;
  auto next = Clock::now();
  while (run->failure.empty()) {
    if (a.unpaced) {
      // Waits for a frame, giving up after kStallMs without one; the pull is then tried anyway and
      // counted as an underrun if it fails.
      while (ka_utt_frames_available(u) == 0 && now() - lastFrameMs < kStallMs) {
        track();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    } else {
      // Sleeps in steps of at most 1 ms until the tick, so track() stamps arrivals finely.
      while (Clock::now() < next) {
        track();
        std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(1)));
      }
      // Advances from the old deadline, not from now: a late tick is followed by shorter waits,
      // and the average stays at 25 fps.
      next += kTick;
      ++run->ticks;
    }
    track();
    ka_utt_frame_info info{};
    // Any result other than 1 is an underrun, counted before or after the first speech frame.
    if (ka_utt_pull_frame(u, frame.data(), frame.size(), &info) != 1) {
      (run->speechPos < 0 ? run->underBefore : run->underAfter)++;
    } else {
      const double t = now();
      lastFrameMs = t;
      const size_t j = log.size();
      // A frame that arrived after the last poll and was pulled straight away is stamped with its
      // pull time.
      if (arrivals.size() <= j) arrivals.push_back(t);
      log.push_back({info, arrivals[j], t});
      if (clip) clip->put(frame.data());
      // Kinds as this loop counts them: 1 speech, 2 ramp, 0 idle.
      if (info.kind == 1) {
        if (info.speech_no == 0 && run->speechPos < 0) run->speechPos = int(j);
        ++run->nSpeech;
        run->lastSpeechPulled = t;
        const double r = frameRms(speech, info.speech_no);
        // Keeps the loudest speech frame by frameRms, and only when files will be written.
        if (!a.out.empty() && r > stillRms) stillRms = r, run->still = frame;
      } else if (info.kind == 2) {
        ++run->nRamp;
      }
      // After 25 idle frames the speech starts, pushed at once or on the clock.
      if (phase == kIdleBefore && info.kind == 0 && ++run->idleBefore == kIdleFrames) {
        phase = kSpeaking;
        startSpeech();
      } else if (phase == kSpeaking && info.kind == 0) {
        // The first idle frame after any speech frame moves to the closing phase; idle frames seen
        // before any speech frame count as waiting.
        if (run->nSpeech > 0) phase = kIdleAfter;
        else ++run->idleWaiting;  // already in the ring, or made before the first keypoints
      }
      // The idle frame that switched the phase also counts as the first of the 25 closing idle
      // frames.
      if (phase == kIdleAfter && info.kind == 0 && ++run->idleAfter == kIdleFrames) break;
    }
    // Checked on every turn, including after a successful pull.
    if (now() - lastFrameMs > kStallMs) run->failure = "no frame for " + std::to_string(int(kStallMs / 1000)) + " s";
    else if (now() > limitMs)
      run->failure = "the speech did not end within " + std::to_string(int(limitMs / 1000)) + " s";
  }
  // Paced, the pusher may still be on its schedule, and this waits for it to finish.
  if (pusher.joinable()) pusher.join();
  run->endMs = now();
}

// The runtime's own records; returns the exit code so far.
int checkRecords(const Args& a, ka_utt* u, int speechFrames, const Run& run) {
  // A pull-loop failure already makes the exit code 1.
  int rc = run.failure.empty() ? 0 : 1;
  if (!run.failure.empty()) std::fprintf(stderr, "ka_speak: %s\n", run.failure.c_str());
  char msg[1024];
  uint64_t renderFailures = 0;
  // A negative status or any failure count makes the exit code 1.
  if (ka_utt_render_status(u, msg, sizeof msg, &renderFailures) < 0 || renderFailures) {
    std::fprintf(stderr, "ka_speak: render: %llu failure(s): %s\n", (unsigned long long)renderFailures, msg);
    rc = 1;
  }
  std::printf("render   %llu failure(s)\n", (unsigned long long)renderFailures);
  if (a.teeth) {
    uint64_t delivered = 0, skipped = 0;
    // 1 is armed, negative failed, anything else not attached; any skipped frame also fails the
    // run.
    const int st = ka_utt_tessera_stats(u, &delivered, &skipped, msg, sizeof msg);
    std::printf("teeth    %s: %llu frames delivered through the pass, %llu failure(s)%s%s\n",
                st == 1 ? "armed" : st < 0 ? "FAILED" : "not attached", (unsigned long long)delivered,
                (unsigned long long)skipped, *msg ? ": " : "", msg);
    if (st != 1 || skipped) rc = 1;
  }
  // Every speech frame must have been pulled: speechFrames is the sample count divided by 640,
  // rounded up.
  if (run.nSpeech != speechFrames) {
    std::fprintf(stderr, "ka_speak: %d speech frames pulled, the speech makes %d\n", run.nSpeech, speechFrames);
    rc = 1;
  }
  return rc;
}

void printFigures(const Args& a, const Run& run, const ka_utt_stats& stats) {
  const std::vector<Pulled>& log = run.log;
  const double firstPushMs = run.firstPushMs;
  std::printf("frames   %d pulled: %d idle, %d idle after the first push, %d speech, %d ramp, %d idle\n",
              int(log.size()), run.idleBefore, run.idleWaiting, run.nSpeech, run.nRamp, run.idleAfter);
  if (run.speechPos >= 0 && firstPushMs >= 0) {
    // The host's view: when speech frame 0 became available, minus when the first push began.
    const double host = log[size_t(run.speechPos)].arrivedMs - firstPushMs;
    std::printf("latency  first push -> speech frame 0 available: host %.1f ms, engine first_frame_ms %.1f ms ",
                host, stats.first_frame_ms);
    if (a.unpaced)
      std::printf("(all speech pushed at once: the %d-sample floor is there at the first push)\n", kFloorSamples);
    else
      std::printf("(cadence floor %.0f ms: no frame before %d samples)\n", 1000.0 * (kFloorSamples - 1) / kRate,
                  kFloorSamples);
  }
  if (!a.unpaced) {
    std::vector<double> dev;
    double prev = -1;
    for (const Pulled& p : log)
      if (p.info.kind == 1) {
        // Each gap's distance from 40 ms; e.g. arrivals at 1000, 1041 and 1079 give deviations of
        // 1 and 2.
        if (prev >= 0) dev.push_back(std::fabs(p.arrivedMs - prev - 40.0));
        prev = p.arrivedMs;
      }
    std::printf("jitter   speech frame availability vs the 40 ms cadence: p50 %.2f ms, p99 %.2f ms (%zu intervals)\n",
                percentile(dev, 50), percentile(dev, 99), dev.size());
    std::printf("underrun 25 fps ticks with an empty ring: %d before the first speech frame, %d after (of %d ticks)\n",
                run.underBefore, run.underAfter, run.ticks);
  } else if (run.speechPos >= 0 && run.nSpeech > 0) {
    // From the first push to the last speech frame pulled.
    const double span = (run.lastSpeechPulled - firstPushMs) / 1000.0;
    std::printf("unpaced  %d speech frames in %.3f s from the first push: %.1f frames/s (paced: 25)\n", run.nSpeech,
                span, run.nSpeech / span);
  }
  std::printf("run      %.2f s, render %.2f ms a speech frame (moving average)\n", run.endMs / 1000.0,
              stats.render_ms_avg);
}

// The files: every pulled frame in order, the speech delayed onto its frames. Returns the
// exit code, given the one so far.
int writeFiles(const Args& a, int W, int H, const std::vector<int16_t>& speech, const Run& run,
               const std::string& video, const std::string& mp4, ClipWriter* clip, int rc) {
  // The clip is closed first, so the video file is complete before it is muxed.
  if (!clip->close()) {
    std::fprintf(stderr, "ka_speak: ffmpeg failed writing %s\n", video.c_str());
    return 1;
  }
  // If the table cannot be opened it is skipped without changing the exit code.
  if (FILE* f = std::fopen((a.out + "/demo.frames.tsv").c_str(), "w")) {
    std::fprintf(f, "seq\tkind\tindex\tspeech_no\tavailable_ms\tpulled_ms\n");
    for (const Pulled& p : run.log)
      std::fprintf(f, "%llu\t%d\t%d\t%d\t%.2f\t%.2f\n", (unsigned long long)p.info.seq, p.info.kind, p.info.index,
                   p.info.speech_no, p.arrivedMs, p.pulledMs);
    std::fclose(f);
  }
  // Frame k of the speech lies over samples 640k .. 640k + 639 whatever the latency.
  const std::string wav = a.out + "/demo.speech.wav";
  // speechPos frames of silence go in front of the speech. E.g. speech from frame 30 gets 19200
  // zero samples, so sample 640k sits under frame 30 + k.
  std::vector<int16_t> delayed(size_t(std::max(run.speechPos, 0)) * kFrameSamples, 0);
  delayed.insert(delayed.end(), speech.begin(), speech.end());
  // Muxed only if a speech frame was seen. The && chain stops at the first step that fails; the
  // video is copied and the audio encoded to AAC.
  const bool muxed = run.speechPos >= 0 && writeWav(wav, delayed) &&
                     runChild(ffmpeg({"-i", ff(video), "-i", ff(wav), "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                                  "-c:a", "aac", "-b:a", "128k", ff(mp4)}));
  // The delayed WAV is only an intermediate and is removed either way.
  std::remove(wav.c_str());
  if (muxed) {
    std::remove(video.c_str());
  } else {
    // Without the audio the frames are still kept, under the final name.
    std::rename(video.c_str(), mp4.c_str());
    std::fprintf(stderr, "ka_speak: the speech could not be muxed; %s has the frames only\n", mp4.c_str());
    rc = 1;
  }
  if (!run.still.empty()) {
    Child p;
    const std::string png = a.out + "/demo.png";
    bool ok = spawn(ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", std::to_string(W) + "x" + std::to_string(H),
                            "-i", "-", "-frames:v", "1", ff(png)}),
                    true, &p);
    // The write is skipped when the spawn failed; finish then returns false as well.
    ok = ok && std::fwrite(run.still.data(), 1, run.still.size(), p.f) == run.still.size();
    if (!finish(&p) || !ok) {
      std::fprintf(stderr, "ka_speak: cannot write %s\n", png.c_str());
      rc = 1;
    }
  }
  // A speechPos of -1 here means no speech frame was pulled.
  std::printf("wrote    %s (%d frames, speech from frame %d) and %s/demo.png\n", mp4.c_str(), int(run.log.size()),
              run.speechPos, a.out.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // -1 means continue; any other value is the exit code.
  if (const int rc = parseArgs(argc, argv, &a); rc >= 0) return rc;
  ::setenv("KA_UTT_STAGE_REPORT", "1", 0);
  std::signal(SIGPIPE, SIG_IGN);  // a failing ffmpeg shows up as a failed write, not a dead host

  std::vector<int16_t> speech;
  if (!readInputs(a, &speech)) return 1;
  // Rounded up: 48000 samples make 75 frames and 48001 make 76.
  const int speechFrames = int((speech.size() + kFrameSamples - 1) / kFrameSamples);

  Runtime r;
  if (!openRuntime(a, speech.size(), speechFrames, &r)) return 1;
  // The comma expression closes the runtime and returns 1.
  if (a.teeth && !attachTeeth(r)) return r.close(), 1;

  std::unique_ptr<ClipWriter> clip;
  const std::string video = a.out + "/demo.video.mp4", mp4 = a.out + "/demo.mp4";
  // Without --out, clip stays null: the loop writes nothing and writeFiles is not called.
  if (!a.out.empty() && !startClip(r, video, &clip)) return r.close(), 1;

  Run run;
  pullLoop(a, r.u, speech, r.frameBytes, clip.get(), &run);
  int rc = checkRecords(a, r.u, speechFrames, run);
  ka_utt_stats stats{};
  // Read after the loop, while the utterance still exists.
  ka_utt_get_stats(r.u, &stats);
  printFigures(a, run, stats);
  // Flushed so the figures come out ahead of anything that ka_utt_destroy prints.
  std::fflush(stdout);
  // Closed before the files are written; r.W and r.H stay readable for writeFiles.
  r.close();

  if (clip) rc = writeFiles(a, r.W, r.H, speech, run, video, mp4, clip.get(), rc);
  return rc;
}
