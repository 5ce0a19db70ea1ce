// Blend-head checkpoint reader: a PyTorch state dict in a stored ZIP. The pickle is never
// evaluated; a fixed set of opcodes and two callables are modelled and everything else is
// refused. Values are immutable and share their heap parts, so memo fetches cost O(1)
// however often a value is fetched, and nesting is bounded so that copies and destruction
// cannot exhaust the stack. Tensors are read through their stored offset and strides, so a
// saved view loads as the values it shows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "teeth/ka_tessera.h"

namespace ka::tessera {
namespace {

// Every rejection in the reader throws through here as a std::runtime_error whose message starts
// "teeth: ", so loadHeadPt either returns complete weights or throws.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error("teeth: " + msg); }

const char* const kDash = " \xE2\x80\x94 ";

// Deepest value nesting accepted; a state dict needs three or four levels.
constexpr int kMaxNesting = 100;
// Bounds on the walk's working state, far above what a state dict needs, so that a crafted
// pickle cannot turn a small file into gigabytes. Python's pickler writes up to 1000
// key/value pairs between a MARK and SETITEMS, so the stack needs about 2000 values at most.
constexpr size_t kMaxStack = 4096;
// Each open MARK pins a stack position until TUPLE or SETITEMS closes it, so the count of open
// MARKs shares the nesting bound.
constexpr size_t kMaxMarks = kMaxNesting;
constexpr size_t kMaxEntries = 32768;
constexpr size_t kMaxMemo = 262144;

// Little-endian read of n bytes into an unsigned value, with the last byte shifted in first: bytes
// 0x34 0x12 with n = 2 give 0x1234.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One stored member: its path as written in the central directory, the file offset where its raw
// bytes begin, and how many bytes it holds.
struct ZipEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Finds the end-of-central-directory record, then walks count central headers from the offset it
// names. Each member's data offset is resolved through its local header, and each offset and
// length is checked against the buffer. Any member not stored uncompressed (method 0) rejects the
// whole file, because the offsets are only meaningful for raw bytes.
std::vector<ZipEntry> readDirectory(const std::vector<uint8_t>& b) {
  const uint64_t size = b.size();
  if (size < 22) fail("head .pt is not a zip");
  uint64_t eocd = UINT64_MAX;
  // off starts one past size - 22, and the post-decrement makes size - 22 the first position
  // tested, down to 0; the occurrence nearest the end is used.
  for (uint64_t off = size - 22 + 1; off-- > 0;) {
    if (b[off] == 0x50 && b[off + 1] == 0x4B && b[off + 2] == 0x05 && b[off + 3] == 0x06) {
      eocd = off;
      break;
    }
  }
  if (eocd == UINT64_MAX) fail("head .pt has no zip EOCD");
  // Offsets 10 and 16 of the record hold the directory's total entry count and its start; both lie
  // inside the 22 bytes located above.
  const uint64_t count = le(&b[eocd + 10], 2);
  uint64_t at = le(&b[eocd + 16], 4);
  if (count == 0) fail("head .pt has no data.pkl");
  std::vector<ZipEntry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > size || le(&b[at], 4) != 0x02014b50) fail("head .pt central directory is malformed");
    const uint64_t nameLen = le(&b[at + 28], 2), extraLen = le(&b[at + 30], 2), commentLen = le(&b[at + 32], 2);
    if (at + 46 + nameLen > size) fail("head .pt central directory is malformed");
    const uint64_t method = le(&b[at + 10], 2);
    const uint64_t csize = le(&b[at + 20], 4), usize = le(&b[at + 24], 4);
    const uint64_t local = le(&b[at + 42], 4);
    if (method != 0)
      fail(std::string("head .pt entry is DEFLATEd; torch writes ZIP_STORED") + kDash +
           "refusing to guess at a compressed member");
    if (local + 30 > size) fail("head .pt local header out of range");
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(&b[at + 46]), nameLen);
    // The local header carries its own name and extra lengths at 26 and 28, which need not match
    // the central record's, so the data offset is taken from them.
    e.offset = local + 30 + le(&b[local + 26], 2) + le(&b[local + 28], 2);
    // For a stored member both sizes are equal; the compressed size is used when the uncompressed
    // one reads zero.
    e.size = usize ? usize : csize;
    if (e.offset + e.size > size) fail("head .pt entry out of range");
    entries.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

// One pickle value. Heap parts are shared and never modified after construction.
struct PVal {
  // The kind decides which fields mean anything: integer for Int and Bool, text for Str, Global
  // and Storage, items for Tuple, and text, items, stride and offset for Tensor. A Dict carries
  // nothing; the pairs set into it are collected by the Unpickler instead.
  enum Kind { None, Int, Bool, Str, Tuple, Global, Storage, Tensor, Dict };
  int kind = None;
  int64_t integer = 0;
  std::shared_ptr<const std::string> text;           // string, global, storage, tensor's storage key
  std::shared_ptr<const std::vector<PVal>> items;    // tuple; tensor: the shape's items
  std::shared_ptr<const std::vector<PVal>> stride;   // tensor: the stride's items
  int64_t offset = 0;                                // tensor: storage offset in elements
  int depth = 0;                                     // nesting below this value

