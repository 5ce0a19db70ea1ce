// Bank track decoding from memory. The bytes are data, never a playlist: the container
// formats are those the idle-loop source accepts and no protocol may be opened, so a
// concat script or a reference movie in the member's place cannot reach other files.
#include "teeth/ka_bankdec_ff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace ka::tessera {

namespace bankio {

int memRead(void* opaque, uint8_t* buf, int size) {
  auto* r = static_cast<MemReader*>(opaque);
  if (r->pos >= r->size) return AVERROR_EOF;
  if (size <= 0) return 0;
  const int64_t n = std::min<int64_t>(r->size - r->pos, size);
  std::memcpy(buf, r->data + r->pos, size_t(n));
  r->pos += n;
  return int(n);
}

int64_t memSeek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<MemReader*>(opaque);
  if (whence & AVSEEK_SIZE) return r->size;
  int64_t base = 0;
  const int w = whence & ~AVSEEK_FORCE;
  if (w == SEEK_CUR) {
    base = r->pos;
  } else if (w == SEEK_END) {
    base = r->size;
  }
  // Overflow-safe: the target must lie in [0, size].
  if (offset < -base || offset > r->size - base) return -1;
  r->pos = base + offset;
  return r->pos;
}

}  // namespace bankio

namespace {

constexpr int kIoBytes = 65536;
// The idle-loop source's container list, so a bank in any container it plays still loads.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,matroska,webm,avi,hevc,h264,mpegts";
// Consecutive non-EOF results tolerated while draining before the count check decides.
constexpr int kMaxDrainStalls = 64;

[[noreturn]] void refuse(const std::string& m) { throw std::runtime_error(m); }

const std::string kServe = " \xE2\x80\x94 refusing to serve";

// Every FFmpeg object of one decode, released on every path.
struct Decode {
  bankio::MemReader reader;
  uint8_t* ioBuf = nullptr;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  bool opened = false;

  ~Decode() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    if (opened) {
      avformat_close_input(&fmt);
    } else {
      avformat_free_context(fmt);
    }
    // FFmpeg may have replaced the I/O buffer; the context's own pointer is the one to free.
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    } else {
      av_free(ioBuf);
    }
  }
};

// Opens the container from memory (no protocol, only the idle loop's demuxers) and reads
// its stream info.
void openContainer(Decode& d, const uint8_t* data, size_t size) {
  d.reader.data = data;
  d.reader.size = int64_t(size);
  d.ioBuf = static_cast<uint8_t*>(av_malloc(kIoBytes));
  if (!d.ioBuf) refuse("reference bank decode: out of memory");
  d.io = avio_alloc_context(d.ioBuf, kIoBytes, 0, &d.reader, &bankio::memRead, nullptr, &bankio::memSeek);
  if (!d.io) refuse("reference bank decode: avio_alloc_context failed");
  d.fmt = avformat_alloc_context();
  if (!d.fmt) refuse("reference bank decode: avformat_alloc_context failed");
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->pb = d.io;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kFormats, 0);
  av_dict_set(&opts, "protocol_whitelist", "", 0);
  const int r = avformat_open_input(&d.fmt, nullptr, nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    d.fmt = nullptr;  // freed by the failed open
    refuse("reference bank track is not a readable container" + kServe);
  }
  d.opened = true;
  if (avformat_find_stream_info(d.fmt, nullptr) < 0) refuse("reference bank track carries no stream info" + kServe);
}

// Picks the first video stream, checks its size against the stamp and opens its decoder on
// one thread; returns the stream's index.
int openDecoder(Decode& d, int h, int w) {
  int si = -1;
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i)
    if (d.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      si = int(i);
      break;
    }
  if (si < 0) refuse("reference bank track has no video stream" + kServe);
  const AVCodecParameters* par = d.fmt->streams[si]->codecpar;
  if (par->width != w || par->height != h)
    refuse("reference bank track is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
           ", the geometry stamp says " + std::to_string(w) + "x" + std::to_string(h) +
           " \xE2\x80\x94 geometry mismatch, refusing to serve");
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) refuse("no decoder for the reference bank track \xE2\x80\x94 this build must carry the h264 decoder; refusing to serve");
  d.dec = avcodec_alloc_context3(codec);
  if (!d.dec) refuse("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(d.dec, par) < 0) refuse("reference bank decode: avcodec_parameters_to_context failed");
  d.dec->thread_count = 1;
  if (avcodec_open2(d.dec, codec, nullptr) < 0) refuse("reference bank decode: could not open the decoder" + kServe);
  d.pkt = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.pkt || !d.frame) refuse("reference bank decode: out of memory");
  return si;
}

