/*
 * Loads ONNX Runtime's shared library at run time and calls its C API through the function table
 * that OrtGetApiBase hands out for API version 23, reaching each entry by a fixed index.
 * Runtime::open checks the library version, probes the table with a status round trip, then
 * creates the environment and a CPU memory description that the Runtime keeps and releases in its
 * destructor; shared() does this at most once per application. load() builds the session options,
 * creates a session and records its input names and shapes and its output names. Session::run_with
 * wraps the caller's float buffers as input tensors, runs the model, and passes the visitor views
 * that are valid only until it returns, while run() copies them out. Every API status goes through
 * failed(), and time spent loading and running adds up in two atomic counters.
 */
#include "analysis/onnx/onnx.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace lorvane::analysis::onnx {

// The entries of the version-23 function table that we call, by position.
// The table is an array of function pointers whose positions never change
// between library versions; the types below are what each entry takes.
namespace fn {
using Status = void*;
using CreateStatus = Status (*)(int code, const char* message);
using GetErrorCode = int (*)(const void* status);
using GetErrorMessage = const char* (*)(const void* status);
using CreateEnv = Status (*)(int level, const char* log_id, void** env);
using EnableTelemetryEvents = Status (*)(const void* env);
using CreateSession = Status (*)(const void* env, const char* path, const void* options, void** session);
using Run = Status (*)(void* session, const void* run_options, const char* const* input_names,
                       const void* const* inputs, std::size_t input_count, const char* const* output_names,
                       std::size_t output_count, void** outputs);
using CreateSessionOptions = Status (*)(void** options);
using SetIntraOpNumThreads = Status (*)(void* options, int threads);
using SessionGetCount = Status (*)(const void* session, std::size_t* count);
using SessionGetTypeInfo = Status (*)(const void* session, std::size_t index, void** type_info);
using SessionGetName = Status (*)(const void* session, std::size_t index, void* allocator, char** name);
using CreateTensorWithData = Status (*)(const void* memory_info, void* data, std::size_t bytes,
                                        const std::int64_t* shape, std::size_t rank, int element_type,
                                        void** value);
using IsTensor = Status (*)(const void* value, int* is_tensor);
using GetTensorMutableData = Status (*)(void* value, void** data);
using CastTypeInfoToTensorInfo = Status (*)(const void* type_info, const void** tensor_info);
using GetTensorElementType = Status (*)(const void* tensor_info, int* type);
using GetDimensionsCount = Status (*)(const void* tensor_info, std::size_t* count);
using GetDimensions = Status (*)(const void* tensor_info, std::int64_t* dims, std::size_t count);
using GetTensorShapeElementCount = Status (*)(const void* tensor_info, std::size_t* count);
using GetTensorTypeAndShape = Status (*)(const void* value, void** tensor_info);
using CreateCpuMemoryInfo = Status (*)(int allocator_type, int memory_type, void** memory_info);
using AllocatorFree = Status (*)(void* allocator, void* pointer);
using GetAllocatorWithDefaultOptions = Status (*)(void** allocator);
using Release = void (*)(void* object);
using AppendExecutionProvider = Status (*)(void* options, const char* name, const char* const* keys,
                                           const char* const* values, std::size_t count);
using SetEpSelectionPolicy = Status (*)(void* options, int policy);

// The layout of the struct that OrtGetApiBase returns: two function pointers, in this order.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};
}  // namespace fn

// Indexes into the version-23 table. Each must match its entry exactly: a wrong index would call a
// different function with the wrong arguments. Indexes that are skipped belong to entries this
// code never calls.
enum Position : std::size_t {
  kCreateStatus = 0,
  kGetErrorCode = 1,
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kEnableTelemetryEvents = 5,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputTypeInfo = 33,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kCastTypeInfoToTensorInfo = 55,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTypeInfo = 98,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kSessionOptionsAppendExecutionProvider = 216,
  kSessionOptionsSetEpSelectionPolicy = 305,
};

