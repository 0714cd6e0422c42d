# The edges of the double range: elements outside the region where the
# compiled routine is accurate are computed by the methods of edges.R.  The
# exact values come from fixtures/edges.csv (mpmath, dev/fixtures/edges.py).

read_edges_fixture <- function() {
  f <- utils::read.csv(testthat::test_path("fixtures", "edges.csv"),
                       colClasses = "character")
  num <- function(x) suppressWarnings(as.numeric(x))
  data.frame(group = f$group,
             coverage = num(f$coverage), meanlog = num(f$meanlog), sdlog = num(f$sdlog),
             width = num(f$width), lower = num(f$lower), upper = num(f$upper),
             kappa_width = num(f$kappa_width), kappa_lower = num(f$kappa_lower),
             kappa_upper = num(f$kappa_upper))
}

# The region kept by the routine: the box_* constants of R/edges.R.
cmin <- dravik:::box_coverage_min
cmax <- dravik:::box_coverage_max
cs <- dravik:::box_coverage_sdlog_min
smin <- dravik:::box_sdlog_min
smax <- dravik:::box_sdlog_max
mmax <- dravik:::box_meanlog_max

# Error over the bound max(1e-12, 16 * 2^-53 * kappa*), per element: at most
# 1 passes.  kappa* (the fixture's kappa columns) counts the rounding of the
# smaller of c and 1 - c, the one a user writes exactly.  An exact value beyond the double range must come out as Inf, one
# below the smallest normal double as 0 or a subnormal, an exact zero width
# as 0 (unless the bound is 1 or more, see below).
bound_ratio <- function(got, exact, kappa) {
  tiny <- 2^-1022
  rel <- abs(got - exact) / exact / pmax(1e-12, 16 * 2^-53 * kappa)
  r <- ifelse(exact == Inf, ifelse(got == Inf, 0, Inf),
       ifelse(exact == 0, ifelse(got == 0, 0, Inf),
       ifelse(exact < tiny, ifelse(got >= 0 & got < tiny, 0, Inf), rel)))
  r[is.na(r)] <- Inf
  # Where the bound reaches 1 the rounding of the inputs alone leaves the
  # value undetermined (mu and s h of 1e300 cancelling in ln U, say): any
  # number, Inf and 0 included, is as good as the exact one.
  r[16 * 2^-53 * kappa >= 1 & !is.na(got) & got >= 0] <- 0
  r
}

expect_within_bound <- function(ratio, what, f) {
  bad <- which(ratio > 1)
  expect(length(bad) == 0, sprintf(
    "%s: %d elements beyond the bound, first (coverage, meanlog, sdlog) = (%s) in group '%s', error/bound %g",
    what, length(bad),
    if (length(bad)) paste(format(unlist(f[bad[1], c("coverage", "meanlog", "sdlog")]), digits = 17),
                           collapse = ", ") else "",
    if (length(bad)) f$group[bad[1]] else "", if (length(bad)) ratio[bad[1]] else 0))
}

test_that("widths and ends meet the accuracy goal on every fixture row", {
  skip_if(under_valgrind(), "valgrind reads decimal numbers in double, not long double")
  f <- read_edges_fixture()
  expect_gt(nrow(f), 300)
  expect_false(anyNA(f[c("coverage", "meanlog", "sdlog", "width", "lower", "upper")]))
  w <- lnormHdiWidth(f$coverage, f$meanlog, f$sdlog)
  ends <- lnormHdi(f$coverage, f$meanlog, f$sdlog)
  expect_within_bound(bound_ratio(w, f$width, f$kappa_width), "width", f)
  expect_within_bound(bound_ratio(ends[, "lower"], f$lower, f$kappa_lower), "lower end", f)
  expect_within_bound(bound_ratio(ends[, "upper"], f$upper, f$kappa_upper), "upper end", f)
  # Element by element, each group on its own, gives the same values.
  for (g in unique(f$group)) {
    at <- f$group == g
    expect_identical(lnormHdiWidth(f$coverage[at], f$meanlog[at], f$sdlog[at]), w[at],
                     label = sprintf("widths of group '%s'", g))
  }
})

