#pragma once
// An avatar bundle as the folders above read it: the manifest and member names, the
// identity arrays and the idle-loop track.
#include "bundle/ka_identity.h"
#include "bundle/ka_manifest.h"