// Both the lowest minor version open() accepts and the interface version it asks get_api for.
constexpr std::uint32_t kApiVersion = 23;
constexpr int kLoggingErrors = 3;
// The element type given to every input tensor and the only output type that view_of() accepts.
constexpr int kFloatElement = 1;
constexpr int kArenaAllocator = 1;
constexpr int kDefaultMemory = 0;
constexpr int kStatusFail = 1;

// slots points into the loaded library's memory. at() casts the slot at p to F, so each caller
// must name the function type that belongs to that entry.
struct Table {
  const void* const* slots;
  template <class F>
  F at(Position p) const {
    return reinterpret_cast<F>(const_cast<void*>(slots[p]));
  }
};

namespace {

// dlerror() returns the latest error once and then null; open() clears it before dlopen, so this
// text belongs to that call.
std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown reason";
}

// "1.23.2" -> minor 23; none unless the text is 1.x.y with decimal parts.
std::optional<int> minor_version(const std::string& v) {
  // Traced on "1.23.2": parts becomes {1, 23, 2} and the answer is 23. "1.23" fails because the
  // text ends where a '.' is required, "2.0.0" fails on its major, and "1.23.2-rc" fails because
  // text is left over.
  int parts[3] = {0, 0, 0};
  const char* p = v.data();
  const char* end = v.data() + v.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end || parts[0] != 1) return std::nullopt;
  return parts[1];
}

}  // namespace

// /proc/self/exe links to the running binary, so the resources folder is looked for next to it
// whatever the working directory.
Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure{"cannot find the program's own file: " + ec.message()};
  return exe.parent_path() / "resources";
}

Result<std::filesystem::path> library_path() {
  auto dir = resource_dir();
  if (!dir) return Failure{dir.error()};
  return *dir / "libonnxruntime.so.1";
}

// Each counter is read atomically on its own.
ModelTime Runtime::model_time() const {
  return {std::chrono::nanoseconds(load_nanoseconds_.load()), std::chrono::nanoseconds(run_nanoseconds_.load())};
}

// The affinity mask respects CPU restrictions set on the process; hardware_concurrency() is the
// fallback and may itself be 0.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// Leaves two processors free when there are more than three: 8 gives 6, 4 gives 2, 3 gives 1; an
// unknown count of 0 is treated as 2, which gives 1.
int inference_threads() {
  unsigned n = usable_processors();
  if (n == 0) n = 2;
  return n > 3 ? static_cast<int>(n - 2) : 1;
}

// A null status means success. Otherwise the message is copied before the status is released,
// since it points into that status.
std::optional<std::string> Runtime::failed(void* status) const {
  if (!status) return std::nullopt;
  const char* m = table_->at<fn::GetErrorMessage>(kGetErrorMessage)(status);
  std::string text = m ? m : "ONNX Runtime failed without a message";
  table_->at<fn::Release>(kReleaseStatus)(status);
  return text;
}

