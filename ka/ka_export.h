#pragma once

// Marks the library's exported surface; everything else is hidden.
#if defined(KA_BUILDING)
#define KA_API __attribute__((visibility("default")))
#else
#define KA_API
#endif
