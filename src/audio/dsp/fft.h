#pragma once

#include <complex>
#include <cstddef>
#include <memory>

// Plans of FFTW's transforms and the aligned arrays they run on. Each user
// makes the plans of the lengths it needs and keeps them as long as it runs.
//
// Threads: plans are made and dropped on any thread but the render path
// (FFTW's planner is not thread-safe: every plan of the program is made and
// destroyed under one lock); a plan runs on any thread at once, without a
// lock and without allocating.

namespace lorvane::audio::dsp {

// Complex single-precision data laid out as FFTW expects it (re, im pairs).
using Complex = std::complex<float>;

// An array of complex values aligned for FFTW's vector code. Allocates once.
class ComplexBuffer {
 public:
  ComplexBuffer() = default;
  explicit ComplexBuffer(std::size_t size);  // zero-filled
  ~ComplexBuffer();
  ComplexBuffer(ComplexBuffer&& o) noexcept;
  ComplexBuffer& operator=(ComplexBuffer&& o) noexcept;
  ComplexBuffer(const ComplexBuffer&) = delete;
  ComplexBuffer& operator=(const ComplexBuffer&) = delete;

  Complex* data() { return data_; }
  const Complex* data() const { return data_; }
  std::size_t size() const { return size_; }
  Complex& operator[](std::size_t i) { return data_[i]; }
  const Complex& operator[](std::size_t i) const { return data_[i]; }

 private:
  Complex* data_ = nullptr;
  std::size_t size_ = 0;
};

// An array of floats aligned like ComplexBuffer. Allocates once.
class RealBuffer {
 public:
  RealBuffer() = default;
  explicit RealBuffer(std::size_t size);  // zero-filled
  ~RealBuffer();
  RealBuffer(RealBuffer&& o) noexcept;
  RealBuffer& operator=(RealBuffer&& o) noexcept;
  RealBuffer(const RealBuffer&) = delete;
  RealBuffer& operator=(const RealBuffer&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  float& operator[](std::size_t i) { return data_[i]; }
  const float& operator[](std::size_t i) const { return data_[i]; }

 private:
  float* data_ = nullptr;
  std::size_t size_ = 0;
};

// The forward and inverse complex transforms of one length, both
// unnormalised, out of place. Arrays passed in must come from ComplexBuffer
// (or at least share its alignment), at offsets that are multiples of the
// length.
class Fft {
 public:
  // Control thread: plans the transforms of length n under the planner lock.
  static std::shared_ptr<const Fft> of_length(std::size_t n);

  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t length() const { return n_; }

  // Any thread, no allocation. `in` and `out` must not overlap.
  void forward(const Complex* in, Complex* out) const;
  void inverse(const Complex* in, Complex* out) const;

 private:
  Fft(std::size_t n, void* forward, void* inverse) : n_(n), forward_(forward), inverse_(inverse) {}

  std::size_t n_;
  void* forward_;
  void* inverse_;
};

// The transform of n real values into the n / 2 + 1 bins that carry their
// spectrum (the rest are those bins' mirror images, conjugated), and back;
// both unnormalised, out of place, n even. Arrays must come from RealBuffer
// and ComplexBuffer, at offsets that keep their 64-byte alignment.
class RealFft {
 public:
  // Control thread: plans the transforms of length n under the planner lock.
  static std::shared_ptr<const RealFft> of_length(std::size_t n);

  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t length() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  // Any thread, no allocation. `in` and `out` must not overlap.
  void forward(const float* in, Complex* out) const;
  // Overwrites `in` (its bins are scratch for the transform).
  void inverse(Complex* in, float* out) const;

 private:
  RealFft(std::size_t n, void* forward, void* inverse) : n_(n), forward_(forward), inverse_(inverse) {}

  std::size_t n_;
  void* forward_;
  void* inverse_;
};

}  // namespace lorvane::audio::dsp