Result<std::shared_ptr<Runtime>> Runtime::open(const std::filesystem::path& library) {
  const std::string where = library.string();
  ::dlerror();
  // RTLD_NOW resolves every symbol now, so a broken library fails here and not mid-run; RTLD_LOCAL
  // keeps its symbols out of the global namespace.
  void* handle = ::dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Failure{"cannot load ONNX Runtime from " + where + ": " + dl_error()};
  // The library stays loaded for the life of the process: ONNX Runtime does
  // not support being unloaded.
  auto get_base = reinterpret_cast<const fn::ApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return Failure{where + " is not ONNX Runtime: it has no OrtGetApiBase"};
  const fn::ApiBase* base = get_base();
  if (!base || !base->get_api || !base->get_version_string) return Failure{where + ": no ONNX Runtime entry table"};
  const char* version_text = base->get_version_string();
  std::string version = version_text ? version_text : "";
  auto minor = minor_version(version);
  if (!minor) return Failure{"ONNX Runtime at " + where + " has an unreadable version \"" + version + "\""};
  // For example, "1.22.0" is refused, while "1.24.1" is accepted and still asked for its
  // version-23 interface.
  if (*minor < static_cast<int>(kApiVersion)) {
    return Failure{"ONNX Runtime " + version + " is too old: version 1.23 or later is needed"};
  }
  auto slots = static_cast<const void* const*>(base->get_api(kApiVersion));
  if (!slots) return Failure{"ONNX Runtime " + version + " does not offer its version-23 interface"};

  // Held by a shared_ptr because load() hands each Session a shared_from_this() reference. If a
  // later step fails, the destructor releases only what has been set, and env_ and memory_info_
  // start out null.
  auto runtime = std::shared_ptr<Runtime>(new Runtime());
  runtime->table_ = new Table{slots};  // one per opened library, kept with the library
  runtime->version_ = version;
  const Table& t = *runtime->table_;

  // A status round trip: creating a status and reading back its code and
  // message proves the first entries sit where we expect them.
  static constexpr const char* kProbe = "lorvane status probe";
  // Any failure of the probe ends open() before the environment is created.
  void* probe = t.at<fn::CreateStatus>(kCreateStatus)(kStatusFail, kProbe);
  if (!probe) return Failure{"ONNX Runtime " + version + " failed its status check"};
  const bool code_ok = t.at<fn::GetErrorCode>(kGetErrorCode)(probe) == kStatusFail;
  const char* message = t.at<fn::GetErrorMessage>(kGetErrorMessage)(probe);
  const bool message_ok = message && std::strcmp(message, kProbe) == 0;
  t.at<fn::Release>(kReleaseStatus)(probe);
  if (!code_ok || !message_ok) return Failure{"ONNX Runtime " + version + " failed its status check"};

  void* env = nullptr;
  if (auto e = runtime->failed(t.at<fn::CreateEnv>(kCreateEnv)(kLoggingErrors, "lorvane-stems", &env))) {
    return Failure{*e};
  }
  // Stored right after creation, so a failure in the following steps still releases the
  // environment through the destructor.
  runtime->env_ = env;
  if (auto e = runtime->failed(t.at<fn::EnableTelemetryEvents>(kEnableTelemetryEvents)(env))) return Failure{*e};
  void* memory = nullptr;
  if (auto e = runtime->failed(
          t.at<fn::CreateCpuMemoryInfo>(kCreateCpuMemoryInfo)(kArenaAllocator, kDefaultMemory, &memory))) {
    return Failure{*e};
  }
  runtime->memory_info_ = memory;
  return runtime;
}

namespace {

// The runtime an application opened, or why it could not.
struct Opened {
  // The once_flag makes only the first caller open the library, and the stored Result keeps a
  // failure too, so later calls in the same application get the same error without trying again.
  std::once_flag once;
  std::optional<Result<std::shared_ptr<Runtime>>> runtime;
};

}  // namespace

// Opens the copy of the library from the resources folder next to the program.
Result<std::shared_ptr<Runtime>> Runtime::bundled() {
  auto path = library_path();
  if (!path) return Failure{path.error()};
  return open(*path);
}

// Concurrent first callers block in call_once until the opening finishes; then every caller gets a
// copy of the same Result, sharing one Runtime.
Result<std::shared_ptr<Runtime>> Runtime::shared(core::App& app) {
  auto opened = app.obtain<Opened>();
  std::call_once(opened->once, [&] { opened->runtime.emplace(bundled()); });
  return *opened->runtime;
}

// Releases in the reverse order of creation. Each Session holds a shared_ptr to its Runtime, so
// this runs only after the last session is gone.
Runtime::~Runtime() {
  if (memory_info_) table_->at<fn::Release>(kReleaseMemoryInfo)(memory_info_);
  if (env_) table_->at<fn::Release>(kReleaseEnv)(env_);
  delete table_;
}

