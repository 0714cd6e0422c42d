# The lean paths of single calls return what the general path returns: the
# same bits, attributes, warnings and errors.  The general path is called
# here as the functions call it once the lean paths decline.

general_path <- function(ends, coverage, meanlog = 0, sdlog = 1, tol = 1e-10,
                         progress = FALSE, log = FALSE) {
  given <- !missing(progress)
  dravik:::check_arguments(coverage, meanlog, sdlog, tol, progress, given, NULL, log)
  dravik:::hdi_values(coverage, meanlog, sdlog, tol, ends = ends, progress, NULL, log)
}

# Value, warnings and error of a call, without the calls they name.
outcome <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) list(error = conditionMessage(e), class = class(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

test_that("single calls give the general path's values, attributes, warnings and errors", {
  ulp <- 2^-52
  named <- c(a = 0.95)
  m <- matrix(0.9, 1, 1, dimnames = list("r", "c"))
  tagged <- structure(0.5, note = "kept")
  cases <- list(
    # inside the routine's region, and on and just beyond each of its faces
    list(0.95, 0.3, 1.2), list(0.5), list(0.01, 0, 1), list(0.01 * (1 - ulp), 0, 1),
    list(0.99, 0, 1), list(0.99 * (1 + ulp), 0, 1), list(0.5, 0, 0.004),
    list(0.5, 0, 0.004 * (1 - ulp)), list(0.5, 0, 20), list(0.5, 0, 20 * (1 + ulp)),
    list(0.5, 300, 1), list(0.5, 300 * (1 + ulp), 1), list(0.5, -300, 1),
    list(0.5, -300 * (1 + ulp), 1), list(0.4, 0, 0.01), list(0.39, 0, 0.01),
    # outside it: each method of the edges, points and infinite meanlogs
    list(1e-3, 0.3, 1.2), list(1e-3, 0.3, 5), list(0.3, 0.3, 30), list(0.95, 0.3, 30),
    list(0.95, 400, 1.2), list(0.95, 0.3, 1e-3), list(1 - 1e-12, 0, 2), list(1e-300, 5, 1),
    list(0.95, 1e300, 1e150), list(0, 1, 1), list(0.9, 1, 0), list(0.9, -Inf, 1),
    list(0.9, Inf, 1), list(0.9, Inf, 0), list(0, Inf, 1),
    # integers, logicals and attributes
    list(0L, 0L, 1L), list(0.95, 0L, 1L), list(0.95, TRUE, TRUE), list(FALSE, 0, 1),
    list(0.95, 1L, 30L), list(named, 0.3, 1.2), list(named, 0.3, 30), list(0.95, c(b = 1), 1),
    list(0.95, 1, c(b = 1)), list(m, 0, 1), list(m, 0, 50), list(tagged, 0, 1),
    list(c(a = 0.9), c(b = 0), c(c = 2)),
    # missing and invalid parameters
    list(0.95, NA, 1), list(0.95, NaN, 1), list(0.95, 0, NA), list(0.95, 0, NaN),
    list(0.95, 0, -1), list(0.95, 0, Inf), list(0.95, NA_integer_, 1L), list(0.95, 0, NA),
    # bad arguments
    list(1), list(-0.1), list(NA), list(NaN), list(TRUE), list("0.9"), list(0.9, "a"),
    list(0.9, 0, factor(1)), list(NULL), list(0.9, 0, list(1)), list(numeric(0))
  )
  extras <- list(list(), list(progress = TRUE), list(progress = FALSE), list(tol = 1e-12),
                 list(tol = 1e-9), list(tol = NA_real_), list(tol = 1L), list(progress = NA),
                 list(progress = "no"), list(log = NA), list(log = 1), list(tol = c(1e-12, 1e-12)))
  for (case in cases) {
    for (extra in extras) {
      for (lg in list(NULL, FALSE, TRUE)) {
        args <- c(case, extra, if (!is.null(lg) && is.null(extra$log)) list(log = lg))
        label <- paste(deparse(args), collapse = " ")
        expect_identical(outcome(do.call(lnormHdiWidth, args)),
                         outcome(do.call(general_path, c(list(FALSE), args))), label = label)
        expect_identical(outcome(do.call(lnormHdi, args)),
                         outcome(do.call(general_path, c(list(TRUE), args))), label = label)
      }
    }
  }
})

test_that("the lean paths send the routine the elements that the chunks send it", {
  # On and just beyond each face of the routine's region (edges.R): a
  # single call gives the routine's bits where edge_elements() keeps the
  # element with the routine, and those of the methods of the edges where
  # it does not; and it takes the largest tol of the general path.
  ulp <- 2^-52
  faces <- list(c(0.01, 0, 1), c(0.01 * (1 - ulp), 0, 1), c(0.99, 0, 1),
                c(0.99 * (1 + ulp), 0, 1), c(0.5, 0, 0.004), c(0.5, 0, 0.004 * (1 - ulp)),
                c(0.5, 0, 20), c(0.5, 0, 20 * (1 + ulp)), c(0.5, 300, 1),
                c(0.5, 300 * (1 + ulp), 1), c(0.5, -300, 1), c(0.5, -300 * (1 + ulp), 1),
                c(0.4, 0, 0.01), c(0.39, 0, 0.01))
  inside <- vapply(faces, function(f) is.null(dravik:::edge_elements(f[1], f[2], f[3])), NA)
  expect_true(any(inside) && !all(inside))
  for (i in seq_along(faces)) {
    f <- faces[[i]]
    expected <- if (inside[i]) fixed_covg(f[1], f[2], f[3]) else
      dravik:::edge_hdi(f[1], f[2], f[3])$width
    expect_identical(lnormHdiWidth(f[1], f[2], f[3]), expected,
                     label = paste(format(f, digits = 17), collapse = ", "))
  }
  tol_max <- dravik:::tol_max
  expect_identical(lnormHdiWidth(0.9, 0, 1, tol = tol_max), lnormHdiWidth(0.9))
  expect_error(lnormHdiWidth(0.9, 0, 1, tol = tol_max * (1 + ulp)), class = "dravik_error")
  expect_error(lnormHdi(0.9, 0, 1, tol = tol_max * (1 + ulp)), class = "dravik_error")
})

test_that("one element of the edges gives the bits of the vectorised call on many", {
  # Single calls take the lean path, where the methods of the edges run on
  # one element (their scalar shortcuts: pmax2(), if_else(), the index of a
  # single element); the call on all the elements runs them on vectors.
  set.seed(61)
  n <- 4000
  cov <- c(runif(n / 4), 10^-runif(n / 4, 0, 300), 1 - 10^-runif(n / 4, 0, 15.9),
           sample(c(0, 1e-3, 0.3, 0.5, 0.69, 0.95, 0.99, 0.999), n / 4, TRUE))
  s <- sample(c(10^runif(n / 2, -12, 3), 10^runif(n / 4, -300, 300),
                rep(c(0, 1, 30, 40, 80, 1e-3), length.out = n / 4)))
  mu <- sample(c(rnorm(n / 2, 0, 500), rep(c(0, Inf, -Inf, 1e300), length.out = n / 2)))
  for (lg in c(FALSE, TRUE)) {
    want <- suppressWarnings(lnormHdiWidth(cov, mu, s, log = lg))
    got <- vapply(seq_len(n), function(i) {
      suppressWarnings(lnormHdiWidth(cov[i], mu[i], s[i], log = lg))
    }, 0)
    expect_identical(got, want)
    want <- suppressWarnings(lnormHdi(cov, mu, s, log = lg))
    got <- t(vapply(seq_len(n), function(i) {
      suppressWarnings(lnormHdi(cov[i], mu[i], s[i], log = lg))
    }, c(0, 0)))
    expect_identical(unname(got), unname(want))
  }
})
