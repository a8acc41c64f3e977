#pragma once

// ONNX Runtime, loaded at run time from the program's resource directory and
// reached only through the function table of its C interface (version 23).
// Used by track analysis (key, vocal and beat models) and stem separation.
//
// Threads: the application's Runtime and the Sessions loaded from it are
// shared by the analysis worker and the stems service's threads; every call
// here may come from any thread, several runs of one session at once
// included. The time counters are atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace lorvane::analysis::onnx {

struct Table;  // our declarations of the entries we call

// The program's resource directory: "resources" beside the running executable.
Result<std::filesystem::path> resource_dir();
// The ONNX Runtime library in the resource directory.
Result<std::filesystem::path> library_path();

// The processors this process may run on (its affinity mask), which may be
// fewer than the machine has; 0 when the system cannot tell.
unsigned usable_processors();

// The number of threads one model run may use: max(1, processors - 2), of
// the usable processors (2 assumed when the system cannot tell).
int inference_threads();

// Time spent loading models and running them, all threads together; for the
// benchmarks, which leave it out of their figures.
struct ModelTime {
  std::chrono::nanoseconds loading{0};
  std::chrono::nanoseconds running{0};
};

// How a session is prepared.
struct SessionOptions {
  int threads = 0;                          // intra-op threads; 0 = inference_threads()
  std::optional<int> selection_policy;      // execution-provider selection policy, set first
  struct Provider {
    std::string name;                       // e.g. "CoreMLExecutionProvider"
    std::vector<std::pair<std::string, std::string>> options;
  };
  std::optional<Provider> provider;         // an execution provider to append
};

// A named input of a model, with its declared shape (-1 for a free dimension).
struct Port {
  std::string name;
  std::vector<std::int64_t> shape;
};

// One named 32-bit float input tensor of a run; the data must outlive the run.
struct Input {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const float> data;
};

// One output tensor read back as a flat list of floats.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// One output tensor seen in place, valid only inside the visitor of run_with.
struct TensorView {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};

class Runtime;

// A loaded model. Runs may be made from several threads at once.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<std::string>& outputs() const { return outputs_; }
  bool has_output(const std::string& name) const;

  // Runs the model once. Asks only for the wanted outputs that the model has;
  // the answer holds those, by name (a wanted name the model lacks is simply
  // absent). Errors: ONNX Runtime's text, or ours for inputs that do not fit
  // (wrong element count for the shape) and outputs that are not float tensors.
  Result<std::map<std::string, Tensor>> run(const std::vector<Input>& inputs,
                                            const std::vector<std::string>& wanted) const;

  // The same, but hands the outputs to `visit` where ONNX Runtime left them,
  // without copying; they are released when `visit` returns. Answers the
  // visitor's answer, or the run's error.
  using Visitor = std::function<Status(const std::map<std::string, TensorView>&)>;
  Status run_with(const std::vector<Input>& inputs, const std::vector<std::string>& wanted,
                  const Visitor& visit) const;

 private:
  friend class Runtime;
  Session(std::shared_ptr<const Runtime> runtime, void* session) : runtime_(std::move(runtime)), session_(session) {}
  // One output of a run, seen in place; fails unless it is a float tensor.
  Result<TensorView> view_of(void* value, const std::string& name) const;

  std::shared_ptr<const Runtime> runtime_;
  void* session_;  // OrtSession
  std::vector<Port> inputs_;
  std::vector<std::string> outputs_;
};

// The loaded library, its checked function table and its environment. Lives
// as long as its sessions and whoever opened it.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Loads the library at `library` (an absolute path), checks it (exported
  // entry point, version 1.x.y with x >= 23, the version-23 table answering a
  // status round trip) and creates the environment (errors only, log
  // identifier "lorvane-stems"). The library stays loaded for good.
  static Result<std::shared_ptr<Runtime>> open(const std::filesystem::path& library);

  // The runtime of the resource directory ("resources" beside the program),
  // opened anew on each call.
  static Result<std::shared_ptr<Runtime>> bundled();

  // The application's runtime from the resource directory: opened on the
  // first call; its success or failure is kept for the application's life.
  static Result<std::shared_ptr<Runtime>> shared(core::App& app);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The library's version text, e.g. "1.23.2".
  const std::string& version() const { return version_; }

  // The time this runtime's sessions have spent loading and running so far.
  ModelTime model_time() const;

  // Loads a model file. A missing file fails before ONNX Runtime is asked,
  // with a text naming the path; other failures give ONNX Runtime's text.
  Result<std::shared_ptr<Session>> load(const std::filesystem::path& model, const SessionOptions& options = {}) const;

  const Table& table() const { return *table_; }

 private:
  Runtime() = default;
  friend class Session;

  // The message of a failed call (and releases the status); empty for success.
  std::optional<std::string> failed(void* status) const;
  // Reads the names of a new session's inputs and outputs, and the inputs'
  // declared shapes.
  Status describe(Session& session) const;

  const Table* table_ = nullptr;
  std::string version_;
  void* env_ = nullptr;          // OrtEnv
  void* memory_info_ = nullptr;  // OrtMemoryInfo of the processor
  mutable std::atomic<std::int64_t> load_nanoseconds_{0};
  mutable std::atomic<std::int64_t> run_nanoseconds_{0};
};

}  // namespace lorvane::analysis::onnx
