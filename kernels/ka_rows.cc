#include "kernels/ka_rows.h"

#include <immintrin.h>

#include "kernels/ka_pool.h"

namespace ka {

void forRowBands(int H, const std::function<void(size_t y0, size_t y1)>& fn) {
  ka::pool::parallelRange(size_t(H), kMinBandRows, fn);
}

// Four pixels per byte shuffle, read as 16 bytes of which 12 are used, so the last pixels
// (where 16 bytes would pass the end) go one by one.
void widenToRgba(const uint8_t* rgb, size_t px, uint8_t* rgba) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  size_t i = 0;
  for (; i + 6 <= px; i += 4) {  // 3 * (i + 4) + 4 <= 3 * px: the 16-byte load stays inside
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
  }
  for (; i < px; ++i) {
    rgba[4 * i + 0] = rgb[3 * i + 0];
    rgba[4 * i + 1] = rgb[3 * i + 1];
    rgba[4 * i + 2] = rgb[3 * i + 2];
    rgba[4 * i + 3] = 255;
  }
}

}  // namespace ka
