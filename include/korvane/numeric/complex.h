// complex: a plain value of two doubles, real part then imaginary part.
//
// Besides complex arithmetic it serves as a 2-D vector (x real, y
// imaginary) for positions and displacements; arrays of complex are read
// and written as raw memory, so the layout is exactly two adjacent doubles.
// Nothing checks its arguments: division by zero follows IEEE arithmetic.
#ifndef KORVANE_NUMERIC_COMPLEX_H
#define KORVANE_NUMERIC_COMPLEX_H

#include <korvane/export.h>

#include <cstdint>
#include <ostream>

class KORVANE_API complex {
 public:
  complex() {}  // leaves both parts uninitialised
  complex(const complex& other) = default;
  complex(double re, double im) : re_(re), im_(im) {}

  double real() const { return re_; }
  double imag() const { return im_; }

  complex& operator=(const complex& other) = default;
  complex& operator+=(const complex& other);
  complex& operator+=(double d);  // real part only
  complex& operator-=(const complex& other);
  complex& operator-=(double d);  // real part only
  complex& operator*=(const complex& other);
  complex& operator*=(double d);  // both parts

 private:
  double re_;
  double im_;
};

// The imaginary unit; every translation unit holds its own copy.
static const complex I(0.0, 1.0);

KORVANE_API bool operator==(const complex& a, const complex& b);
KORVANE_API bool operator==(const complex& a, double d);
KORVANE_API bool operator!=(const complex& a, const complex& b);
KORVANE_API bool operator!=(const complex& a, double d);

KORVANE_API complex operator-(const complex& a);
KORVANE_API complex conj(const complex& a);
KORVANE_API complex operator+(const complex& a, const complex& b);
KORVANE_API complex operator+(const complex& a, double d);
KORVANE_API complex operator+(double d, const complex& a);
KORVANE_API complex operator-(const complex& a, const complex& b);
KORVANE_API complex operator-(const complex& a, double d);
KORVANE_API complex operator-(double d, const complex& a);
KORVANE_API complex operator*(const complex& a, const complex& b);
KORVANE_API complex operator*(const complex& a, double d);
KORVANE_API complex operator*(double d, const complex& a);
KORVANE_API complex operator/(const complex& a, double d);
KORVANE_API complex operator/(double d, const complex& b);
KORVANE_API complex operator/(const complex& a, const complex& b);

KORVANE_API double real(const complex& a);
KORVANE_API double imag(const complex& a);
KORVANE_API double abs(const complex& a);   // hypot(re, im)
KORVANE_API double norm(const complex& a);  // re * re + im * im, no square root
KORVANE_API double arg(const complex& a);   // atan2(im, re)
KORVANE_API complex polar(double r, double t);

KORVANE_API complex exp(const complex& a);
KORVANE_API complex cos(const complex& a);
KORVANE_API complex sin(const complex& a);
KORVANE_API complex cosh(const complex& a);
KORVANE_API complex sinh(const complex& a);
KORVANE_API complex pow(const complex& a, int n);
KORVANE_API complex pow(const complex& a, double p);

// Writes "(re,im)".
KORVANE_API std::ostream& operator<<(std::ostream& out, const complex& a);

// re[i], im[i] = the parts of c[i] rounded to float, i = 0 .. n - 1.
// Does nothing when any pointer is null.
KORVANE_API void complex2float(complex* c, float* re, float* im, uint32_t n);

#endif