// The Clock guard adds the elapsed time on every return path, failures included.
Result<std::shared_ptr<Session>> Runtime::load(const std::filesystem::path& model, const SessionOptions& o) const {
  const auto started = std::chrono::steady_clock::now();
  struct Clock {
    std::chrono::steady_clock::time_point started;
    std::atomic<std::int64_t>& total;
    ~Clock() {
      total.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    }
  } clock{started, load_nanoseconds_};
  std::error_code ec;
  // Checked up front so a missing file gets its own message.
  if (!std::filesystem::exists(model, ec)) return Failure{"model file not found: " + model.string()};
  const Table& t = *table_;
  void* options = nullptr;
  if (auto e = failed(t.at<fn::CreateSessionOptions>(kCreateSessionOptions)(&options))) return Failure{*e};
  // The options are released on every return path, including after the session has been created.
  struct OptionsGuard {
    const Table& t;
    void* o;
    ~OptionsGuard() { t.at<fn::Release>(kReleaseSessionOptions)(o); }
  } guard{t, options};
  if (o.selection_policy) {
    if (auto e = failed(t.at<fn::SetEpSelectionPolicy>(kSessionOptionsSetEpSelectionPolicy)(options,
                                                                                          *o.selection_policy))) {
      return Failure{*e};
    }
  }
  if (auto e = failed(t.at<fn::SetIntraOpNumThreads>(kSetIntraOpNumThreads)(
          options, o.threads > 0 ? o.threads : inference_threads()))) {
    return Failure{*e};
  }
  if (o.provider) {
    std::vector<const char*> keys, values;
    // keys and values are parallel arrays of pointers into o's strings, which stay valid for the
    // whole call.
    for (const auto& [k, v] : o.provider->options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    if (auto e = failed(t.at<fn::AppendExecutionProvider>(kSessionOptionsAppendExecutionProvider)(
            options, o.provider->name.c_str(), keys.data(), values.data(), keys.size()))) {
      return Failure{*e};
    }
  }
  void* raw = nullptr;
  if (auto e = failed(t.at<fn::CreateSession>(kCreateSession)(env_, model.c_str(), options, &raw))) {
    return Failure{*e};
  }
  // The session keeps the Runtime alive, and with it the table and environment its calls need.
  auto session = std::shared_ptr<Session>(new Session(shared_from_this(), raw));
  // If describing fails, the new session's shared_ptr is dropped, and its destructor releases the
  // handle.
  if (auto described = describe(*session); !described) return Failure{described.error()};
  return session;
}

// Fills session.inputs_ with each input's name and shape and session.outputs_ with the output
// names. Names are copied into std::string and then freed with the allocator that made them.
Status Runtime::describe(Session& session) const {
  const Table& t = *table_;
  void* raw = session.session_;
  void* allocator = nullptr;
  if (auto e = failed(t.at<fn::GetAllocatorWithDefaultOptions>(kGetAllocatorWithDefaultOptions)(&allocator))) {
    return Failure{*e};
  }
  auto name_at = [&](Position which, std::size_t i) -> Result<std::string> {
    char* name = nullptr;
    if (auto e = failed(t.at<fn::SessionGetName>(which)(raw, i, allocator, &name))) return Failure{*e};
    std::string text = name ? name : "";
    // A failed free is ignored, but failed() still releases that status.
    if (name) failed(t.at<fn::AllocatorFree>(kAllocatorFree)(allocator, name));
    return text;
  };
  std::size_t count = 0;
  if (auto e = failed(t.at<fn::SessionGetCount>(kSessionGetInputCount)(raw, &count))) return Failure{*e};
  for (std::size_t i = 0; i < count; ++i) {
    auto name = name_at(kSessionGetInputName, i);
    if (!name) return Failure{name.error()};
    Port port{*name, {}};
    void* type_info = nullptr;
    if (auto e = failed(t.at<fn::SessionGetTypeInfo>(kSessionGetInputTypeInfo)(raw, i, &type_info))) {
      return Failure{*e};
    }
    const void* tensor_info = nullptr;
    // An input whose type info is not a tensor, or whose dimensions cannot be read, keeps an empty
    // shape instead of failing the load.
    if (!failed(t.at<fn::CastTypeInfoToTensorInfo>(kCastTypeInfoToTensorInfo)(type_info, &tensor_info)) &&
        tensor_info) {
      std::size_t rank = 0;
      if (!failed(t.at<fn::GetDimensionsCount>(kGetDimensionsCount)(tensor_info, &rank))) {
        port.shape.resize(rank);
        // A failed read of the dimensions clears the shape, so an empty shape means the shape is
        // not known.
        if (failed(t.at<fn::GetDimensions>(kGetDimensions)(tensor_info, port.shape.data(), rank))) port.shape.clear();
      }
    }
    t.at<fn::Release>(kReleaseTypeInfo)(type_info);
    session.inputs_.push_back(std::move(port));
  }
  // count is reused here for the outputs.
  if (auto e = failed(t.at<fn::SessionGetCount>(kSessionGetOutputCount)(raw, &count))) return Failure{*e};
  for (std::size_t i = 0; i < count; ++i) {
    auto name = name_at(kSessionGetOutputName, i);
    if (!name) return Failure{name.error()};
    session.outputs_.push_back(std::move(*name));
  }
  return {};
}

Session::~Session() {
  if (session_) runtime_->table().at<fn::Release>(kReleaseSession)(session_);
}

bool Session::has_output(const std::string& name) const {
  for (const auto& o : outputs_) {
    if (o == name) return true;
  }
  return false;
}

// The input tensors borrow the caller's float buffers, so inputs must stay unchanged until this
// returns; input_guard releases the tensors on every path. The element count is the product of the
// shape: {2, 3} needs exactly 6 values, and an empty shape means one value.
Status Session::run_with(const std::vector<Input>& inputs, const std::vector<std::string>& wanted,
                         const Visitor& visit) const {
  const Runtime& rt = *runtime_;
  const Table& t = rt.table();
  auto release_value = t.at<fn::Release>(kReleaseValue);

  std::vector<void*> values(inputs.size(), nullptr);
  struct Values {
    std::vector<void*>& v;
    fn::Release release;
    ~Values() {
      for (void* x : v) {
        if (x) release(x);
      }
    }
  } input_guard{values, release_value};
  std::vector<const char*> input_names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    std::size_t count = 1;
    for (auto d : in.shape) {
      if (d < 0) return Failure{"input " + in.name + " has a negative dimension"};
      // __builtin_mul_overflow catches a product too large for size_t.
      if (__builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) {
        return Failure{"input " + in.name + " has a shape too large to hold"};
      }
    }
    if (count != in.data.size()) {
      return Failure{"input " + in.name + " holds " + std::to_string(in.data.size()) + " values, its shape " +
                     std::to_string(count)};
    }
    // ONNX Runtime only reads input tensors; it takes a writable pointer. An
    // input of no values still needs an address: a constant nothing writes.
    static constexpr float kEmptyInput = 0.0f;
    // A shape with a 0 dimension needs empty data, which is given the address of this constant.
    const float* values_of = in.data.empty() ? &kEmptyInput : in.data.data();
    void* data = const_cast<float*>(values_of);
    if (auto e = rt.failed(t.at<fn::CreateTensorWithData>(kCreateTensorWithDataAsOrtValue)(
            rt.memory_info_, data, in.data.size() * sizeof(float), in.shape.data(), in.shape.size(), kFloatElement,
            &values[i]))) {
      return Failure{*e};
    }
    input_names.push_back(in.name.c_str());
  }

  std::vector<const char*> output_names;
  for (const auto& w : wanted) {
    // Wanted names the session does not produce are dropped; when none are left, the model is not
    // run and the visitor gets an empty map.
    if (has_output(w)) output_names.push_back(w.c_str());
  }
  std::map<std::string, TensorView> answer;
  if (output_names.empty()) return visit(answer);

  std::vector<void*> outputs(output_names.size(), nullptr);
  Values output_guard{outputs, release_value};
  // Only the Run call itself is timed into run_nanoseconds_.
  const auto started = std::chrono::steady_clock::now();
  auto* status = t.at<fn::Run>(kRun)(session_, nullptr, input_names.data(), values.data(), values.size(),
                                     output_names.data(), output_names.size(), outputs.data());
  rt.run_nanoseconds_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
  if (auto e = rt.failed(status)) return Failure{*e};
  // The views point into output values that output_guard releases when run_with returns, after
  // visit; the visitor must not keep the spans.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string name = output_names[i];
    auto tensor = view_of(outputs[i], name);
    if (!tensor) return Failure{tensor.error()};
    answer.emplace(name, std::move(*tensor));
  }
  return visit(answer);
}

