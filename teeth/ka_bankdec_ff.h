#pragma once
// Decoder of the teeth bank track: a short video whose frames are the donors' stored
// mouth patches in track order, decoded from memory with FFmpeg straight into donor order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka::tessera {

// Decodes the whole container in [data, data + size) into n patches of h x w packed RGB
// (3 bytes a pixel); track frame k lands in donor slot trackOrder[k]. The video must hold
// exactly n frames of w x h in one pixel format. Refusals are std::runtime_error ending
// "refusing to serve" (or "reference bank decode: ..." for an FFmpeg or memory failure).
KA_API std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n, int h, int w,
                                            const std::vector<int>& trackOrder);

// "libavcodec <version built against> / <configuration of the libavcodec in use>".
KA_API std::string bankDecoderBuild();

namespace bankio {

// The memory reader behind the decoder's custom I/O.
struct MemReader {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t pos = 0;
};

// AVIOContext callbacks: read up to `size` bytes (AVERROR_EOF at the end); seek within
// [0, size] (AVSEEK_SIZE reports the size; anything outside gives -1 and stays put).
int memRead(void* opaque, uint8_t* buf, int size);
int64_t memSeek(void* opaque, int64_t offset, int whence);

}  // namespace bankio
}  // namespace ka::tessera
