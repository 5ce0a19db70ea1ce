// FFmpeg frame sources: the idle-loop video (4:2:0 to packed RGB through the dispatched
// row kernel) and the warp-prior video (4:4:4 to half-float planes through a table).
//
// Members are opened as local files only, through a short list of container families:
// a member whose content is a playlist or a concat script would otherwise make the
// demuxer open the files or addresses it names.
#include "bundle/ka_driver_ff.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
}

#include "bundle/ka_files.h"
#include "kernels/ka_env.h"
#include "kernels/ka_log.h"
#include "kernels/ka_yuv2rgb_simd.h"

namespace ka {

// Rounds a float to the nearest IEEE half, with ties to even. E rebiases the exponent from 127 to
// 15, so 1.0f (exponent 127, m=0) gives E=15 and h=15<<10=0x3C00. An E above 30 saturates to
// infinity.
uint16_t f32ToF16(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  const uint32_t s = (b >> 16) & 0x8000u;
  const int E = int((b >> 23) & 0xFFu) - 112;
  const uint32_t m = b & 0x7FFFFFu;
  if (E > 30) return uint16_t(s | 0x7C00u);
  if (E >= 1) {
    uint32_t h = (uint32_t(E) << 10) | (m >> 13);
    const uint32_t rest = m & 0x1FFFu;
    // The 13 dropped mantissa bits are compared with half their range, 0x1000.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // a carry may reach infinity
    return uint16_t(s | h);
  }
  // Results that are subnormal in half: the implicit bit is restored and shifted by 14 to 24
  // places. For 2^-15, E=0, shift=14 and h=0x800000>>14=0x200, which is 512 * 2^-24.
  if (E >= -10) {
    const uint32_t sig = m | 0x800000u;
    const int shift = 14 - E;
    uint32_t h = sig >> shift;
    const uint32_t rest = sig & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1u))) ++h;
    return uint16_t(s | h);
  }
  // Magnitudes too small for any half subnormal become a signed zero.
  return uint16_t(s);
}

