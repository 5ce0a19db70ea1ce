#pragma once
// The bundle's four teeth members: finding them (the carriage), loading and cross-checking
// them against each other and the manifest (the loader), and putting a decoded bank track
// into donor order.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ka/ka.h"

namespace ka {

struct Manifest;

// Member names in force, one per slot, in slot order; defaults from the slot table.
struct TesseraSlots {
  std::string bank_track = "tessera_bank.v1.mp4";
  std::string bank_sidecar = "tessera_bank.v1.json";
  std::string head_weights = "tessera_head.v1.pt";
  std::string head_config = "tessera_head.v1.json";
};

struct TesseraCarriage {
  TesseraSlots slots;
  // Resolved paths in slot order; empty for a slot whose name in force would leave the
  // bundle (that slot is missing).
  std::string bank_track_path, bank_sidecar_path, head_weights_path, head_config_path;
  bool complete = false;
  std::vector<std::string> missing;  // slot keys, slot order
  bool declared = false;             // the manifest parsed and its `tessera` is an object
  std::vector<std::string> planes;   // string items of tessera.planes

  // The resolved path of a slot by key; "teeth: no such member slot '<key>'" otherwise.
  KA_API std::string path(const std::string& slotKey) const;
};

// An incomplete carriage refused: the message says which members are absent.
class KA_API MissingTesseraMember : public std::runtime_error {
 public:
  MissingTesseraMember(const std::string& msg, std::vector<std::string> missingKeys)
      : std::runtime_error(msg), missing(std::move(missingKeys)) {}
  std::vector<std::string> missing;
};

// The four slot keys in slot order (static storage) and their count.
KA_API const char* const* tesseraSlotKeys();
KA_API int tesseraSlotCount();

// Finds the members of a bundle directory or container. Throws only what resolving the
// bundle path throws (or bad_alloc); a missing or unreadable manifest gives the defaults.
KA_API TesseraCarriage tesseraCarriage(const std::string& bundlePath);
KA_API TesseraCarriage tesseraCarriage(const Manifest& m);

// Returns when the carriage is complete; throws MissingTesseraMember otherwise.
KA_API void requireTesseraMembers(const TesseraCarriage& c);

// Everything the streaming teeth pass needs from the bundle except the bank pixels.
struct TesseraAttachInputs {
  int32_t n_donors = 0;
  std::vector<int32_t> track_order;  // track frame k holds donor track_order[k]
  std::vector<double> cent;          // x, y per donor
  std::array<double, 2> c_canon{};
  std::vector<double> aperture;      // one per donor
  std::array<int32_t, 12> stamp{};   // stamp keys order
  std::vector<uint8_t> head_pt;
  std::string head_json;
  std::string manifest_json;
  std::string lip_template_json;     // empty when the bundle has none
  std::string bank_track_path;
  std::string bank_container;
  std::string bank_codec;
  std::string bank_pix_fmt;
  std::string bank_packing;
  int32_t band_w = 0;  // stored patch width, pixels
  int32_t band_h = 0;  // stored patch height, pixels
};

// Loads and checks the teeth members; every inconsistency is a std::runtime_error naming
// the member and the values (MissingTesseraMember for an incomplete bundle).
KA_API TesseraAttachInputs loadTesseraMembers(const std::string& bundlePath);
KA_API TesseraAttachInputs loadTesseraMembers(const Manifest& m);

// Copies n_donors frames of band_h x band_w x 3 bytes from track order into donor order.
// Every track_order entry is checked (in range, no repeat) before anything is written.
KA_API void reorderTrackToDonor(const TesseraAttachInputs& m, const uint8_t* track, uint8_t* donors);

namespace tessera {

// Size bounds of teeth members read whole: JSON documents and the lip template, and the
// blend head's weights.
inline constexpr uint64_t kJsonMemberLimit = uint64_t(16) << 20;
inline constexpr uint64_t kHeadWeightsLimit = uint64_t(64) << 20;

// Reads a teeth member whole: a regular file only, at most `limit` bytes. Throws
// "teeth: cannot open <path>", "teeth: <path> is N bytes, over the L-byte limit of this
// member" or "teeth: short read <path>".
std::string readMemberText(const std::string& path, uint64_t limit);
std::vector<uint8_t> readMemberBytes(const std::string& path, uint64_t limit);

}  // namespace tessera
}  // namespace ka