test_that("the reported failures of the raw routine are fixed", {
  skip_if(under_valgrind(), "valgrind reads decimal numbers in double, not long double")
  # Exact values from mpmath; the routine gives NaN, Inf, 0 or only a few
  # correct digits for each.
  widths <- data.frame(
    coverage = c(0.5, 0.95, 0.95, 0.95, 0.95, 1e-15, 1e-17, 1e-300),
    meanlog = c(0, 0, -688.4082, 0, 0, 0, 0, 0),
    sdlog = c(30, 26, 15.22866, 1e-14, 1e-300, 1, 1, 1),
    width = c(1, 3.742158660397395456e18, 8.0672165529318715576e-289,
              3.9199279690801074e-14, 3.9199279690801076e-300,
              # below 2^-53, 1 + c rounds to 1: the routine sees coverage 0
              c(1e-15, 1e-17, 1e-300) * 1.5203469010662809)
  )
  w <- lnormHdiWidth(widths$coverage, widths$meanlog, widths$sdlog)
  expect_lt(max(abs(w / widths$width - 1)), 1e-12)
  expect_identical(lnormHdiWidth(0.5, 710, 0), 0)
  ends <- lnormHdi(c(0.99, 1e-16), c(700, 0), c(12, 10))
  expect_identical(ends[[1, "upper"]], Inf)
  exact <- c(6.3897815047713893224e166, 7.0656640059649073e-52, 1.958622042554582e-36)
  expect_lt(max(abs(c(ends[[1, "lower"]], ends[2, ]) / exact - 1)), 1e-12)
})

test_that("point masses have width 0 and both ends at exp(meanlog)", {
  mu <- c(-800, -1, 0, 3, 709, 709.8, 1e300)
  expect_identical(lnormHdiWidth(0.9, mu, 0), rep(0, length(mu)))
  ends <- lnormHdi(0.9, mu, 0)
  expect_identical(unname(ends[, "lower"]), exp(mu))
  expect_identical(unname(ends[, "upper"]), exp(mu))
  # Coverage 0: an interval of no length at the mode exp(mu - sigma^2).
  expect_identical(lnormHdiWidth(0, c(0, 2), c(1, 40)), c(0, 0))
  expect_identical(unname(lnormHdi(0, 2, 1)[1, ]), rep(exp(2 - 1), 2))
})

test_that("infinite meanlog puts all mass at 0 or at infinity", {
  cases <- data.frame(
    coverage = c(0.5, 0.95, 1e-300, 0.5, 0.5, 0.95, 0.5, 0.5, 0),
    meanlog = c(-Inf, -Inf, -Inf, -Inf, Inf, Inf, Inf, Inf, Inf),
    sdlog = c(1, 30, 1e-300, 0, 1, 30, 1e-300, 0, 1),
    width = c(0, 0, 0, 0, Inf, Inf, Inf, NaN, NaN),
    end = c(0, 0, 0, 0, Inf, Inf, Inf, NaN, NaN)
  )
  expect_warning(w <- lnormHdiWidth(cases$coverage, cases$meanlog, cases$sdlog), "NaN")
  expect_identical(w, cases$width)
  expect_warning(ends <- lnormHdi(cases$coverage, cases$meanlog, cases$sdlog), "NaN")
  expect_identical(unname(ends[, "lower"]), cases$end)
  expect_identical(unname(ends[, "upper"]), cases$end)
})

# Elements inside the region kept by the routine: random, dense at its faces
# and corners (the same region as box_* in edges.R).
box_sample <- function(n) {
  bottom <- max(cmin, cs / smax)
  coverage <- c(runif(n / 2, bottom, cmax), 1 - 10^runif(n / 4, log10(1 - cmax), -0.3),
                sample(c(bottom, cmax, 0.5), n / 4, replace = TRUE))
  coverage <- pmin(coverage, cmax)
  low <- pmax(smin, cs / coverage)
  sdlog <- c(exp(runif(n / 2, log(low[1:(n / 2)]), log(smax))), low[(n / 2 + 1):n] * (1 + 1e-15))
  sdlog[n] <- smax
  meanlog <- c(runif(n - 4, -mmax, mmax), -mmax, mmax, 0, -mmax)
  list(coverage = coverage, meanlog = meanlog, sdlog = pmin(sdlog, smax))
}

