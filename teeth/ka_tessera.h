#pragma once
// The teeth pass: the records it exchanges with its callers (geometry stamp, serve
// configuration, donor bank, one output window), the blend head's weights and their
// checkpoint reader.
#include <cstdint>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka::tessera {

// Keys under which the bank sidecar and the manifest carry the twelve stamp integers, in
// the order the stamp holds them.
inline constexpr const char* kStampKeys[12] = {
    "canvas_w", "canvas_h", "window_x0", "window_y0", "window_w",  "window_h",
    "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",   "shift_margin"};

// Geometry of a donor bank, in compose-canvas pixels; ranges are half-open. Always filled
// by copying twelve integers in kStampKeys order.
struct GeometryStamp {
  int32_t canvas_w, canvas_h;
  int32_t window_x0, window_y0, window_w, window_h;
  int32_t pad;
  int32_t band_r0, band_r1, band_c0, band_c1;
  int32_t shift_margin;

  // Throws one std::runtime_error naming every rule that fails.
  void validate() const;

  // The pass's canvas rules, each its own "teeth: " refusal: the canvas fits the image
  // side limit; the window grown by pad stays inside the canvas.
  void checkCanvasSide() const;
  void checkWindowInCanvas() const;

  // Rows and columns of one stored donor patch.
  int64_t storedH() const { return int64_t(band_r1) - band_r0 + 2 * int64_t(shift_margin); }
  int64_t storedW() const { return int64_t(band_c1) - band_c0 + 2 * int64_t(shift_margin); }
};
static_assert(sizeof(GeometryStamp) == 12 * sizeof(int32_t), "copied to and from twelve int32");

// Retrieval and temporal settings of the pass: six read from the head configuration,
// five fixed in the library.
struct ServeConfig {
  int32_t kshort = 512;
  double aperture_tol = 0.3;
  int32_t cut = 96;
  int32_t K = 64;
  int32_t hysteresis = 8;
  int32_t lookahead = 8;
  double lumaFloor = 100.0;
  double grCeiling = 25.0;
  int32_t minTeethPx = 32;
  double mapDecay = 0.6;
  bool useLookahead = true;

  // Reads the head's JSON configuration text (the tessera_head.v1.json member).
  static ServeConfig fromHeadMemberJson(const std::string& text);
};

// The donor bank as the pass receives it.
struct BankData {
  std::vector<uint8_t> track;   // n_donors patches of storedH x storedW x 3, RGB24, donor order
  std::vector<double> cent;     // mouth centre per donor, x then y
  double c_canon[2] = {0, 0};   // canonical mouth centre, x then y
  std::vector<double> aperture; // mouth aperture per donor
  GeometryStamp stamp{};
  int32_t n_donors = 0;
};

// One output window; the caller owns it and the pass overwrites it.
struct FrameResult {
  std::vector<uint8_t> rgb;  // window_h x window_w x 3, RGB24; empty when skipped
  bool skipped = false;
  std::string reason;        // "empty-pi" or "shift-out-of-range" when skipped
  int32_t count = 0;         // candidates blended; 0 when skipped
  float mean = 0.0f;         // mean synthesis weight over the blend mask
  float max = 0.0f;          // largest synthesis weight over the blend mask
};

// Weights of the blend head, BlendHead(16): the candidate network and the optional
// synthesis network (all four syn vectors empty when absent).
struct HeadWeights {
  std::vector<float> cand0_w, cand0_b;  // 16x7x3x3, 16
  std::vector<float> cand2_w, cand2_b;  // 16x16x3x3, 16
  std::vector<float> cand4_w, cand4_b;  // 1x16x3x3, 1
  std::vector<float> syn0_w, syn0_b;    // 16x3x3x3, 16
  std::vector<float> syn2_w, syn2_b;    // 1x16x3x3, 1
  float envelope = 12.0f / 255.0f;

  int params() const {
    return int(cand0_w.size() + cand0_b.size() + cand2_w.size() + cand2_b.size() + cand4_w.size() +
               cand4_b.size() + syn0_w.size() + syn0_b.size() + syn2_w.size() + syn2_b.size());
  }
};

// Reads a PyTorch checkpoint of the blend head (a stored ZIP with a pickled state dict)
// from its bytes. Models only what such a state dict needs; everything else is refused
// with a "teeth: " std::runtime_error. Pure: no state, no threads, no file access.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);

// Replaces the interior of a rendered mouth with texture blended from a bank of donor
// mouths. Frames enter through push, which holds each one for a step so that the next
// frame's donors can be offered to it; flush releases the last. One caller thread at a
// time; the parallel steps run on that thread's worker pool and give the same bytes for
// every pool size.
class TeethPass {
 public:
  // One held frame.
  struct Pending {
    int32_t frame = 0;
    std::vector<uint8_t> rgb;  // canvas, RGB24
    std::vector<uint8_t> pi;   // compose mask, one byte a canvas pixel
    std::vector<int32_t> sel;  // the frame's own selection; empty when not ok
    int32_t dy = 0, dx = 0;
    bool ok = false;
    std::string reason;
  };

  // Scratch of one retrieval; a work record used again keeps its buffers.
  struct RetrieveWork {
    std::vector<float> map;               // teeth weight map, H x W
    std::vector<uint16_t> pooledQuery;    // 3 x Hq x Wq binary16
    std::vector<uint16_t> pooledWeights;  // Hq x Wq binary16
    std::vector<float> query, pooled, back;  // the window as floats, pooled planes, pooled weights
    float exactDiv = 1.0f;
    float coarseDiv = 1e-4f;
    int32_t rowLo = 0, rowHi = 0;
    int32_t rowOrigin = 0, colOrigin = 0;
  };

