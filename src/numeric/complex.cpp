/*
 * Double-precision complex arithmetic in which compound assignments change the object in place and
 * the free operators build new values from real() and imag(). The higher functions rest on the
 * simpler ones: division by a complex goes through conj and norm, the trigonometric and hyperbolic
 * functions through exp, and powers through the polar form given by abs and arg. No state is kept
 * between calls.
 */
#include <korvane/numeric/complex.h>

#include <cmath>

complex& complex::operator+=(const complex& other) {
  re_ += other.re_;
  im_ += other.im_;
  return *this;
}

complex& complex::operator+=(double d) {
  re_ += d;
  return *this;
}

complex& complex::operator-=(const complex& other) {
  re_ -= other.re_;
  im_ -= other.im_;
  return *this;
}

complex& complex::operator-=(double d) {
  re_ -= d;
  return *this;
}

complex& complex::operator*=(const complex& other) {
  // Both new parts come from the old ones, so z *= z squares z.
  double re = re_ * other.re_ - im_ * other.im_;
  // re_ must still hold its old value here, so it is stored last. Squaring (1,2) gives re = 1 - 4
  // = -3 and im_ = 2 + 2 = 4.
  im_ = re_ * other.im_ + im_ * other.re_;
  re_ = re;
  return *this;
}

complex& complex::operator*=(double d) {
  re_ *= d;
  im_ *= d;
  return *this;
}

// Exact comparison without tolerance; a value with a NaN part is unequal even to itself.
bool operator==(const complex& a, const complex& b) {
  return a.real() == b.real() && a.imag() == b.imag();
}
bool operator==(const complex& a, double d) { return a.imag() == 0.0 && a.real() == d; }
bool operator!=(const complex& a, const complex& b) { return !(a == b); }
bool operator!=(const complex& a, double d) { return !(a == d); }

complex operator-(const complex& a) { return complex(-a.real(), -a.imag()); }
complex conj(const complex& a) { return complex(a.real(), -a.imag()); }

complex operator+(const complex& a, const complex& b) {
  return complex(a.real() + b.real(), a.imag() + b.imag());
}
complex operator+(const complex& a, double d) { return complex(a.real() + d, a.imag()); }
complex operator+(double d, const complex& a) { return complex(a.real() + d, a.imag()); }

complex operator-(const complex& a, const complex& b) {
  return complex(a.real() - b.real(), a.imag() - b.imag());
}
complex operator-(const complex& a, double d) { return complex(a.real() - d, a.imag()); }
// The imaginary part changes sign: 5 - (2,3) is (3,-3).
complex operator-(double d, const complex& a) { return complex(d - a.real(), -a.imag()); }

complex operator*(const complex& a, const complex& b) {
  return complex(a.real() * b.real() - a.imag() * b.imag(),
                 a.real() * b.imag() + a.imag() * b.real());
}
complex operator*(const complex& a, double d) { return complex(a.real() * d, a.imag() * d); }
complex operator*(double d, const complex& a) { return complex(a.real() * d, a.imag() * d); }

complex operator/(const complex& a, double d) { return complex(a.real() / d, a.imag() / d); }
// No scaling against overflow: a divisor near the limits of double gives
// infinities or NaN, as plain IEEE arithmetic does.
complex operator/(double d, const complex& b) { return (d * conj(b)) / norm(b); }
// Multiplying by the conjugate makes the divisor real: (1,2) / (3,4) becomes (11,2) / 25 =
// (0.44,0.08).
complex operator/(const complex& a, const complex& b) { return (a * conj(b)) / norm(b); }

double real(const complex& a) { return a.real(); }
double imag(const complex& a) { return a.imag(); }
// hypot avoids overflow in the squares: (3e200,4e200) gives 5e200, while norm gives infinity.
double abs(const complex& a) { return std::hypot(a.real(), a.imag()); }
double norm(const complex& a) { return a.real() * a.real() + a.imag() * a.imag(); }
double arg(const complex& a) { return std::atan2(a.imag(), a.real()); }
complex polar(double r, double t) { return complex(r * std::cos(t), r * std::sin(t)); }

complex exp(const complex& a) {
  return std::exp(a.real()) * (std::cos(a.imag()) + I * std::sin(a.imag()));
}

// 1.0 / e serves as exp(-I * a), which saves a second exp.
complex cos(const complex& a) {
  complex e = exp(I * a);
  return (e + 1.0 / e) / 2.0;
}

complex sin(const complex& a) {
  complex e = exp(I * a);
  return (e - 1.0 / e) / (2.0 * I);
}

complex cosh(const complex& a) {
  complex e = exp(a);
  return (e + 1.0 / e) / 2.0;
}

complex sinh(const complex& a) {
  complex e = exp(a);
  return (e - 1.0 / e) / 2.0;
}

// Positive power by repeated multiplication of the modulus; the count is
// unsigned so that the most negative int can be negated.
static complex positive_power(const complex& a, uint32_t n) {
  // The modulus takes n multiplications and the angle just one: (0,2) cubed has modulus 8 and
  // angle 3 pi / 2, about (0,-8).
  double r = 1.0;
  double m = abs(a);
  for (uint32_t i = 0; i < n; ++i) r *= m;
  return polar(r, double(n) * arg(a));
}

complex pow(const complex& a, int n) {
  // A zero exponent gives 1 for any base, zero included.
  if (n == 0) return complex(1.0, 0.0);
  if (n > 0) return positive_power(a, uint32_t(n));
  return 1.0 / positive_power(a, uint32_t(0) - uint32_t(n));
}

// Gives the principal value, since arg lies between -pi and pi: (-4,0) to the power 0.5 is about
// (0,2).
complex pow(const complex& a, double p) { return polar(std::pow(abs(a), p), arg(a) * p); }

std::ostream& operator<<(std::ostream& out, const complex& a) {
  return out << "(" << a.real() << "," << a.imag() << ")";
}