test_that("an everyday chunk goes to the routine whole", {
  set.seed(1)
  n <- 262144
  mu <- runif(n, -99, 99)
  s <- runif(n, 0.01, 5)
  expect_null(dravik:::edge_elements(0.95, mu, s))
  expect_null(dravik:::edge_elements(runif(n, 0.5, 0.99), mu, s))
  set.seed(2)
  b <- box_sample(4000)
  expect_null(dravik:::edge_elements(b$coverage, b$meanlog, b$sdlog))
})

test_that("edge_elements flags exactly the elements outside the box", {
  below <- function(x) x * (1 - 2^-52)
  above <- function(x) x * (1 + 2^-52)
  cases <- data.frame(
    coverage = c(0.5, below(cmin), cmin, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0.5, 0.5, 0.5, 0.5,
                 cmax, above(cmax), 1 - 2^-53),
    meanlog = c(0, 0, 0, 0, 0, above(mmax), -above(mmax), mmax, 0, 0, Inf, -Inf, 1e300,
                0, 0, 0),
    sdlog = c(1, 1, 1, above(smax), below(2 * cs), 1, 1, smax, 1, 0, 1, 1, 1, 1, 1, 1),
    edge = c(FALSE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE,
             FALSE, TRUE, TRUE)
  )
  got <- dravik:::edge_elements(cases$coverage, cases$meanlog, cases$sdlog)
  expect_identical(got, which(cases$edge))
  # A scalar coverage below or above the box sends every element.
  expect_identical(dravik:::edge_elements(below(cmin), c(0, 1), c(1, 2)), 1:2)
  expect_identical(dravik:::edge_elements(above(cmax), c(0, 1), c(1, 2)), 1:2)
  expect_null(dravik:::edge_elements(0.5, double(0), double(0)))
})

test_that("the lean path of a scalar call takes the same elements as edge_elements()", {
  # On each face and one rounding beyond it: a scalar call (the lean path
  # when inside) gives the value of the same element in a vector call, and
  # the routine's own value exactly for the elements inside.
  out <- function(x) x * (1 + 2^-52)
  cases <- data.frame(
    coverage = c(cmin, cmin * (1 - 2^-52), cmax, out(cmax), 0.5, 0.5, 0.5, 0.5, 0.9, 0.9),
    meanlog = c(0, 0, 1, 1, 2, 2, mmax, out(mmax), -mmax, -out(mmax)),
    sdlog = c(1, 1, 3, 3, 2 * cs, 2 * cs * (1 - 2^-52), 20, 20, smax, smax),
    inside = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE))
  expect_identical(is.na(match(seq_len(nrow(cases)), dravik:::edge_elements(
    cases$coverage, cases$meanlog, cases$sdlog))), cases$inside)
  for (i in seq_len(nrow(cases))) {
    scalar <- lnormHdiWidth(cases$coverage[i], cases$meanlog[i], cases$sdlog[i])
    vector <- lnormHdiWidth(cases$coverage[i], c(cases$meanlog[i], 0), c(cases$sdlog[i], 1))[1]
    expect_identical(scalar, vector)
    if (cases$inside[i]) {
      expect_bitwise(scalar, fixed_covg(cases$coverage[i], cases$meanlog[i], cases$sdlog[i]))
    }
  }
})

