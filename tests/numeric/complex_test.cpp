/*
 * Exercises the double-precision complex type through its operators and free functions, with no
 * state carried between tests. Algebraic results are compared with EXPECT_EQ, so they must come
 * out exactly as written. Values of exp, polar and the trigonometric and hyperbolic functions go
 * through ExpectNear, which gives each part its own absolute tolerance.
 */
#include <korvane/numeric/complex.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

// The tolerance is absolute, not relative, so it suits results of ordinary size. A NaN in either
// part fails the check.
void ExpectNear(const complex& z, double re, double im, double tol = 1e-12) {
  EXPECT_NEAR(z.real(), re, tol);
  EXPECT_NEAR(z.imag(), im, tol);
}

TEST(Complex, LayoutIsTwoAdjacentDoubles) {
  static_assert(sizeof(complex) == 2 * sizeof(double), "raw array I/O relies on this");
  complex a[2] = {complex(1.0, 2.0), complex(3.0, 4.0)};
  // The size alone would also fit a type that stored the imaginary part first, so the order is
  // read back through a plain double pointer.
  const double* d = reinterpret_cast<const double*>(a);
  EXPECT_EQ(d[0], 1.0);
  EXPECT_EQ(d[1], 2.0);
  EXPECT_EQ(d[2], 3.0);
  EXPECT_EQ(d[3], 4.0);
}

TEST(Complex, EqualityWithComplexAndDouble) {
  EXPECT_TRUE(complex(3, 0) == 3.0);
  EXPECT_FALSE(complex(3, 0.5) == 3.0);
  EXPECT_TRUE(complex(3, 0.5) != 3.0);
  EXPECT_TRUE(complex(1, 2) == complex(1, 2));
  EXPECT_TRUE(complex(1, 2) != complex(1, 3));
  // NaN differs from itself, so == must be false and != true.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(complex(nan, 0) == complex(nan, 0));
  EXPECT_TRUE(complex(nan, 0) != complex(nan, 0));
}

TEST(Complex, CompoundAssignmentTouchesTheRightParts) {
  complex z(1, 2);
  // (1+2i)(1+2i) has real part 1 - 4 = -3 and imaginary part 2 + 2 = 4. If -3 were stored first
  // and read again through the aliased operand, the imaginary part would be -3*2 + 2*-3 = -12.
  z *= z;  // must use the old real part for the imaginary one
  EXPECT_EQ(z, complex(-3, 4));

  complex a(1, 2);
  // Adding or subtracting a double moves the real part only, while multiplying by one scales both
  // parts.
  a += 5.0;
  EXPECT_EQ(a, complex(6, 2));
  a -= 1.5;
  EXPECT_EQ(a, complex(4.5, 2));
  a *= 2.0;
  EXPECT_EQ(a, complex(9, 4));
  a += complex(1, 1);
  EXPECT_EQ(a, complex(10, 5));
  a -= complex(10, 10);
  EXPECT_EQ(a, complex(0, -5));
}

TEST(Complex, ArithmeticOperators) {
  complex a(1, 2), b(3, -4);
  EXPECT_EQ(a + b, complex(4, -2));
  EXPECT_EQ(a - b, complex(-2, 6));
  EXPECT_EQ(a * b, complex(11, 2));
  EXPECT_EQ(-a, complex(-1, -2));
  EXPECT_EQ(conj(a), complex(1, -2));
  EXPECT_EQ(a + 1.0, complex(2, 2));
  EXPECT_EQ(1.0 + a, complex(2, 2));
  EXPECT_EQ(a - 1.0, complex(0, 2));
  // The imaginary part must change sign here, which a subtraction with swapped operands would
  // miss.
  EXPECT_EQ(1.0 - a, complex(0, -2));
  EXPECT_EQ(a * 2.0, complex(2, 4));
  EXPECT_EQ(2.0 * a, complex(2, 4));
  EXPECT_EQ(a / 2.0, complex(0.5, 1));
  // (1+2i)/(3-4i) = (1+2i)(3+4i)/25 = (-5+10i)/25
  EXPECT_EQ(a / b, complex(-0.2, 0.4));
  EXPECT_EQ(5.0 / complex(3, 4), complex(0.6, -0.8));
}

TEST(Complex, DivisionByZeroFollowsIeee) {
  complex q = complex(1, 1) / complex(0, 0);
  // Either NaN or infinity is accepted, since which one appears depends on how the quotient is
  // computed.
  EXPECT_TRUE(std::isnan(q.real()) || std::isinf(q.real()));
  complex p = pow(complex(0, 0), -1);
  EXPECT_TRUE(std::isnan(p.real()));
  EXPECT_TRUE(std::isnan(p.imag()));
}

TEST(Complex, ModulusAndArgument) {
  EXPECT_EQ(norm(complex(3, 4)), 25.0);
  EXPECT_EQ(abs(complex(3, 4)), 5.0);
  // A positive zero imaginary part puts -1 on the upper side of the branch cut, so the angle is
  // +pi and not -pi.
  EXPECT_DOUBLE_EQ(arg(complex(-1, 0)), M_PI);
  EXPECT_DOUBLE_EQ(arg(complex(0, -1)), -M_PI / 2);
  EXPECT_EQ(real(complex(7, 8)), 7.0);
  EXPECT_EQ(imag(complex(7, 8)), 8.0);
  ExpectNear(polar(2.0, M_PI / 2), 0.0, 2.0);
}

TEST(Complex, IntegerAndRealPowers) {
  EXPECT_EQ(pow(complex(0, 0), 0), complex(1, 0));
  // A zero exponent gives 1 whatever the base, even when the base holds a NaN.
  EXPECT_EQ(pow(complex(std::nan(""), 1), 0), complex(1, 0));
  ExpectNear(pow(complex(0, 2), 2), -4, 0);
  ExpectNear(pow(complex(0, 2), -1), 0, -0.5);
  // (1+i) squared is 2i, and 2i(1+i) = -2+2i.
  ExpectNear(pow(complex(1, 1), 3), -2, 2);
  ExpectNear(pow(complex(0, 2), 2.0), -4, 0);
  ExpectNear(pow(complex(4, 0), 0.5), 2, 0);
}

TEST(Complex, ExponentialAndTrigonometry) {
  ExpectNear(exp(complex(0, M_PI)), -1, 0);
  ExpectNear(exp(complex(1, 0)), M_E, 0);
  // Against the closed forms cos(x+iy) = cos x cosh y - i sin x sinh y, ...
  const complex z(0.7, -0.3);
  ExpectNear(cos(z), std::cos(0.7) * std::cosh(-0.3), -std::sin(0.7) * std::sinh(-0.3));
  ExpectNear(sin(z), std::sin(0.7) * std::cosh(-0.3), std::cos(0.7) * std::sinh(-0.3));
  ExpectNear(cosh(z), std::cosh(0.7) * std::cos(-0.3), std::sinh(0.7) * std::sin(-0.3));
  ExpectNear(sinh(z), std::sinh(0.7) * std::cos(-0.3), std::cosh(0.7) * std::sin(-0.3));
}

TEST(Complex, ImaginaryUnit) {
  EXPECT_EQ(I, complex(0, 1));
  EXPECT_EQ(I * I, complex(-1, 0));
}

TEST(Complex, StreamOutputWritesBothPartsInParentheses) {
  std::ostringstream out;
  // The trailing bar shows that nothing is written after the closing parenthesis.
  out << complex(1.5, -2) << "|";
  EXPECT_EQ(out.str(), "(1.5,-2)|");
}

}  // namespace