  const std::string& str() const {
    static const std::string empty;
    return text ? *text : empty;
  }
  size_t size() const { return items ? items->size() : 0; }
};

PVal makeText(int kind, std::string s) {
  PVal v;
  v.kind = kind;
  v.text = std::make_shared<const std::string>(std::move(s));
  return v;
}

PVal makeTuple(std::vector<PVal> items) {
  PVal v;
  v.kind = PVal::Tuple;
  // Depth is one more than the deepest item, with scalars and the empty tuple at 0, so ((1,),) has
  // depth 2; the check runs before the items are stored.
  for (const PVal& it : items) v.depth = std::max(v.depth, it.depth + 1);
  if (v.depth > kMaxNesting) fail("pickle nests values deeper than " + std::to_string(kMaxNesting) + " levels");
  v.items = std::make_shared<const std::vector<PVal>>(std::move(items));
  return v;
}

struct Entry {
  std::shared_ptr<const std::string> key;
  PVal value;
};

// Runs the pickle over a value stack, a stack of MARK positions and a memo. Tensors come from two
// modelled REDUCE callables and BINPERSID storages, and every str-keyed tensor given to SETITEM or
// SETITEMS lands in entries_, whichever dict receives it.
class Unpickler {
 public:
  Unpickler(const uint8_t* p, uint64_t n) : p_(p), n_(n) {}

  std::vector<Entry> run() {
    while (at_ < n_) {
      const uint8_t op = p_[at_++];
      switch (op) {
        case 0x80: take(1); break;  // PROTO
        case '(':
          if (marks_.size() >= kMaxMarks)
            fail("pickle opens more than " + std::to_string(kMaxMarks) + " MARKs at once");
          marks_.push_back(stack_.size());
          break;
        case ')': push(makeTuple({})); break;
        case 't': {
          const size_t m = popMark("TUPLE");
          std::vector<PVal> items(stack_.begin() + std::ptrdiff_t(m), stack_.end());
          stack_.resize(m);
          push(makeTuple(std::move(items)));
          break;
        }
        case 0x85: case 0x86: case 0x87: {
          // TUPLE1 to TUPLE3: op - 0x84 gives the item count 1, 2 or 3, taken from the top in
          // stack order.
          const size_t k = size_t(op - 0x84);
          need(k);
          std::vector<PVal> items(stack_.end() - std::ptrdiff_t(k), stack_.end());
          stack_.resize(stack_.size() - k);
          push(makeTuple(std::move(items)));
          break;
        }
        case 'N': push(PVal{}); break;
        case 0x88: case 0x89: {
          PVal v;
          v.kind = PVal::Bool;
          v.integer = op == 0x88 ? 1 : 0;
          push(v);
          break;
        }
        // BININT1 and BININT2 are unsigned; BININT goes through int32_t, so bytes ff ff ff ff give
        // -1.
        case 'K': pushInt(int64_t(le(take(1), 1))); break;
        case 'M': pushInt(int64_t(le(take(2), 2))); break;
        case 'J': pushInt(int64_t(int32_t(uint32_t(le(take(4), 4))))); break;
        case 'X': {
          const uint64_t len = le(take(4), 4);
          const uint8_t* s = take(len);
          push(makeText(PVal::Str, std::string(reinterpret_cast<const char*>(s), len)));
          break;
        }
        // GLOBAL: the module and name lines are joined by one space, giving the "module name" form
        // that reduce and persistent compare against.
        case 'c': {
          std::string module = line();
          std::string name = line();
          push(makeText(PVal::Global, module + " " + name));
          break;
        }
        case '}': {
          PVal v;
          v.kind = PVal::Dict;
          push(v);
          break;
        }
        // BINPUT and LONG_BINPUT copy the top into the memo without popping it; a fetch pushes a
        // copy that shares its heap parts.
        case 'q': put(le(take(1), 1)); break;
        case 'r': put(le(take(4), 4)); break;
        case 'h': get(le(take(1), 1), "pickle BINGET out of range"); break;
        case 'j': get(le(take(4), 4), "pickle LONG_BINGET out of range"); break;
        case 'Q': persistent(pop()); break;
        case 'R': {
          PVal args = pop();
          PVal fn = pop();
          reduce(fn, args);
          break;
        }
        case 's': {
          PVal value = pop();
          // SETITEM pops the value and key but leaves the dict below them on the stack.
          PVal key = pop();
          addEntry(key, value);
          break;
        }
        case 'u': {
          const size_t m = popMark("SETITEMS");
          // Pairs run upward from the mark; with an odd count the last value is dropped, so five
          // values above the mark record two pairs.
          for (size_t i = m; i + 1 < stack_.size(); i += 2) addEntry(stack_[i], stack_[i + 1]);
          stack_.resize(m);
          break;
        }
        case 'b': break;  // BUILD: attributes such as _metadata are not needed
        case '.': return std::move(entries_);
        default: {
          static const char hex[] = "0123456789abcdef";
          fail(std::string("unsupported pickle opcode 0x") + hex[op >> 4] + hex[op & 15] + " in head .pt");
        }
      }
    }
    return std::move(entries_);
  }