test_that("elements inside the box stay bit for bit those of the raw routine", {
  set.seed(3)
  b <- box_sample(2000)
  raw <- vapply(seq_along(b$sdlog), function(i)
    fixed_covg(b$coverage[i], b$meanlog[i], b$sdlog[i]), double(1))
  expect_bitwise(lnormHdiWidth(b$coverage, b$meanlog, b$sdlog), raw)
  # ... also when the chunk holds edge elements among them.
  edges <- c(2, 9, 17)
  coverage <- replace(b$coverage, edges, c(1e-300, 0.5, 0.5))
  sdlog <- replace(b$sdlog, edges, c(1, 1e-300, 1e3))
  w <- lnormHdiWidth(coverage, b$meanlog, sdlog)
  expect_bitwise(w[-edges], raw[-edges])
  s <- c(runif(50, 0.01, 20), 0, 1e-20)
  expect_bitwise(lnormHdiWidth(0.9, 0.5, s)[1:50], fixed_covg(0.9, rep(0.5, 50), s[1:50]))
})

# Derivatives of ln q (q the width, the lower or the upper end) in the
# coverage c and in sdlog s, from implicit differentiation of the coverage
# equation: dk/dc = 1 / (phi(k - s) + phi(k + s)) and dk/ds = tanh(s k);
# d ln q / d meanlog is 1.  With them the condition numbers
# kappa*_q = |m dlnq/dc| + |mu dlnq/dmu| + |s dlnq/ds|, m = min(c, 1 - c).
sensitivities <- function(coverage, meanlog, sdlog) {
  coverage <- rep_len(coverage, length(sdlog))
  hw <- dravik:::half_width(coverage, sdlog)
  k <- hw$k
  s <- sdlog
  sk <- s * k
  dk_dc <- 1 / (dnorm(hw$h) + dnorm(s + k))
  th <- tanh(sk)
  d_dc <- list(width = s * dk_dc / th, lower = -s * dk_dc, upper = s * dk_dc)
  d_ds <- list(width = hw$h + 2 * k / expm1(2 * sk), lower = -(2 * s + k + s * th),
               upper = hw$h - 2 * s / (1 + exp(2 * sk)))
  m <- pmin(coverage, 1 - coverage)
  kappa <- lapply(c(width = "width", lower = "lower", upper = "upper"), function(q)
    abs(m * d_dc[[q]]) + abs(meanlog) + abs(s * d_ds[[q]]))
  list(d_dc = d_dc, d_ds = d_ds, kappa = kappa)
}
condition_numbers <- function(coverage, meanlog, sdlog) {
  sensitivities(coverage, meanlog, sdlog)$kappa
}

test_that("the edge methods agree with the routine inside the box", {
  # Two independent computations of the same intervals: where both meet the
  # accuracy goal they differ by at most twice its bound.
  set.seed(4)
  b <- box_sample(2000)
  raw <- vapply(seq_along(b$sdlog), function(i)
    fixed_covg(b$coverage[i], b$meanlog[i], b$sdlog[i]), double(1))
  e <- dravik:::edge_hdi(b$coverage, b$meanlog, b$sdlog, ends = TRUE)
  ends <- lnormHdi(b$coverage, b$meanlog, b$sdlog)
  kappa <- condition_numbers(b$coverage, b$meanlog, b$sdlog)
  within <- function(x, y, kappa) {
    tiny <- y < 2^-1022 # both underflow: 0 or subnormal
    all(ifelse(tiny, x < 2^-1022, abs(x - y) / y <= 2 * pmax(1e-12, 16 * 2^-53 * kappa)))
  }
  expect_true(within(e$width, raw, kappa$width))
  expect_true(within(e$lower, unname(ends[, "lower"]), kappa$lower))
  expect_true(within(e$upper, unname(ends[, "upper"]), kappa$upper))
  # Away from coverage 1, where kappa is moderate, that is a few 1e-12.
  mid <- b$coverage < 0.98
  expect_equal(e$width[mid], raw[mid], tolerance = 2e-11)
})