  // Keeps its own copies of the arguments. Throws std::runtime_error ("teeth: ...") for an
  // incoherent stamp, a track or sidecar arrays of the wrong size, and for settings the
  // pass cannot serve (no donor, K or kshort out of range, odd window sides, a padded
  // window outside the canvas, non-finite centres or apertures).
  TeethPass(const BankData& bank, const HeadWeights& weights, const ServeConfig& config);
  ~TeethPass();

  // Takes one canvas-sized frame (RGB24 and mask, both copied) with an optional shift
  // override {dy, dx}. True when out now holds the previous frame's result, false (out
  // untouched) when no frame was held.
  bool push(int frame, const uint8_t* rgb, const uint8_t* pi, const int32_t* shift, FrameResult* out);
  // Emits the held frame without look-ahead; false when nothing was held.
  bool flush(FrameResult* out);

  // Takes the per-frame buffers of a pass that is done with (its scratch; its held frame
  // and decayed map while this pass has none), so that a pass replacing it takes no fresh
  // memory at its first frames. Every such buffer is written before it is read, so only
  // capacity carries over; this pass's state is untouched. `done` is left holding nothing
  // and with no decayed map.
  void adoptBuffers(TeethPass& done);

  void emit(const Pending& p, const std::vector<int32_t>* lookahead, FrameResult* out);
  std::vector<uint8_t> gatherWindowsU8(const std::vector<int32_t>& candidates, int dy, int dx) const;
  void headForward(const std::vector<float>& candidates, int N, const std::vector<float>& target,
                   const std::vector<uint8_t>& mask, std::vector<float>* blended, std::vector<float>* weights) const;

  void buildIndex();
  void canonicalWindowF16(int donor, uint16_t* out) const;
  // Rows r0..r1-1 of each plane only (plane stride H x W).
  void canonicalWindowF16Rows(int donor, uint16_t* out, int r0, int r1) const;
  bool deriveShift(const uint8_t* pi, const int32_t* shift, int32_t* dy, int32_t* dx, std::string* reason) const;
  void retrievePrepare(const uint8_t* rgb, const uint8_t* pi, int dy, int dx, RetrieveWork* work);
  std::vector<int32_t> retrieve(const uint8_t* rgb, const uint8_t* pi, int dy, int dx);
  float exactTermFromBand(int donor, const uint8_t* rgb, int rowOrigin, int colOrigin, int stride, const float* map,
                          int rowLo, int rowHi) const;
  // The process-wide 256 x 256 table |h(h(b/255) - h(a/255))|, indexed [query][donor].
  static const float* dTable();
  std::vector<int32_t> retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const;

  GeometryStamp stamp{};
  ServeConfig config;
  HeadWeights weights;
  int32_t n = 0;
  std::vector<uint8_t> track;
  std::vector<int32_t> dy, dx;
  std::vector<double> aperture;
  double cCanon[2] = {0, 0};
  int32_t H = 0, W = 0, Hq = 0, Wq = 0;
  std::vector<uint16_t> index;
  std::vector<uint8_t> bandMask;
  std::vector<float> prevMap;
  bool prevMapValid = false;
  std::vector<int32_t> kept;
  int32_t keptFrame = -2;
  bool holding = false;
  Pending held;
  uint64_t statFrames = 0;
  uint64_t statPixels = 0;
  double statMeanSum = 0.0;
  double statMax = 0.0;

 private:
  // Buffers of the per-frame steps, kept from frame to frame so that a frame after the
  // first takes no fresh memory of a frame's, window's or candidate set's size. Written
  // only by the one caller thread's calls (headForward included, hence mutable).
  struct Scratch {
    Pending spare;  // the next pushed frame; swapped with held
    RetrieveWork work;
    std::vector<float> coarse, exact;
    std::vector<uint16_t> query;
    std::vector<std::vector<uint16_t>> win;  // one a chunk of the exact rescoring
    std::vector<float> cand, target, blended, wts, score;
    std::vector<uint8_t> mask;
    std::vector<float> halfT, input, a, b2, logits, up, fx;
    std::vector<int32_t> x0, x1;
  };
  mutable Scratch scratch_;

  int32_t sh_ = 0, sw_ = 0, pr0_ = 0, pc0_ = 0;  // stored patch size and origin in the padded window
  // Offset of a stored patch inside the padded window for a donor shift s against a frame shift f.
  int32_t placement(int32_t s, int32_t f) const;
  // Row r of donor d's window for a frame shift {fdy, fdx}: columns c0..c1-1 come from src
  // (packed RGB of column c0 on); the rest of the row is uncovered. src is null when no
  // column of the row is covered.
  struct WindowRow {
    const uint8_t* src;
    int c0, c1;
  };
  WindowRow windowRow(int d, int fdy, int fdx, int r) const;

  // The phases of emit, in its order.
  std::vector<int32_t> candidateList(const Pending& p, const std::vector<int32_t>* lookahead) const;
  void gatherCandidates(const std::vector<int32_t>& list, int dy, int dx, float* cand) const;
  void blendMask(const Pending& p, const std::vector<int32_t>& list, std::vector<uint8_t>* mask) const;
  void frameWindow(const Pending& p, std::vector<float>* target) const;
  void recordStats(const std::vector<uint8_t>& mask, const std::vector<float>& weights, int N, FrameResult* out);
  void carryOver(const std::vector<int32_t>& list, const std::vector<float>& weights, int32_t frame);
  void composite(const Pending& p, const std::vector<float>& target, const std::vector<float>& blended,
                 FrameResult* out) const;
};

}  // namespace ka::tessera
