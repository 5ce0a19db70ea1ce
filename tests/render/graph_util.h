#pragma once
// Helpers of the graph-rewrite tests: fixture files, python3-onnx's view of a model,
// and runs of a model in ONNX Runtime.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kat {

std::string fixture(const std::string& name);  // $KA_FIXTURES/render-graphs/<name>
std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string tempPath(const std::string& name);  // a fresh path under the test's temp folder

// python3-onnx's description of each model (see describe.py): file -> key -> value.
// Fails the test (and returns empty) when python cannot parse one of them.
using Description = std::map<std::string, std::map<std::string, std::string>>;
Description describe(const std::vector<std::vector<uint8_t>>& models, std::vector<std::string>* paths = nullptr);

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};
Tensor randomTensor(const std::string& name, std::vector<int64_t> shape, uint32_t seed);

// Runs the model from memory on the CPU provider and returns the named outputs;
// pelloran registers the engine's "com.pelloran" operator domain first.
std::vector<Tensor> ortRun(const std::vector<uint8_t>& model, const std::vector<Tensor>& inputs,
                           const std::vector<std::string>& outputs, int threads = 1, bool pelloran = false);
// The declared shapes of the session's outputs (symbolic dims as -1).
std::vector<std::vector<int64_t>> ortOutputShapes(const std::vector<uint8_t>& model);

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace kat