test_that("results are continuous across the faces of the box", {
  # Pairs of elements one rounding apart, one on each side of a face: one
  # from the routine, one from the edge methods.
  step <- 1 + 2^-52
  faces <- list(
    list(coverage = c(cmin / step, cmin), meanlog = c(0.3, 0.3), sdlog = c(2, 2)),
    list(coverage = c(cmax * step, cmax), meanlog = c(0.3, 0.3), sdlog = c(2, 2)),
    list(coverage = c(cmax * step, cmax), meanlog = c(-mmax, -mmax), sdlog = c(smax, smax)),
    list(coverage = c(0.5, 0.5), meanlog = c(1, 1), sdlog = c(2 * cs / step, 2 * cs)),
    list(coverage = c(0.9, 0.9), meanlog = c(-1, -1), sdlog = c(smax * step, smax)),
    list(coverage = c(0.9, 0.9), meanlog = c(mmax * step, mmax), sdlog = c(3, 3)),
    list(coverage = c(0.999, 0.999), meanlog = -c(mmax * step, mmax), sdlog = c(3, 3))
  )
  for (face in faces) {
    w <- lnormHdiWidth(face$coverage, face$meanlog, face$sdlog)
    expect_equal(w[1], w[2], tolerance = 1e-11)
    ends <- lnormHdi(face$coverage, face$meanlog, face$sdlog)
    expect_equal(ends[1, ], ends[2, ], tolerance = 1e-11)
  }
})

test_that("the faults of the routine near coverage 1 are gone", {
  # Inside the old region the routine formed 1 + c, which keeps few digits
  # of 1 - c: 1.680e69 for 6.331e69 at the first row, 53% off at the second,
  # 3.7e-4 at the third (the fourth, one ulp of sdlog out, went to the edge
  # methods).  Exact values from mpmath (hdi_exact.py).
  cases <- data.frame(
    coverage = c(1 - 3 * 2^-53, 1 - 1e-15, 1 - 1e-12, 1 - 1e-12),
    sdlog = c(19.9, 19.9, 20, 20 + 2^-48),
    width = c(6.3305781417822708154e69, 4.3014792535008441159e68,
              1.2611796691546755297e61, 1.2611796691547070485e61))
  w <- lnormHdiWidth(cases$coverage, 0, cases$sdlog)
  expect_lt(max(abs(w / cases$width - 1)), 1e-12)
  # Across the old face in meanlog the width fell by 6.6% where it must
  # rise by a factor e^(2^-44).
  w <- lnormHdiWidth(1 - 2^-53, c(300, 300 + 2^-44), 20)
  expect_gte(w[2], w[1])
  expect_lt(w[2] / w[1] - 1, 1e-12)
})

# Walks across each face of the region kept by the routine: a grid in one
# input (coverage, meanlog or sdlog) from one side of the face to the other,
# the others fixed.  As the coverage grows the width and the upper end rise
# and the lower end falls; all three rise with meanlog; in sdlog each moves
# the way the sign of d ln q / ds at the face says (walks are chosen where
# that sign holds along the whole walk, which is checked).
#
# Monotonicity at a step is a claim only where the exact change over the
# step exceeds the errors that the two methods may make, each up to the
# bound max(1e-12, 16 eps kappa*): a step of one ulp changes a width by far
# less than that.  Each walk therefore takes steps of a whole number of ulps
# of the stepped input, sized so that |d ln q / dx| times the step exceeds
# twice the bound (with a margin of 1.5) for the width and both ends; at
# those steps no backward step at all is allowed.
face_walk <- function(vary, at, face, steps = 40L) {
  x0 <- face
  pt <- modifyList(list(coverage = 0.5, meanlog = 0, sdlog = 1), at)
  pt[[vary]] <- x0
  d <- sensitivities(pt$coverage, pt$meanlog, pt$sdlog)
  slope <- switch(vary, coverage = d$d_dc, sdlog = d$d_ds,
                  meanlog = list(width = 1, lower = 1, upper = 1))
  bound <- lapply(d$kappa, function(k) max(1e-12, 16 * 2^-53 * k))
  dx <- 1.5 * max(vapply(names(bound), function(q) 2 * bound[[q]] / abs(slope[[q]]), 0))
  ulp <- 2^(floor(log2(abs(x0))) - 52)
  n_ulps <- ceiling(dx / ulp)
  x <- x0 + (-steps:steps) * n_ulps * ulp
  grid <- modifyList(pt, setNames(list(x), vary))
  list(x = x, grid = grid, n_ulps = n_ulps, slope = slope)
}