 private:
  const uint8_t* take(uint64_t k) {
    // k is compared with the bytes remaining rather than at_ + k, so a huge length read from the
    // input cannot wrap past the check.
    if (k > n_ - at_) fail("pickle truncated");
    const uint8_t* s = p_ + at_;
    at_ += k;
    return s;
  }

  std::string line() {
    const uint64_t start = at_;
    while (at_ < n_ && p_[at_] != '\n') ++at_;
    std::string s(reinterpret_cast<const char*>(p_ + start), at_ - start);
    if (at_ < n_) ++at_;
    return s;
  }

  void push(PVal v) {
    if (stack_.size() >= kMaxStack)
      fail("pickle stack grows beyond " + std::to_string(kMaxStack) + " values; a state dict needs far fewer");
    stack_.push_back(std::move(v));
  }

  void pushInt(int64_t v) {
    PVal x;
    x.kind = PVal::Int;
    x.integer = v;
    push(x);
  }

  void need(size_t k) const {
    if (stack_.size() < k) fail("pickle pops more values than its stack holds");
  }

  PVal pop() {
    need(1);
    PVal v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }

  size_t popMark(const char* op) {
    if (marks_.empty()) fail(std::string("pickle ") + op + " without an open MARK");
    const size_t m = marks_.back();
    marks_.pop_back();
    // A mark can end up above the stack when values below it are popped after MARK, for example
    // MARK at height 3 followed by pops down to height 1.
    if (m > stack_.size()) fail(std::string("pickle ") + op + " closes a MARK above the stack's top");
    return m;
  }

  // No pickler numbers memo slots beyond the bytes it wrote; refusing those keeps memory
  // proportional to the input.
  void put(uint64_t idx) {
    if (idx > n_) fail("pickle memo index " + std::to_string(idx) + " exceeds the pickle's size");
    if (stack_.empty()) return;
    if (memo_.size() >= kMaxMemo && memo_.find(idx) == memo_.end())
      fail("pickle memoises more than " + std::to_string(kMaxMemo) + " values; a state dict needs far fewer");
    memo_[idx] = stack_.back();
    memoSize_ = std::max(memoSize_, idx + 1);
  }

  void get(uint64_t idx, const char* outOfRange) {
    // An index below memoSize_ that was never stored yields None: after a store at 5, fetching 3
    // pushes None and fetching 6 throws.
    if (idx >= memoSize_) fail(outOfRange);
    auto it = memo_.find(idx);
    push(it == memo_.end() ? PVal{} : it->second);
  }

  // Expects ("storage", type, key, ...) with at least five items. The type is a Global, so it
  // compares in the form "torch FloatStorage"; any other type is refused because load reads the
  // bytes as 4-byte floats. The key becomes the Storage's text.
  void persistent(const PVal& pid) {
    if (pid.kind != PVal::Tuple || pid.size() < 5 || (*pid.items)[0].str() != "storage")
      fail("unexpected persistent id in head .pt");
    const std::string& type = (*pid.items)[1].str();
    if (type != "torch FloatStorage")
      fail("head .pt storage is " + type + ", not torch FloatStorage" + kDash + "refusing to reinterpret it");
    PVal s;
    s.kind = PVal::Storage;
    s.text = (*pid.items)[2].text;
    push(s);
  }