namespace driver {

namespace {

constexpr const char* kDash = "\xE2\x80\x94";
// The FFmpeg decoder name tried first for H.264 in the RGB source.
constexpr const char* kHwDecoder = "h264_cuvid";
// Container families a bundle's video members may hold, raw elementary streams and MPEG-TS
// included; every other demuxer (playlists, concat scripts, image sequences) is refused.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,matroska,webm,avi,hevc,h264,mpegts";

// Turns an FFmpeg error code into text via av_strerror, truncated to the buffer.
std::string avText(int err) {
  char buf[64] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// One demuxer and decoder pair over a member file. next decodes sequentially, rewind returns to
// frame 0 by a container seek or a reopen, and seek decodes forward from there, so decoded_ is the
// source position.
class FfSource final : public Source {
 public:
  FfSource(int kind, std::string path, int nt, int w, int h) : kind_(kind), path_(std::move(path)), NT_(nt), W_(w), H_(h) {
    std::memset(lut_, 0, sizeof lut_);
    // Only the half-float source uses the table: entry i is the half of i/255, from 0 to 1.0.
    if (kind_ == 1)
      for (int i = 0; i < 256; ++i) lut_[i] = f32ToF16(float(i) / 255.0f);
  }
  ~FfSource() override { closeAll(); }

  int NT() const override { return NT_; }
  int W() const override { return W_; }
  int H() const override { return H_; }
  // Packed RGB takes 3 bytes per pixel; three half-float planes take 6.
  size_t frameBytes() const override { return uint64_t(W_) * uint64_t(H_) * (kind_ == 1 ? 6 : 3); }
  std::string name() const override { return name_; }

  // An estimate: one decoded picture is 1.5 bytes per pixel for 4:2:0 or 3 for 4:4:4, times
  // decoder threads + 5 (6 while closed), plus the largest packet read. For example, 1920x1080 RGB
  // with 4 threads gives 3110400 * 9 = 27993600 bytes plus that packet.
  size_t residentBytes() const override {
    const uint64_t px = uint64_t(W_) * uint64_t(H_);
    const uint64_t frame = kind_ == 1 ? px * 3 : px * 3 / 2;
    const int threads = decoderThreads_.load(std::memory_order_relaxed);
    const uint64_t frames = threads >= 0 ? uint64_t(std::max(threads, 1)) + 5 : 6;
    return size_t(frame * frames + uint64_t(maxPacketBytes_.load(std::memory_order_relaxed)));
  }

  void open();
  bool next(uint8_t* dst) override;
  void rewind() override;
  void seek(int f) override;

 private:
  void closeAll();
  AVCodecContext* tryHardwareDecoder(const AVCodecParameters* par);
  void convert(uint8_t* dst);
  [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error("ka_driver: " + path_ + what); }

  const int kind_;  // 0 packed RGB, 1 half-float planes
  const std::string path_;
  const int NT_, W_, H_;
  uint16_t lut_[256];
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  // Set once the demuxer hits EOF and the decoder is flushed; no further packets are read.
  bool draining_ = false;
  bool pending_ = false;  // pkt_ holds a packet the decoder has not taken yet
  // Frames returned by next since the last open or rewind.
  int decoded_ = 0;
  // Read by residentBytes() from other threads while the decode thread reopens.
  std::atomic<int> maxPacketBytes_{0};
  std::atomic<int> decoderThreads_{-1};  // -1: no decoder
  std::string name_;
  std::vector<uint8_t> skipped_;  // made on the first forward seek
};

// The FFmpeg free calls null the pointers they take, so this can run again from rewind and then
// from the destructor.
void FfSource::closeAll() {
  decoderThreads_.store(-1, std::memory_order_relaxed);
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  avformat_close_input(&fmt_);
  pending_ = false;
}

// Tried only for the RGB source of an H.264 stream, and skipped when KA_DRIVER_HWDEC=0. A null
// return sends open to the software decoder; allocation failures throw instead.
AVCodecContext* FfSource::tryHardwareDecoder(const AVCodecParameters* par) {
  if (env::equals("KA_DRIVER_HWDEC", "0")) {
    log::write("[ka-driver] KA_DRIVER_HWDEC=0 \xE2\x80\x94 %s not attempted; the software decoder is the one "
               "decoder on this fleet (same samples)\n",
               kHwDecoder);
    return nullptr;
  }
  if (kind_ != 0 || par->codec_id != AV_CODEC_ID_H264) return nullptr;
  const AVCodec* hw = avcodec_find_decoder_by_name(kHwDecoder);
  if (!hw) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(hw);
  if (!c) throw std::runtime_error("ka_driver: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(c, par) < 0) {
    avcodec_free_context(&c);
    throw std::runtime_error("ka_driver: avcodec_parameters_to_context failed");
  }
  c->thread_count = 1;
  if (avcodec_open2(c, hw, nullptr) < 0) {
    avcodec_free_context(&c);
    log::write("[ka-driver] %s refused %s \xE2\x80\x94 falling back to the software h264 decoder (same "
               "samples, more CPU)\n",
               kHwDecoder, path_.c_str());
    return nullptr;
  }
  return c;
}

void FfSource::open() {
  // FFmpeg's file protocol would block on a FIFO under the member's name.
  if (!files::isRegular(path_)) fail(" is not a readable container");
  AVDictionary* opts = nullptr;
  // Only the file protocol and the container families in kFormats are accepted.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", kFormats, 0);
  // The "file:" prefix keeps a name with a colon from being read as another protocol.
  const std::string url = "file:" + path_;
  int r = avformat_open_input(&fmt_, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) fail(" is not a readable container");
  if (avformat_find_stream_info(fmt_, nullptr) < 0) fail(" carries no stream info");
  stream_ = -1;
  // The first video stream is the one decoded; packets of other streams are dropped in next.
  for (unsigned i = 0; i < fmt_->nb_streams; ++i)
    if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      stream_ = int(i);
      break;
    }
  if (stream_ < 0) fail(" has no video stream");
  const AVStream* st = fmt_->streams[stream_];
  const AVCodecParameters* par = st->codecpar;
  if (par->width != W_ || par->height != H_)
    fail(" is " + std::to_string(par->width) + "x" + std::to_string(par->height) + ", the manifest says " +
         std::to_string(W_) + "x" + std::to_string(H_) + " " + kDash + " refusing to rescale the driver");
  // Checked only when the container reports a frame count.
  if (st->nb_frames > 0 && st->nb_frames != NT_)
    fail(" carries " + std::to_string(st->nb_frames) + " frames, the manifest says NT=" + std::to_string(NT_) + " " +
         kDash + " member/manifest mismatch, refusing");

  dec_ = tryHardwareDecoder(par);
  if (!dec_) {
    const AVCodec* sw = avcodec_find_decoder(par->codec_id);
    if (!sw)
      throw std::runtime_error("ka_driver: no decoder for " + path_ + " (codec id " + std::to_string(int(par->codec_id)) +
                               ")");
    dec_ = avcodec_alloc_context3(sw);
    if (!dec_) throw std::runtime_error("ka_driver: avcodec_alloc_context3 failed");
    if (avcodec_parameters_to_context(dec_, par) < 0)
      throw std::runtime_error("ka_driver: avcodec_parameters_to_context failed");
    // Four frame threads add decoding latency, which residentBytes counts as buffered pictures.
    dec_->thread_count = 4;
    dec_->thread_type = FF_THREAD_FRAME;
    if (avcodec_open2(dec_, sw, nullptr) < 0) {
      avcodec_free_context(&dec_);
      throw std::runtime_error("ka_driver: could not open the decoder for " + path_);
    }
  }
  // Published for residentBytes, which may run on another thread.
  decoderThreads_.store(dec_->thread_count, std::memory_order_relaxed);
  pkt_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!pkt_ || !frame_) throw std::runtime_error("ka_driver: out of memory");
  draining_ = false;
  pending_ = false;
  decoded_ = 0;
  name_ = std::string(kind_ == 1 ? "hevc444/libavcodec " : "mp4/libavcodec ") + AV_STRINGIFY(LIBAVCODEC_VERSION) +
          " " + dec_->codec->name;
}

// The RGB source accepts yuv420p, with separate chroma planes stepped by 1, and nv12, with
// interleaved chroma passed as uv and uv+1 stepped by 2. Both read chroma row r>>1. The prior
// source needs yuv444p and writes three W*H half-float planes, R then G then B.
void FfSource::convert(uint8_t* dst) {
  const AVFrame* f = frame_;
  const auto fmt = AVPixelFormat(f->format);
  auto fmtName = [fmt] {
    const char* n = av_get_pix_fmt_name(fmt);
    return std::string(n ? n : "?");
  };
  if (kind_ == 0) {
    const size_t row = size_t(W_) * 3;
    if (fmt == AV_PIX_FMT_YUV420P) {
      for (int r = 0; r < H_; ++r)
        simd::yuv420RowToRgb24(f->data[0] + ptrdiff_t(r) * f->linesize[0], f->data[1] + ptrdiff_t(r >> 1) * f->linesize[1],
                               f->data[2] + ptrdiff_t(r >> 1) * f->linesize[2], W_, 1, dst + r * row);
    } else if (fmt == AV_PIX_FMT_NV12) {
      for (int r = 0; r < H_; ++r) {
        const uint8_t* uv = f->data[1] + ptrdiff_t(r >> 1) * f->linesize[1];
        simd::yuv420RowToRgb24(f->data[0] + ptrdiff_t(r) * f->linesize[0], uv, uv + 1, W_, 2, dst + r * row);
      }
    } else {
      fail(" decoded to " + fmtName() +
           ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) " + kDash +
           " refusing rather than pasting onto a different pixel domain");
    }
    return;
  }
  if (fmt != AV_PIX_FMT_YUV444P)
    fail(" decoded to " + fmtName() + ", not the yuv444p a warp prior is authored in " + kDash +
         " a subsampled prior is a different mouth, refusing");
  const size_t plane = size_t(W_) * size_t(H_);
  uint16_t* R = reinterpret_cast<uint16_t*>(dst);
  uint16_t* G = R + plane;
  uint16_t* B = G + plane;
  auto clamp = [](int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  for (int r = 0; r < H_; ++r) {
    const uint8_t* y = f->data[0] + ptrdiff_t(r) * f->linesize[0];
    const uint8_t* u = f->data[1] + ptrdiff_t(r) * f->linesize[1];
    const uint8_t* v = f->data[2] + ptrdiff_t(r) * f->linesize[2];
    const size_t o = size_t(r) * size_t(W_);
    for (int x = 0; x < W_; ++x) {
      // 16.16 fixed-point BT.601 limited range, with 76312/65536 ≈ 1.164, and +32768 rounds. Y=235
      // at neutral chroma gives c=16745096, and c>>16 = 255; Y=16 gives 0.
      const int32_t c = (int32_t(y[x]) - 16) * 76312 + 32768;
      const int32_t d = int32_t(u[x]) - 128, e = int32_t(v[x]) - 128;
      R[o + x] = lut_[clamp((c + e * 104600) >> 16)];
      G[o + x] = lut_[clamp((c - d * 25672 - e * 53280) >> 16)];
      B[o + x] = lut_[clamp((c + d * 132200) >> 16)];
    }
  }
}

// Reads output first and feeds packets only when the decoder answers EAGAIN. A packet the decoder
// declines stays in pkt_ for the next pass. At end of file a null packet puts the decoder in drain
// mode, and false is returned once the drained decoder has nothing left. Every error other than
// EAGAIN throws.
bool FfSource::next(uint8_t* dst) {
  if (!dec_) fail(" is not open (an earlier reopen failed)");
  for (;;) {
    int r = avcodec_receive_frame(dec_, frame_);
    if (r == 0) {
      // The frame is released before every throw, so frame_ holds no reference afterwards.
      if (frame_->width != W_ || frame_->height != H_) {
        av_frame_unref(frame_);
        fail(" changed size mid-stream " + std::string(kDash) + " refusing");
      }
      try {
        convert(dst);
      } catch (...) {
        av_frame_unref(frame_);
        throw;
      }
      av_frame_unref(frame_);
      ++decoded_;
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN)) fail(" decode fault at frame " + std::to_string(decoded_) + " (" + avText(r) + ")");
    if (draining_) return false;
    if (!pending_) {
      r = av_read_frame(fmt_, pkt_);
      if (r == AVERROR_EOF) {
        draining_ = true;
        avcodec_send_packet(dec_, nullptr);
        continue;
      }
      if (r < 0) fail(" read fault (" + avText(r) + ")");
      if (pkt_->stream_index != stream_) {
        av_packet_unref(pkt_);
        continue;
      }
      // Tracks the largest packet for residentBytes.
      if (pkt_->size > maxPacketBytes_.load(std::memory_order_relaxed))
        maxPacketBytes_.store(pkt_->size, std::memory_order_relaxed);
    }
    r = avcodec_send_packet(dec_, pkt_);
    if (r == AVERROR(EAGAIN)) {
      // Not taken: the decoder wants its output read first; send it again after that.
      pending_ = true;
      continue;
    }
    pending_ = false;
    av_packet_unref(pkt_);
    if (r < 0) fail(" packet refused (" + avText(r) + ")");
  }
}

