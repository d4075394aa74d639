#include "vorla/session.hpp"

#include <dlfcn.h>

#include <array>
#include <string>

namespace halvane::vorla {
namespace {

// Level 3 is the layout-transforming level; it postdates the 1.21 headers,
// which know only 0, 1, 2 and 99 (ORT_ENABLE_ALL, deliberately not used).
constexpr auto optimisation_level = static_cast<GraphOptimizationLevel>(3);

Ort::SessionOptions session_options() {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(optimisation_level);
  options.SetIntraOpNumThreads(4);
  return options;
}

Ort::Session open_session(Ort::Env& env, const std::filesystem::path& model) {
  Ort::SessionOptions options = session_options();
  try {
    return Ort::Session(env, model.c_str(), options);
  } catch (...) {
    rethrow_with_context("loading " + model.string());
  }
}

template <class T>
Ort::Value tensor(const Ort::MemoryInfo& memory, const std::vector<T>& data, std::vector<std::int64_t> shape) {
  // ONNX Runtime only reads inputs; the const_cast is what its C API needs.
  return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(data.data()), data.size(), shape.data(),
                                     shape.size());
}

// ONNX Runtime is loaded when the first classifier opens rather than with
// the program: most starts have no classifier installed, and the library
// (45 MB, with static constructors of its own) cost every start its loading
// and relocation. It is found as the program's linked libraries are, through
// the program's run path.
const OrtApi* load_runtime() {
  static const OrtApi* const api = [] {
    void* library = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) throw Error(std::string("couldn't load ONNX Runtime: ") + dlerror());
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    const OrtApi* found = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!found) throw Error("couldn't load ONNX Runtime: the library does not offer API version " +
                            std::to_string(ORT_API_VERSION));
    Ort::InitApi(found);
    return found;
  }();
  return api;
}

}  // namespace

Session::Loaded::Loaded() { load_runtime(); }

Session::Session(const std::filesystem::path& model)
    : env_(ORT_LOGGING_LEVEL_WARNING, "vorla-router"), session_(open_session(env_, model)) {}

std::vector<float> run_model(Ort::Session& session, const Batch& b) {
  const auto rows = static_cast<std::int64_t>(b.rows);
  const auto seq_len = static_cast<std::int64_t>(b.seq_len);
  const auto slots = static_cast<std::int64_t>(b.marker_slots);
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  std::array<Ort::Value, 5> inputs{
      tensor(memory, b.input_ids, {rows, seq_len}),
      tensor(memory, b.attention_mask, {rows, seq_len}),
      tensor(memory, b.marker_pos, {rows, slots}),
      Ort::Value::CreateTensor(memory, const_cast<std::uint8_t*>(b.marker_mask.data()), b.marker_mask.size(),
                               std::array<std::int64_t, 2>{rows, slots}.data(), 2,
                               ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL),
      tensor(memory, b.qtype, {rows}),
  };
  static constexpr std::array<const char*, 5> input_names{"input_ids", "attention_mask", "marker_pos",
                                                          "marker_mask", "qtype"};
  static constexpr std::array<const char*, 1> output_names{"logits"};

  std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                                                inputs.size(), output_names.data(), output_names.size());
  if (outputs.size() != 1 || !outputs[0].IsTensor()) throw Error("model output logits is not a tensor");
  const auto info = outputs[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw Error("model output logits holds elements of type " + std::to_string(info.GetElementType()) +
                ", expected float");
  const float* data = outputs[0].GetTensorData<float>();
  return std::vector<float>(data, data + info.GetElementCount());
}

}  // namespace halvane::vorla
