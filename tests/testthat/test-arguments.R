# Arguments a user can trust: a tolerance that cannot give exact widths is
# refused, a chunk size too small to pay for its bookkeeping is raised,
# integer64 vectors are refused by name, and S4 numerics are treated as
# qlnorm() treats them.

test_that("every accepted tol gives the exact widths; a larger one is an error", {
  set.seed(51)
  n <- 300
  # (Coverages up to 0.99: nearer 1 the routine's rounding floor, not its
  # tolerance, sets the last digits.)
  coverage <- c(runif(n / 3, 0.01, 0.99), 1 - 10^-runif(n / 3, 1, 2), runif(n / 3, 0.3, 0.7))
  mu <- rnorm(n, 0, 3)
  sigma <- 10^runif(n, -2.3, 1.3)
  exact <- lnormHdiWidth(coverage, mu, sigma)
  # From the default down to the smallest double: the routine ends at its
  # rounding floor and the widths move in their last bits only.
  for (tol in c(1e-10, 2e-12, 1e-16, 1e-300, 2^-1074)) {
    w <- lnormHdiWidth(coverage, mu, sigma, tol = tol)
    expect_lt(max(abs(w / exact - 1)), 4e-13)
    ends <- lnormHdi(coverage, mu, sigma, tol = tol)
    expect_equal(ends[, "upper"] - ends[, "lower"], w, tolerance = 1e-12)
  }
  # A looser tolerance gives widths short of full accuracy (tol = 0.5 gave
  # 4.30 for the exact 5.16): refused, with the reason, on every path.
  for (tol in list(1.01e-10, 1e-8, 0.5, 1e300, 1L)) {
    for (f in list(lnormHdiWidth, lnormHdi)) {
      for (args in list(list(0.95), list(0.95, c(0, 1)), list(0.95, 0, 30))) {
        expect_error(do.call(f, c(args, tol = tol)),
                     "^`tol` must be at most 1e-10, not .*: it bounds the last Newton move",
                     class = "dravik_error")
      }
    }
  }
})

test_that("a chunk size below the floor is raised to it, with the same values", {
  set.seed(52)
  n <- 1000
  coverage <- sample(c(0.5, 0.95, 1e-20), n, replace = TRUE)
  mu <- rnorm(n, 0, 300)
  sigma <- 10^runif(n, -4, 2)
  whole <- lnormHdiWidth(coverage, mu, sigma)
  ends <- lnormHdi(coverage, mu, sigma)
  for (size in c(1, 7, 99, 100L, 333)) {
    old <- options(dravik.chunk_size = size)
    expect_identical(lnormHdiWidth(coverage, mu, sigma), whole, label = paste("size", size))
    expect_identical(lnormHdi(coverage, mu, sigma), ends, label = paste("size", size))
    options(old)
  }
  # Not a positive whole number: an error naming the option and the value,
  # on the lean path of short calls as on the general one.
  bad <- list(list(0, "0"), list(-5, "-5"), list(NA_real_, "NA"), list(2.5, "2.5"),
              list(99.5, "99.5"), list(Inf, "Inf"), list(NaN, "NaN"),
              list(NA, "of type logical"), list("100", "of type character"),
              list(c(100, 200), "of length 2"), list(factor(100), "a factor"))
  old <- options(dravik.chunk_size = NULL)
  on.exit(options(old))
  for (case in bad) {
    options(dravik.chunk_size = case[[1]])
    for (n in c(2, 150)) {
      expect_error(lnormHdiWidth(0.9, seq_len(n)),
                   sprintf("option `dravik.chunk_size` must be a single positive whole number, not %s.",
                           case[[2]]), fixed = TRUE, class = "dravik_error")
    }
  }
})

test_that("integer64 arguments are errors that name the argument", {
  # bit64's integer64 is a double vector holding the bits of 64-bit
  # integers; read as doubles they are numbers near 0.
  i64 <- structure(4.94065645841247e-323, class = "integer64") # the integer 10
  cases <- list(
    list(args = list(i64), arg = "coverage"),
    list(args = list(0.9, i64), arg = "meanlog"),
    list(args = list(0.9, 0, i64), arg = "sdlog"),
    list(args = list(0.9, 0, c(1, 2), tol = i64), arg = "tol")
  )
  for (case in cases) {
    for (f in list(lnormHdiWidth, lnormHdi)) {
      expect_error(do.call(f, case$args),
                   sprintf("^`%s` must be .*not an integer64 vector", case$arg),
                   class = "dravik_error")
    }
  }
  skip_if_not_installed("bit64")
  expect_error(lnormHdiWidth(0.9, 0, bit64::as.integer64(2)), "`sdlog` .*integer64",
               class = "dravik_error")
})

test_that("S4 numerics give what qlnorm() gives", {
  Num <- setClass("dravikTestNum", contains = "numeric", where = new.env())
  Meas <- setClass("dravikTestMeas", contains = "numeric",
                            slots = c(unit = "character"), where = new.env())
  cases <- list(
    "scalar S4 meanlog, plain coverage first" = list(0.5, Num(1), 1),
    "S4 sdlog, the first full-length"         = list(0.5, 0, Num(c(1, 2))),
    "S4 coverage"                             = list(Num(c(0.5, 0.9)), 0, 1),
    "S4 with a slot"                          = list(0.5, Meas(c(0, 1), unit = "mm"), 1),
    "S4 edge elements"                        = list(0.5, Num(c(0, 800)), 30)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    got <- do.call(lnormHdiWidth, args)
    want <- do.call(qlnorm, args)
    expect_identical(isS4(got), isS4(want), label = name)
    expect_identical(attributes(got), attributes(want), label = name)
    plain <- do.call(lnormHdiWidth, lapply(args, as.numeric))
    expect_identical(as.numeric(got), plain, label = name)
    if (isS4(want)) expect_true(is(got, class(want)), label = name)
    # lnormHdi() returns a matrix, whatever its arguments.
    ends <- do.call(lnormHdi, args)
    expect_false(isS4(ends))
    expect_identical(unname(ends), unname(do.call(lnormHdi, lapply(args, as.numeric))))
  }
})