  void reduce(const PVal& fn, const PVal& args) {
    const std::string& name = fn.str();
    if (name == "collections OrderedDict") {
      PVal d;
      d.kind = PVal::Dict;
      push(d);
    } else if (name == "torch._utils _rebuild_tensor_v2") {
      if (args.size() < 4) fail("malformed _rebuild_tensor_v2");
      const std::vector<PVal>& a = *args.items;
      PVal t;
      t.kind = PVal::Tensor;
      t.text = a[0].text;
      t.offset = a[1].integer;
      t.items = a[2].items;  // the shape is read from these items' integers when needed
      t.stride = a[3].items;
      t.depth = std::max(a[2].depth, a[3].depth) + 1;
      if (t.depth > kMaxNesting) fail("pickle nests values deeper than " + std::to_string(kMaxNesting) + " levels");
      push(t);
    } else {
      fail("head .pt calls " + name + kDash + "this reader refuses code it does not model");
    }
  }

  void addEntry(const PVal& key, const PVal& value) {
    if (key.kind != PVal::Str || value.kind != PVal::Tensor) return;
    if (entries_.size() >= kMaxEntries)
      fail("pickle sets more than " + std::to_string(kMaxEntries) + " tensors; the BlendHead(16) state dict has ten");
    entries_.push_back({key.text, value});
  }

  const uint8_t* p_;
  uint64_t n_;
  uint64_t at_ = 0;
  std::vector<PVal> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, PVal> memo_;
  uint64_t memoSize_ = 0;
  std::vector<Entry> entries_;
};

std::string dimsOf(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t d : v) s += std::to_string(d) + ",";
  return s;
}

// Copies the strided elements in row-major order of the shape.
void gather(const uint8_t* base, std::initializer_list<int64_t> shape, const std::vector<int64_t>& stride,
            float* out) {
  // Walks the index vector like an odometer, last dimension fastest, reading each element at the
  // sum of index times stride. For shape {2, 3} with strides {1, 2} (a transpose) the reads are
  // elements 0, 2, 4, 1, 3, 5.
  const size_t rank = shape.size();
  std::vector<int64_t> idx(rank, 0);
  for (size_t k = 0;; ++k) {
    uint64_t at = 0;
    for (size_t i = 0; i < rank; ++i) at += uint64_t(idx[i]) * uint64_t(stride[i]);
    std::memcpy(out + k, base + at * 4, 4);
    size_t i = rank;
    while (i > 0 && ++idx[i - 1] == shape.begin()[i - 1]) idx[--i] = 0;
    if (i == 0) return;
  }
}

struct Loader {
  const std::vector<uint8_t>& bytes;
  const std::vector<ZipEntry>& zip;
  const std::vector<Entry>& entries;

  bool has(const std::string& key) const {
    for (const Entry& e : entries)
      if (*e.key == key) return true;
    return false;
  }

  // The stored strides, one non-negative integer per dimension (torch writes no others).
  static std::vector<int64_t> strides(const std::string& key, const PVal& t, size_t rank) {
    const size_t count = t.stride ? t.stride->size() : 0;
    if (count != rank)
      fail("head '" + key + "' has " + std::to_string(count) + " strides for its " + std::to_string(rank) +
           " dimensions");
    std::vector<int64_t> v(rank);
    for (size_t i = 0; i < rank; ++i) {
      const PVal& s = (*t.stride)[i];
      if (s.kind != PVal::Int || s.integer < 0) fail("head '" + key + "' has a stride that is not a count");
      v[i] = s.integer;
    }
    return v;
  }

