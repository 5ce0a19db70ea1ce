#pragma once
// The units the director's load step and render paths call.
#include "kernels/ka_pool.h"
#include "render/gridsample_fast.h"
#include "render/int8conv_vnni.h"
#include "render/ka_conv.h"
#include "render/ka_rewrites.h"
#include "render/ka_warp.h"
