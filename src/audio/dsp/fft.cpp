#include "audio/dsp/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace lorvane::audio::dsp {

namespace {

// FFTW's planner keeps its state (what it has learnt of the machine, its
// tables of twiddle factors) once per process, and its calls are not safe
// against each other: every plan of the process is made and destroyed under
// this lock, one per process as that state is. No object of ours owns it.
std::mutex& fft_planner_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ComplexBuffer::ComplexBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_ = reinterpret_cast<Complex*>(fftwf_alloc_complex(size));
  if (!data_) throw std::bad_alloc();
  std::memset(static_cast<void*>(data_), 0, size * sizeof(Complex));
}

ComplexBuffer::~ComplexBuffer() {
  if (data_) fftwf_free(data_);
}

ComplexBuffer::ComplexBuffer(ComplexBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ComplexBuffer& ComplexBuffer::operator=(ComplexBuffer&& o) noexcept {
  if (this != &o) {
    if (data_) fftwf_free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

RealBuffer::RealBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  data_ = fftwf_alloc_real(size);
  if (!data_) throw std::bad_alloc();
  std::memset(data_, 0, size * sizeof(float));
}

RealBuffer::~RealBuffer() {
  if (data_) fftwf_free(data_);
}

RealBuffer::RealBuffer(RealBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

RealBuffer& RealBuffer::operator=(RealBuffer&& o) noexcept {
  if (this != &o) {
    if (data_) fftwf_free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

std::shared_ptr<const Fft> Fft::of_length(std::size_t n) {
  std::lock_guard lock(fft_planner_lock());

  // Planned on aligned scratch arrays; FFTW_ESTIMATE leaves them untouched
  // and gives the same plan, and so the same results, on every run.
  ComplexBuffer in(n), out(n);
  auto* i = reinterpret_cast<fftwf_complex*>(in.data());
  auto* o = reinterpret_cast<fftwf_complex*>(out.data());
  const int len = static_cast<int>(n);
  fftwf_plan f = fftwf_plan_dft_1d(len, i, o, FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan b = fftwf_plan_dft_1d(len, i, o, FFTW_BACKWARD, FFTW_ESTIMATE);
  if (!f || !b) {
    if (f) fftwf_destroy_plan(f);
    if (b) fftwf_destroy_plan(b);
    throw std::bad_alloc();
  }
  return std::shared_ptr<const Fft>(new Fft(n, f, b));
}

Fft::~Fft() {
  std::lock_guard lock(fft_planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
}

void Fft::forward(const Complex* in, Complex* out) const {
  fftwf_execute_dft(static_cast<fftwf_plan>(forward_),
                    reinterpret_cast<fftwf_complex*>(const_cast<Complex*>(in)),
                    reinterpret_cast<fftwf_complex*>(out));
}

void Fft::inverse(const Complex* in, Complex* out) const {
  fftwf_execute_dft(static_cast<fftwf_plan>(inverse_),
                    reinterpret_cast<fftwf_complex*>(const_cast<Complex*>(in)),
                    reinterpret_cast<fftwf_complex*>(out));
}

std::shared_ptr<const RealFft> RealFft::of_length(std::size_t n) {
  std::lock_guard lock(fft_planner_lock());

  // FFTW_ESTIMATE: the same plan, and so the same results, on every run.
  RealBuffer real(n);
  ComplexBuffer bins(n / 2 + 1);
  auto* c = reinterpret_cast<fftwf_complex*>(bins.data());
  const int len = static_cast<int>(n);
  fftwf_plan f = fftwf_plan_dft_r2c_1d(len, real.data(), c, FFTW_ESTIMATE);
  fftwf_plan b = fftwf_plan_dft_c2r_1d(len, c, real.data(), FFTW_ESTIMATE);
  if (!f || !b) {
    if (f) fftwf_destroy_plan(f);
    if (b) fftwf_destroy_plan(b);
    throw std::bad_alloc();
  }
  return std::shared_ptr<const RealFft>(new RealFft(n, f, b));
}

RealFft::~RealFft() {
  std::lock_guard lock(fft_planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
}

void RealFft::forward(const float* in, Complex* out) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), const_cast<float*>(in),
                        reinterpret_cast<fftwf_complex*>(out));
}

void RealFft::inverse(Complex* in, float* out) const {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(in), out);
}

}  // namespace lorvane::audio::dsp