test_that("widths and ends are monotone across every face of the region", {
  walks <- list(
    # The coverage faces.
    list("coverage", list(sdlog = 1), cmin),
    list("coverage", list(sdlog = 20, meanlog = 300), cmin),
    list("coverage", list(sdlog = 20, meanlog = -300), cmin),
    list("coverage", list(sdlog = cs / cmin), cmin),
    list("coverage", list(sdlog = 1), cmax),
    list("coverage", list(sdlog = 0.1, meanlog = 2), cmax),
    list("coverage", list(sdlog = 20), cmax),
    list("coverage", list(sdlog = 20, meanlog = 300), cmax),
    list("coverage", list(sdlog = 20, meanlog = -300), cmax),
    list("coverage", list(sdlog = 1.5 * cs / cmax), cmax),
    # The face coverage x sdlog = 0.004, crossed in coverage and in sdlog,
    # and its corner with the face c = 0.99.
    list("coverage", list(sdlog = 0.1), cs / 0.1),
    list("coverage", list(sdlog = 0.01, meanlog = -300), cs / 0.01),
    list("coverage", list(sdlog = 0.005, meanlog = 300), cs / 0.005),
    list("sdlog", list(coverage = 0.5), cs / 0.5),
    list("sdlog", list(coverage = 0.9, meanlog = 300), cs / 0.9),
    list("sdlog", list(coverage = cmax), cs / cmax),
    # The face sdlog = 0.004, outside the face above for coverage <= 0.99,
    # and so now edge methods on both sides (at coverage 1 - 2^-53, 968 of
    # 4,400 fine steps once went backwards there).
    list("sdlog", list(coverage = 1 - 2^-53), smin, FALSE),
    list("sdlog", list(coverage = 0.995, meanlog = -300), smin, FALSE),
    # The face sdlog = 20.
    list("sdlog", list(coverage = 0.95), smax),
    list("sdlog", list(coverage = 0.99, meanlog = 300), smax),
    list("sdlog", list(coverage = 0.1, meanlog = -300), smax),
    list("sdlog", list(coverage = 0.01), smax),
    # The faces |meanlog| = 300.
    list("meanlog", list(coverage = 0.95), mmax),
    list("meanlog", list(coverage = 0.95), -mmax),
    list("meanlog", list(coverage = 0.99, sdlog = 20), mmax),
    list("meanlog", list(coverage = 0.99, sdlog = 20), -mmax),
    list("meanlog", list(coverage = 1 - 2^-53, sdlog = 20), mmax, FALSE),
    list("meanlog", list(coverage = 0.01, sdlog = 20), -mmax),
    list("meanlog", list(coverage = 0.5, sdlog = 0.01), mmax)
  )
  for (wk in walks) {
    w <- face_walk(wk[[1]], wk[[2]], wk[[3]])
    g <- w$grid
    what <- sprintf("walk in %s across %g at (%s), steps of %g ulps", wk[[1]], wk[[3]],
                    paste(names(wk[[2]]), unlist(wk[[2]]), sep = " = ", collapse = ", "),
                    w$n_ulps)
    ends <- lnormHdi(g$coverage, g$meanlog, g$sdlog)
    value <- list(width = lnormHdiWidth(g$coverage, g$meanlog, g$sdlog),
                  lower = unname(ends[, "lower"]), upper = unname(ends[, "upper"]))
    # The direction of each quantity, the same at both ends of the walk.
    first <- lapply(g, function(v) if (length(v) > 1L) v[1] else v)
    last <- lapply(g, function(v) if (length(v) > 1L) v[length(v)] else v)
    s1 <- sensitivities(first$coverage, first$meanlog, first$sdlog)
    s2 <- sensitivities(last$coverage, last$meanlog, last$sdlog)
    for (q in names(value)) {
      dir <- sign(w$slope[[q]])
      if (wk[[1]] == "sdlog") {
        expect_identical(c(sign(s1$d_ds[[q]]), sign(s2$d_ds[[q]])), c(dir, dir),
                         label = paste(what, q, "direction"))
      }
      # A value below the normal range (the lower end at sdlog 20, say, all
      # along some walks) is only held to be 0 or subnormal; every step
      # between normal values goes the right way.
      v <- value[[q]]
      normal <- v >= 2^-1022
      step <- normal[-1] & normal[-length(v)]
      expect(all(is.finite(v) & v >= 0) && all(dir * diff(v)[step] > 0) &&
               (all(step) || q == "lower"),
             sprintf("%s: %s steps back at %d of %d steps", what, q,
                     sum(!(dir * diff(v)[step] > 0)), sum(step)))
    }
    # Each walk crosses the face: the routine on one side, the edge methods
    # on the other (but for the walks marked FALSE).
    out <- dravik:::edge_elements(g$coverage, rep_len(g$meanlog, length(w$x)),
                                  rep_len(g$sdlog, length(w$x)))
    crosses <- length(out) > 0 && length(out) < length(w$x)
    expect_identical(crosses, if (length(wk) > 3L) wk[[4]] else TRUE, label = what)
  }
})

