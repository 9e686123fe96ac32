// complex: a plain value of two doubles, real part then imaginary part.
//
// Besides complex arithmetic it serves as a 2-D vector (x real, y
// imaginary) for positions and displacements; arrays of complex are read
// and written as raw memory, so the layout is exactly two adjacent doubles.
// Nothing checks its arguments: division by zero follows IEEE arithmetic.
#ifndef KORVANE_NUMERIC_COMPLEX_H
#define KORVANE_NUMERIC_COMPLEX_H

#include <cstdint>
#include <ostream>

class complex {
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

bool operator==(const complex& a, const complex& b);
bool operator==(const complex& a, double d);
bool operator!=(const complex& a, const complex& b);
bool operator!=(const complex& a, double d);

complex operator-(const complex& a);
complex conj(const complex& a);
complex operator+(const complex& a, const complex& b);
complex operator+(const complex& a, double d);
complex operator+(double d, const complex& a);
complex operator-(const complex& a, const complex& b);
complex operator-(const complex& a, double d);
complex operator-(double d, const complex& a);
complex operator*(const complex& a, const complex& b);
complex operator*(const complex& a, double d);
complex operator*(double d, const complex& a);
complex operator/(const complex& a, double d);
complex operator/(double d, const complex& b);
complex operator/(const complex& a, const complex& b);

double real(const complex& a);
double imag(const complex& a);
double abs(const complex& a);   // hypot(re, im)
double norm(const complex& a);  // re * re + im * im, no square root
double arg(const complex& a);   // atan2(im, re)
complex polar(double r, double t);

complex exp(const complex& a);
complex cos(const complex& a);
complex sin(const complex& a);
complex cosh(const complex& a);
complex sinh(const complex& a);
complex pow(const complex& a, int n);
complex pow(const complex& a, double p);

// Writes "(re,im)".
std::ostream& operator<<(std::ostream& out, const complex& a);

// re[i], im[i] = the parts of c[i] rounded to float, i = 0 .. n - 1.
// Does nothing when any pointer is null.
void complex2float(complex* c, float* re, float* im, uint32_t n);

#endif