  // Finds the single entry with this key and checks that it is a tensor of exactly the expected
  // shape. It then locates the storage member, bounds the elements the strides reach, and copies
  // them as floats in row-major order of the shape.
  void load(const std::string& key, std::initializer_list<int64_t> shape, std::vector<float>* dst) const {
    const Entry* found = nullptr;
    size_t count = 0;
    for (const Entry& e : entries)
      if (*e.key == key && count++ == 0) found = &e;
    if (count > 1) fail("head .pt names '" + key + "' " + std::to_string(count) + " times" + kDash + "ambiguous");
    if (!found) fail("head .pt lacks '" + key + "'");
    const PVal& t = found->value;
    if (t.kind != PVal::Tensor) fail("'" + key + "' is not a tensor");
    const size_t rank = t.size();
    bool same = rank == shape.size();
    for (size_t i = 0; same && i < rank; ++i) same = (*t.items)[i].integer == shape.begin()[i];
    if (!same) {
      std::string dims;
      for (size_t i = 0; i < rank; ++i) dims += std::to_string((*t.items)[i].integer) + ",";
      fail("head '" + key + "' has shape [" + dims + "]" + kDash + "not the BlendHead(16) arch");
    }
    uint64_t n = 1;
    // n is the element count, e.g. 16 * 7 * 3 * 3 = 1008 for cand.0.weight.
    for (int64_t d : shape) n *= uint64_t(d);
    const std::string& skey = t.str();
    const ZipEntry* member = nullptr;
    for (const ZipEntry& z : zip)
      if (endsWith(z.name, "/data/" + skey)) {
        member = &z;
        break;
      }
    if (!member) fail("head storage " + skey + " missing");
    if (t.offset < 0) fail("head storage " + skey + " has a negative offset " + std::to_string(t.offset));
    const std::vector<int64_t> stride = strides(key, t, rank);
    // Views (a transpose, a step-2 slice) are saved with their base's storage: element i
    // lies at offset + the sum of index x stride. Row-major strides are the common case.
    bool rowMajor = true;
    uint64_t last = 0;  // highest element index reached, relative to the offset
    // Walking the dimensions from last to first, row-major means each stride equals the product of
    // the sizes after it, and last sums (size - 1) x stride. Shape {16, 7, 3, 3} is row-major with
    // strides {63, 9, 3, 1}. Shape {2, 3} with strides {1, 2} is not, and gives last = 4 + 1 = 5.
    for (size_t i = rank, step = 1; i-- > 0;) {
      rowMajor = rowMajor && uint64_t(stride[i]) == step;
      step *= uint64_t(shape.begin()[i]);
      last += uint64_t(shape.begin()[i] - 1) * uint64_t(stride[i]);  // dims <= 16, strides < 2^32
    }
    // The offset is unbounded: compare in elements before any multiplication can wrap.
    const uint64_t have = member->size / 4;
    if (rowMajor) {
      // A row-major read needs offset + n <= have; a strided one needs offset + last < have. Both
      // are written as a subtraction after offset is checked against have. The transpose above at
      // offset 0 needs at least 6 elements.
      if (uint64_t(t.offset) > have || n > have - uint64_t(t.offset)) fail("head storage " + skey + " too small");
    } else if (uint64_t(t.offset) >= have || last >= have - uint64_t(t.offset)) {
      fail("head '" + key + "' with offset " + std::to_string(t.offset) + " and strides [" + dimsOf(stride) +
           "] reaches element " + std::to_string(uint64_t(t.offset) + last) + " of storage " + skey +
           ", which holds " + std::to_string(have));
    }
    dst->resize(n);
    const uint8_t* base = bytes.data() + member->offset + uint64_t(t.offset) * 4;
    if (rowMajor) {
      std::memcpy(dst->data(), base, n * 4);
    } else {
      gather(base, shape, stride, dst->data());
    }
    for (float v : *dst)
      if (!std::isfinite(v)) fail("head '" + key + "' holds a non-finite value");
  }
};

}  // namespace

// Reads the directory, runs the pickle from the data.pkl member, and loads the six candidate
// tensors, all of which must be present.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes) {
  const std::vector<ZipEntry> zip = readDirectory(bytes);
  const ZipEntry* pkl = nullptr;
  for (const ZipEntry& z : zip)
    if (endsWith(z.name, "/data.pkl")) pkl = &z;
  if (!pkl) fail("head .pt has no data.pkl");
  const std::vector<Entry> entries = Unpickler(bytes.data() + pkl->offset, pkl->size).run();
  if (entries.empty()) fail("head .pt state_dict is empty");
  const Loader L{bytes, zip, entries};
  HeadWeights h;
  L.load("cand.0.weight", {16, 7, 3, 3}, &h.cand0_w);
  L.load("cand.0.bias", {16}, &h.cand0_b);
  L.load("cand.2.weight", {16, 16, 3, 3}, &h.cand2_w);
  L.load("cand.2.bias", {16}, &h.cand2_b);
  L.load("cand.4.weight", {1, 16, 3, 3}, &h.cand4_w);
  L.load("cand.4.bias", {1}, &h.cand4_b);
  // Any one syn key present requires all four with their shapes; with none present, the syn
  // vectors stay as HeadWeights leaves them.
  if (L.has("syn.0.weight") || L.has("syn.0.bias") || L.has("syn.2.weight") || L.has("syn.2.bias")) {
    L.load("syn.0.weight", {16, 3, 3, 3}, &h.syn0_w);
    L.load("syn.0.bias", {16}, &h.syn0_b);
    L.load("syn.2.weight", {1, 16, 3, 3}, &h.syn2_w);
    L.load("syn.2.bias", {1}, &h.syn2_b);
  }
  h.envelope = 12.0f / 255.0f;
  return h;
}

}  // namespace ka::tessera