Result<TensorView> Session::view_of(void* value, const std::string& name) const {
  const Runtime& rt = *runtime_;
  const Table& t = rt.table();
  int is_tensor = 0;
  // A null value or a failed check also counts as not a tensor; that check's status is still
  // released by failed().
  if (!value || rt.failed(t.at<fn::IsTensor>(kIsTensor)(value, &is_tensor)) || !is_tensor) {
    return Failure{"output " + name + " is not a tensor"};
  }
  void* info = nullptr;
  if (auto e = rt.failed(t.at<fn::GetTensorTypeAndShape>(kGetTensorTypeAndShape)(value, &info))) {
    return Failure{*e};
  }
  int type = 0;
  std::size_t rank = 0, count = 0;
  TensorView tensor;
  std::optional<std::string> error = rt.failed(t.at<fn::GetTensorElementType>(kGetTensorElementType)(info, &type));
  if (!error) error = rt.failed(t.at<fn::GetDimensionsCount>(kGetDimensionsCount)(info, &rank));
  if (!error) {
    tensor.shape.resize(rank);
    error = rt.failed(t.at<fn::GetDimensions>(kGetDimensions)(info, tensor.shape.data(), rank));
  }
  if (!error) error = rt.failed(t.at<fn::GetTensorShapeElementCount>(kGetTensorShapeElementCount)(info, &count));
  // The type and shape info is released before any error is returned, so it never leaks on these
  // paths.
  t.at<fn::Release>(kReleaseTensorTypeAndShapeInfo)(info);
  if (error) return Failure{*error};
  if (type != kFloatElement) return Failure{"output " + name + " is not a float tensor"};
  void* data = nullptr;
  if (auto e = rt.failed(t.at<fn::GetTensorMutableData>(kGetTensorMutableData)(value, &data))) return Failure{*e};
  // With 0 elements or no data pointer, values stays an empty span.
  if (count > 0 && data) tensor.values = std::span<const float>(static_cast<const float*>(data), count);
  return tensor;
}

Result<std::map<std::string, Tensor>> Session::run(const std::vector<Input>& inputs,
                                                   const std::vector<std::string>& wanted) const {
  std::map<std::string, Tensor> copied;
  // The copies are made inside the visitor because the views stop being valid once run_with
  // returns.
  auto done = run_with(inputs, wanted, [&](const std::map<std::string, TensorView>& outputs) -> Status {
    for (const auto& [name, view] : outputs) {
      copied.emplace(name, Tensor{view.shape, std::vector<float>(view.values.begin(), view.values.end())});
    }
    return {};
  });
  if (!done) return Failure{done.error()};
  return copied;
}


}  // namespace lorvane::analysis::onnx