// A container seek to the key frame at or before 0, then a flush. A packet still pending belongs
// to the old position and is dropped. If the seek fails or nothing is open, the source is closed
// and reopened.
void FfSource::rewind() {
  if (fmt_ && dec_ && av_seek_frame(fmt_, stream_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(dec_);
    if (pending_) av_packet_unref(pkt_);
    pending_ = false;
    draining_ = false;
    decoded_ = 0;
    return;
  }
  closeAll();
  open();
  decoded_ = 0;
}

// Forward seeks decode every frame in between; a backward one rewinds first. Example: from
// decoded_=10, seek(5) rewinds and decodes frames 0 to 4 into skipped_, so the next call to next
// yields frame 5.
void FfSource::seek(int f) {
  if (f < 0 || f >= NT_) throw std::runtime_error("ka_driver: seek outside the member");
  if (f < decoded_) rewind();
  if (f == decoded_) return;
  // Frames skipped on the way land in a buffer the source keeps for its next seek.
  if (skipped_.size() != frameBytes()) skipped_.assign(frameBytes(), 0);
  while (decoded_ < f)
    if (!next(skipped_.data()))
      fail(" ended at frame " + std::to_string(decoded_) + " while seeking to " + std::to_string(f));
}

std::unique_ptr<Source> openKind(int kind, const std::string& path, int NT, int W, int H) {
  auto src = std::make_unique<FfSource>(kind, path, NT, W, H);
  // On a throw, the source's destructor releases what open acquired.
  src->open();  // on a throw the source's destructor releases what open acquired
  return src;
}

}  // namespace

std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H) { return openKind(0, path, NT, W, H); }

// The prior is square, so crop is both the width and the height.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop) {
  return openKind(1, path, NT, crop, crop);
}

}  // namespace driver
}  // namespace ka