// The zero-filled donor-order output, allocated once; the track order is checked before
// any packet is read.
std::vector<uint8_t> allocateOutput(uint64_t frameBytes, int n, const std::vector<int>& trackOrder) {
  const unsigned __int128 total = (unsigned __int128)frameBytes * unsigned(n);
  std::vector<uint8_t> out;
  std::vector<uint8_t> seen;
  try {
    if (total > (unsigned __int128)PTRDIFF_MAX) throw std::bad_alloc();
    out.assign(size_t(total), 0);
    seen.assign(size_t(n), 0);
  } catch (const std::bad_alloc&) {
    refuse("reference bank decode: out of memory");
  }
  for (int k = 0; k < n; ++k) {
    const int v = trackOrder[size_t(k)];
    if (v < 0 || v >= n) refuse("reference bank track_order is out of range" + kServe);
    if (seen[size_t(v)]) refuse("reference bank track_order is not a permutation" + kServe);
    seen[size_t(v)] = 1;
  }
  return out;
}

// Reads, decodes and converts every frame straight into its donor slot; returns the number
// of frames converted.
int decodeFrames(Decode& d, int si, int n, int h, int w, const std::vector<int>& trackOrder, uint64_t frameBytes,
                 std::vector<uint8_t>& out) {
  int k = 0;
  int firstFormat = -1;
  bool draining = false;
  int stalls = 0;
  for (;;) {
    if (!draining) {
      if (av_read_frame(d.fmt, d.pkt) < 0) {
        avcodec_send_packet(d.dec, nullptr);
        draining = true;
      } else {
        if (d.pkt->stream_index == si) avcodec_send_packet(d.dec, d.pkt);
        av_packet_unref(d.pkt);
      }
    }
    int rr;
    while ((rr = avcodec_receive_frame(d.dec, d.frame)) == 0) {
      stalls = 0;
      if (d.frame->width != w || d.frame->height != h) refuse("reference bank frame changed size mid-track" + kServe);
      if (!d.sws) {
        firstFormat = d.frame->format;
        d.sws = sws_getContext(w, h, AVPixelFormat(d.frame->format), w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                               nullptr, nullptr);
        if (!d.sws) refuse("reference bank decode: no rgb24 conversion" + kServe);
      } else if (d.frame->format != firstFormat) {
        // The converter was built for the first frame's planes; another layout would be misread.
        refuse("reference bank frame changed pixel format mid-track" + kServe);
      }
      if (k >= n)
        refuse("bank track carries more frames than the sidecar's n_donors \xE2\x80\x94 sidecar/track mismatch, "
               "refusing to serve");
      uint8_t* dst[4] = {out.data() + uint64_t(trackOrder[size_t(k)]) * frameBytes, nullptr, nullptr, nullptr};
      int dstStride[4] = {w * 3, 0, 0, 0};
      sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, h, dst, dstStride);
      ++k;
      av_frame_unref(d.frame);
    }
    if (rr == AVERROR_EOF) {
      if (draining) break;
      continue;
    }
    if (draining && ++stalls > kMaxDrainStalls) break;
  }
  return k;
}

}  // namespace

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n, int h, int w,
                                     const std::vector<int>& trackOrder) {
  if (!data || size == 0) refuse("reference bank track is empty" + kServe);
  if (h <= 0 || w <= 0 || n <= 0) refuse("reference bank geometry is not positive" + kServe);
  if (size_t(n) != trackOrder.size())
    refuse("reference bank sidecar track_order has " + std::to_string(trackOrder.size()) + " entries, expected " +
           std::to_string(n) + " \xE2\x80\x94 sidecar/track mismatch, refusing to serve");
  if (size > size_t(INT64_MAX)) refuse("reference bank track is not a readable container" + kServe);

  Decode d;
  openContainer(d, data, size);
  const int si = openDecoder(d, h, w);
  const uint64_t frameBytes = uint64_t(h) * uint64_t(w) * 3;  // below 2^64: h, w < 2^31
  std::vector<uint8_t> out = allocateOutput(frameBytes, n, trackOrder);
  const int k = decodeFrames(d, si, n, h, w, trackOrder, frameBytes, out);
  if (k != n)
    refuse("bank track decoded to " + std::to_string(k) + " frames, expected " + std::to_string(n) +
           " \xE2\x80\x94 geometry/N mismatch, refusing to serve");
  return out;
}

std::string bankDecoderBuild() {
  return std::string("libavcodec ") + AV_STRINGIFY(LIBAVCODEC_VERSION) + " / " + avcodec_configuration();
}

}  // namespace ka::tessera
