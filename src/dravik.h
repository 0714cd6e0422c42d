/*
 *  dravik: highest-density intervals of log-normal distributions.
 *
 *  The three routines the shared library exports, under plain C symbol
 *  names.  The host (R) finds them by name; the library registers nothing.
 *
 *  dravikFixedCovg  follows R's .C convention: every argument is a pointer to
 *                   the first element of a vector, scalars are vectors of
 *                   length one, and results come back through `width'.
 *  power            takes and returns plain values.
 *  main             does nothing and returns 0.
 */
#ifndef DRAVIK_H
#define DRAVIK_H

#include <R_ext/Visibility.h> /* attribute_visible */

#ifdef __cplusplus
extern "C" {
#endif

/*
 *  Widths U - L of the highest-density intervals [L, U] with coverage
 *  *covg of the log-normal distributions with log-mean meanLog[i] and
 *  log-sd sdLog[i], i = 0, ..., *n - 1, written to width[0 .. *n - 1].
 *  *tol bounds the last Newton move on the standardised half-width.
 *
 *  The caller keeps 0 <= *covg < 1, every sdLog[i] finite and >= 0, *tol
 *  finite and above the rounding floor of the iteration, and *n no larger
 *  than the length of each vector.  No argument is checked; every element
 *  ends in a bounded number of steps whatever is passed.
 */
attribute_visible void dravikFixedCovg(const double *covg, const double *meanLog,
                                       const double *sdLog, const int *n,
                                       double *width, const double *tol);

/*  x raised to the integer power n, as the left-to-right product of n
 *  factors x rounded after each multiplication; 1 / power(x, -n) for n < 0
 *  and 1 for n == 0. */
attribute_visible double power(double x, int n);

#ifdef __cplusplus
}
#endif

/*  Does nothing and returns 0.  A C++ main has unmangled linkage of its own,
 *  so it is declared outside the linkage block. */
attribute_visible int main(void);

#endif /* DRAVIK_H */
