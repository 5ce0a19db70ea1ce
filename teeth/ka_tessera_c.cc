// Offline teeth run: the pass over a whole batch of frames in one exported call.
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ka/ka.h"
#include "kernels/ka_image.h"
#include "kernels/ka_text_out.h"
#include "teeth/ka_tessera.h"

namespace {

// Every refusal raised here carries the "teeth: " prefix used by the pass's own errors.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error("teeth: " + msg); }

// Checks run in a set order: the stamp, the donor count and arrays, the canvas, the config, the
// weights, and finally the frame buffers. It returns 0 when every frame produced a status and 1,
// with a message in err, otherwise.
int run(const uint8_t* track, int n_donors, const double* cent, const double* c_canon, const double* aperture,
        const int32_t* stamp, const uint8_t* head_pt, int head_pt_len, const char* head_json,
        const uint8_t* frames_rgb, const uint8_t* frames_pi, const int32_t* shifts, int n_frames,
        uint8_t* out_windows, int32_t* out_status, char* err, int err_cap) {
  using namespace ka::tessera;
  if (!stamp) fail("stamp is null");
  GeometryStamp s;
  // The stamp is copied as twelve raw int32 in kStampKeys order, which the static_assert on
  // GeometryStamp's size supports.
  std::memcpy(&s, stamp, sizeof s);
  s.validate();
  if (n_donors < 1) fail("n_donors is " + std::to_string(n_donors) + ", the pass needs at least one donor");
  if (!track || !cent || !c_canon || !aperture) fail("a bank array (track, cent, c_canon or aperture) is null");
  s.checkCanvasSide();
  // The pass's own window check, before the track is sized from the stamp: a pad that the
  // canvas cannot hold lets shift_margin make the stored patch absurdly large.
  s.checkWindowInCanvas();
  BankData bank;
  // For example, band rows 10..60 and columns 20..100 with margin 12 give 74 x 104 x 3 = 23088
  // bytes per donor. The track is copied as n_donors such patches.
  const uint64_t patch = uint64_t(s.storedH()) * uint64_t(s.storedW()) * 3;
  bank.track.assign(track, track + uint64_t(n_donors) * patch);
  // cent holds two values per donor (x then y), while aperture holds one.
  bank.cent.assign(cent, cent + 2 * size_t(n_donors));
  bank.aperture.assign(aperture, aperture + size_t(n_donors));
  bank.c_canon[0] = c_canon[0];
  bank.c_canon[1] = c_canon[1];
  bank.stamp = s;
  bank.n_donors = n_donors;
  // The two refusals keep the standard library's own texts, which callers already see.
  if (!head_json) throw std::logic_error("basic_string: construction from null is not valid");
  const ServeConfig config = ServeConfig::fromHeadMemberJson(head_json);
  if (head_pt_len < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  // A null head_pt is accepted only with length 0, and then loadHeadPt receives an empty byte
  // vector.
  if (!head_pt && head_pt_len > 0) fail("head_pt is null");
  const std::vector<uint8_t> pt(head_pt, head_pt + head_pt_len);
  const HeadWeights weights = loadHeadPt(pt);
  TeethPass pass(bank, weights, config);
  // The frame and output pointers are checked only when there are frames to read or write.
  if (n_frames > 0 && (!frames_rgb || !frames_pi || !out_windows || !out_status))
    fail("a frame or output array is null");
  const size_t px = size_t(s.canvas_w) * size_t(s.canvas_h);
  const size_t winBytes = size_t(s.window_w) * size_t(s.window_h) * 3;
  int c = 0;
  FrameResult res;
  // Slot c is the count of results emitted so far, so results land in frame order. A skipped frame
  // leaves its window bytes as they were and gets status 1.
  auto store = [&] {
    if (res.skipped) {
      out_status[c] = 1;
    } else {
      std::memcpy(out_windows + size_t(c) * winBytes, res.rgb.data(), winBytes);
      out_status[c] = 0;
    }
    ++c;
  };
  for (int i = 0; i < n_frames; ++i) {
    // A dy of -10000 marks "no override" for that frame; a null shifts array means no frame has
    // one.
    const int32_t* o = shifts && shifts[2 * size_t(i)] != -10000 ? shifts + 2 * size_t(i) : nullptr;
    // push returns the previous frame's result, so c trails i by one until flush.
    if (pass.push(i, frames_rgb + size_t(i) * px * 3, frames_pi + size_t(i) * px, o, &res)) store();
  }
  // Releases the frame still held after the last push.
  if (pass.flush(&res)) store();
  if (c == n_frames) return 0;
  const std::string msg = "teeth: emitted " + std::to_string(c) + " of " + std::to_string(n_frames) + " frames";
  ka::textout::copy(msg, err, err_cap);
  return 1;
}

}  // namespace

// The run executes under ka::textout::guard, which is given 1 and an error sink over err/err_cap
// tagged "teeth".
KA_CAPI int ka_tessera_run_shift(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                                 const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                 int head_pt_len, const char* head_json, const uint8_t* frames_rgb,
                                 const uint8_t* frames_pi, const int32_t* shifts, int n_frames,
                                 uint8_t* out_windows, int32_t* out_status, char* err, int err_cap) {
  return ka::textout::guard(1, ka::textout::intoBuffer(err, err_cap, "teeth"), [&] {
    return run(track, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, frames_rgb,
               frames_pi, shifts, n_frames, out_windows, out_status, err, err_cap);
  });
}

// With null shifts, every frame's shift comes from deriveShift rather than an override.
KA_CAPI int ka_tessera_run(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
                           const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                           const char* head_json, const uint8_t* frames_rgb, const uint8_t* frames_pi, int n_frames,
                           uint8_t* out_windows, int32_t* out_status, char* err, int err_cap) {
  return ka_tessera_run_shift(track, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json,
                              frames_rgb, frames_pi, nullptr, n_frames, out_windows, out_status, err, err_cap);
}