test_that("widths grow with the coverage through every regime", {
  # Coverages from 1e-300 to 1 - 2^-53 cross the boundaries between the
  # series, the solution in k and the solution in h = k - sigma; meanlog
  # keeps every width within the double range.  (The edge methods are
  # called for every element, also for those the routine would take.)
  coverage <- unique(sort(c(10^seq(-300, -1, length.out = 300), seq(0.1, 0.9, by = 0.01),
                            1 - 10^seq(-2, -15.5, length.out = 100), 1 - 2^-53)))
  cases <- data.frame(sdlog = c(1e-200, 0.3, 1, 3, 15, 25), meanlog = c(700, 400, 400, 300, 300, 400))
  for (j in seq_len(nrow(cases))) {
    w <- dravik:::edge_hdi(coverage, rep(cases$meanlog[j], length(coverage)),
                           rep(cases$sdlog[j], length(coverage)))$width
    expect_true(all(is.finite(w) & w > 0) && all(diff(w) > 0),
                label = sprintf("increasing widths at sdlog %g", cases$sdlog[j]))
  }
})

test_that("a grid of extreme inputs gives ordered ends and no NaN, element by element", {
  grid <- expand.grid(
    coverage = c(0, 5e-324, 1e-310, 1e-100, 2^-53, 1e-10, 0.01, 0.5, 0.5 + 2^-53, 0.69,
                 0.9, 1 - 1e-10, 1 - 2^-53),
    sdlog = c(0, 5e-324, 1e-310, 1e-100, 1e-10, 0.004, 1, 1 + 2^-52, 2, 38.6, 40, 80, 1e10,
              1e154, 1e300, .Machine$double.xmax),
    meanlog = c(-1e308, -745, 0, 700, 1e308))
  ends <- lnormHdi(grid$coverage, grid$meanlog, grid$sdlog)
  w <- lnormHdiWidth(grid$coverage, grid$meanlog, grid$sdlog)
  expect_false(anyNA(w) || anyNA(ends))
  expect_true(all(w >= 0 & ends[, "lower"] <= ends[, "upper"]))
  # The edge methods are vectorised over elements of every regime at once:
  # each element must get the value it gets alone.
  e <- dravik:::edge_hdi(grid$coverage, grid$meanlog, grid$sdlog, ends = TRUE)
  alone <- vapply(seq_len(nrow(grid)), function(i)
    unlist(dravik:::edge_hdi(grid$coverage[i], grid$meanlog[i], grid$sdlog[i], ends = TRUE)),
    double(3))
  expect_identical(alone[1, ], e$width)
  expect_identical(alone[2, ], e$lower)
  expect_identical(alone[3, ], e$upper)
})
