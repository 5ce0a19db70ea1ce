#pragma once
// The teeth pass: the records it exchanges with its callers (geometry stamp, serve
// configuration, donor bank, one output window), the blend head's weights and their
// checkpoint reader.
#include <cstdint>
#include <string>
#include <vector>

#include "ka_export.h"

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

}  // namespace ka::tessera
