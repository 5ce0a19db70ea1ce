// JPEG directory source: one file decoded per frame, straight from the decoder's buffers
// (which the decode thread keeps) into the caller's; no decoded frame is kept between calls.
#include "bundle/ka_driver_jpg.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "kernels/ka_image.h"

namespace ka::driver {

namespace {

class JpgDirSource final : public Source {
 public:
  JpgDirSource(std::string dir, int nt, int w, int h) : dir_(std::move(dir)), NT_(nt), W_(w), H_(h) {}

  int NT() const override { return NT_; }
  int W() const override { return W_; }
  int H() const override { return H_; }

  // Returns false with dst untouched once pos_ reaches NT_; the size check runs inside the decoder
  // callback before the copy, so a frame of the wrong size throws without writing dst.
  bool next(uint8_t* dst) override {
    if (pos_ >= NT_) return false;
    const std::string path = jpgFramePath(dir_, pos_);
    decodeImageRGB(path, [&](const uint8_t* rgb, int w, int h) {
      if (w != W_ || h != H_)
        throw std::runtime_error("ka_driver: " + path + " is " + std::to_string(w) + "x" + std::to_string(h) +
                                 ", the manifest says " + std::to_string(W_) + "x" + std::to_string(H_) +
                                 " \xE2\x80\x94 refusing");
      std::memcpy(dst, rgb, size_t(W_) * size_t(H_) * 3);
    });
    // Advanced only after a successful decode, so a frame that throws leaves the position on it.
    ++pos_;
    return true;
  }

  void rewind() override { pos_ = 0; }

  void seek(int f) override {
    if (f < 0 || f >= NT_) throw std::runtime_error("ka_driver: seek outside the member");
    pos_ = f;
  }

  std::string name() const override { return "jpg/stb"; }
  // Zero because each frame goes straight from the decoder into the caller's buffer.
  size_t residentBytes() const override { return 0; }

 private:
  std::string dir_;
  int NT_, W_, H_;
  int pos_ = 0;
};

}  // namespace

std::string jpgFramePath(const std::string& dir, int f) {
  char file[32];
  // Zero-padded to six digits: f = 42 gives frame_000042.jpg and f = 1234567 gives
  // frame_1234567.jpg; 32 bytes hold the name for any int.
  std::snprintf(file, sizeof file, "frame_%06d.jpg", f);
  return dir + "/" + file;
}

std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(dir, NT, W, H);
}

}  // namespace ka::driver
