test_that("everyday widths are bit for bit those of the raw routine", {
  # Where the routine is exact (here coverage from 0.05, sdlog 0.1 to 10, a
  # moderate meanlog) the wrapper hands the elements to it unchanged, at any
  # tolerance it accepts.
  set.seed(11)
  mu <- rnorm(300, 0, 3)
  sigma <- 10^runif(300, -1, 1)
  for (c in c(0.05, 0.3, 0.95, 0.99)) {
    expect_bitwise(lnormHdiWidth(c, mu, sigma), fixed_covg(c, mu, sigma))
  }
  for (tol in c(1e-10, 3e-13, 1e-300)) {
    expect_bitwise(lnormHdiWidth(0.9, mu, sigma, tol = tol),
                   fixed_covg(0.9, mu, sigma, tol = tol))
  }
})

test_that("inputs longer than one chunk give the same widths", {
  set.seed(12)
  n <- 2500
  mu <- rnorm(n)
  sigma <- 10^runif(n, -2, 1)
  coverage <- sample(c(0.5, 0.8, 0.95), n, replace = TRUE)
  whole <- lnormHdiWidth(coverage, mu, sigma)
  withr_options <- options(dravik.chunk_size = 997)
  on.exit(options(withr_options), add = TRUE)
  chunked <- lnormHdiWidth(coverage, mu, sigma, progress = TRUE)
  expect_bitwise(chunked, whole)
  for (c in c(0.5, 0.8, 0.95)) {
    at <- coverage == c
    expect_bitwise(chunked[at], fixed_covg(c, mu[at], sigma[at]))
  }
})

test_that("parameters recycle like qlnorm", {
  cases <- list(
    list(0.9, 0, 1),
    list(c(0.5, 0.9, 0.95), 1, c(0.5, 1, 2)),
    list(0.8, c(-1, 0, 1, 2), c(0.3, 3)),
    list(c(0.2, 0.7), c(0, 1, 2), 1),
    list(0.95, 2, 1:4)
  )
  for (args in cases) {
    n <- max(lengths(args))
    full <- lapply(args, rep_len, n)
    expected <- vapply(seq_len(n), function(i)
      fixed_covg(full[[1]][i], full[[2]][i], full[[3]][i]), double(1))
    expect_bitwise(do.call(lnormHdiWidth, args), expected)
    expect_length(do.call(lnormHdiWidth, args), length(qlnorm(args[[1]], args[[2]], args[[3]])))
  }
})

test_that("integers are accepted and zero length gives numeric(0)", {
  expect_bitwise(lnormHdiWidth(0.9, 1L, 2L), lnormHdiWidth(0.9, 1, 2))
  expect_identical(lnormHdiWidth(numeric(0)), numeric(0))
  expect_identical(lnormHdiWidth(0.9, numeric(0), 1:3), numeric(0))
  expect_identical(lnormHdiWidth(0.9, 0, integer(0)), numeric(0))
})

test_that("names and dimensions come from the first full-length argument", {
  w <- lnormHdiWidth(0.9, c(a = 0, b = 1))
  expect_named(w, c("a", "b"))
  m <- matrix(c(0.5, 1, 2, 3), 2)
  expect_identical(dim(lnormHdiWidth(0.9, 0, m)), c(2L, 2L))
  expect_named(lnormHdiWidth(c(p = 0.5, q = 0.9), c(x = 0, y = 1)), c("p", "q"))
})

test_that("missing and invalid parameters are handled per element", {
  mu <- c(0, NA, NaN, 0, 0, 0, 0, Inf, -Inf, 0)
  sigma <- c(1, 1, 1, NA, NaN, -1, Inf, 1, 1, 0)
  expect_warning(w <- lnormHdiWidth(0.95, mu, sigma), "^NaNs produced$")
  expect_identical(is.na(w), c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(is.nan(w), c(FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(w[8:10], c(Inf, 0, 0))
  expect_bitwise(w[1], fixed_covg(0.95, 0, 1))
})

test_that("missing parameters alone give NA without a warning", {
  expect_no_warning(w <- lnormHdiWidth(0.9, c(NA, 0), c(1, NA)))
  expect_identical(w, c(NA_real_, NA_real_))
})

test_that("NaN from valid parameters warns once", {
  # A point mass at +Inf: its width is Inf - Inf.
  expect_warning(w <- lnormHdiWidth(0.95, c(0, Inf, Inf), c(1, 0, 0)), "^NaNs produced$")
  expect_identical(is.nan(w), c(FALSE, TRUE, TRUE))
  # Large sdlog no longer overflows into NaN: the width is exact.
  expect_no_warning(w <- lnormHdiWidth(0.95, 0, c(26.5, 30)))
  expect_true(all(is.finite(w) & w > 0))
})

test_that("invalid parameters never reach the routine", {
  # A negative sdlog would be a valid start for the routine's bracket and
  # give a number; the wrapper must give NaN instead.
  expect_true(is.finite(fixed_covg(0.5, 0, -0.5)))
  expect_warning(expect_identical(lnormHdiWidth(0.5, 0, -0.5), NaN))
})

test_that("bad arguments are errors that name the argument", {
  cases <- list(
    list(args = list("0.9"), message = "`coverage` must be numeric, not of type character"),
    list(args = list(0.9, "a"), message = "`meanlog` must be numeric"),
    list(args = list(0.9, 0, factor(1)), message = "`sdlog` must be numeric, not a factor"),
    list(args = list(0.9, 0, list(1)), message = "`sdlog` must be numeric, not of type list"),
    list(args = list(NULL), message = "`coverage` must be numeric, not NULL"),
    list(args = list(1), message = "`coverage` must lie in \\[0, 1\\).*element 1 is 1"),
    list(args = list(c(0.5, -0.1)), message = "`coverage`.*element 2 is -0.1"),
    list(args = list(c(0.5, NA)), message = "`coverage`.*element 2 is missing"),
    list(args = list(NaN), message = "`coverage`.*element 1 is NaN\\.$"),
    list(args = list(c(0.5, NaN, NA)), message = "`coverage`.*element 2 is NaN \\(2 such"),
    list(args = list(NA), message = "`coverage`.*element 1 is missing"),
    list(args = list(0.9, tol = NaN), message = "`tol`.*not NaN\\.$"),
    list(args = list(Inf), message = "`coverage`.*element 1 is Inf"),
    list(args = list(0.9, tol = 0), message = "`tol` must be a single number in \\(0, 1e-10\\], not 0"),
    list(args = list(0.9, tol = -1), message = "`tol`.*not -1"),
    list(args = list(0.9, tol = NA_real_), message = "`tol`.*not NA"),
    list(args = list(0.9, tol = Inf), message = "`tol`.*not Inf"),
    list(args = list(0.9, tol = c(1e-8, 1e-9)), message = "`tol`.*not of length 2"),
    list(args = list(0.9, tol = "1e-8"), message = "`tol`.*not of type character"),
    list(args = list(0.9, progress = NA), message = "`progress` must be TRUE or FALSE")
  )
  for (case in cases) {
    for (f in list(lnormHdiWidth, lnormHdi)) {
      expect_error(do.call(f, case$args), case$message, class = "dravik_error")
    }
  }
})

test_that("errors are reported from the user's call", {
  err <- tryCatch(lnormHdiWidth(2), error = identity)
  expect_identical(err$call, quote(lnormHdiWidth(2)))
})

test_that("a bad chunk-size option is an error", {
  old <- options(dravik.chunk_size = 0)
  on.exit(options(old))
  expect_error(lnormHdiWidth(0.9, c(0, 1)), "option `dravik.chunk_size`",
               class = "dravik_error")
  expect_error(lnormHdiWidth(0.9, c(0, 1)), "must be a single positive whole number")
})

test_that("recycling across chunk boundaries keeps every element in place", {
  # Lengths that do not divide the chunk size: the last chunk of a recycled
  # argument starts part-way through it.
  old <- options(dravik.chunk_size = 1000)
  on.exit(options(old))
  n <- 1700
  mu <- seq(-1, 1, length.out = 700)
  sigma <- rep_len(c(0.2, 0.9, 1.7), n)
  coverage <- c(0.5, 0.95)
  expected <- fixed_covg(0.5, rep_len(mu, n), rep_len(sigma, n))
  odd <- seq(2, n, by = 2)
  expected[odd] <- fixed_covg(0.95, rep_len(mu, n)[odd], rep_len(sigma, n)[odd])
  expect_bitwise(lnormHdiWidth(coverage, mu, sigma), expected)
})

test_that("long calls show a progress bar unless it is turned off", {
  old <- options(dravik.chunk_size = 1000, cli.progress_show_after = 0)
  on.exit(options(old))
  s <- rep(1, 5000)
  shown <- capture.output(w <- lnormHdiWidth(0.9, 0, s, progress = TRUE), type = "message")
  expect_true(any(grepl("Computing interval widths", shown)))
  expect_bitwise(w, fixed_covg(0.9, rep(0, 5000), s))
  expect_length(capture.output(invisible(lnormHdiWidth(0.9, 0, s, progress = FALSE)),
                               type = "message"), 0)
  options(dravik.progress = FALSE)
  expect_length(capture.output(invisible(lnormHdiWidth(0.9, 0, s)), type = "message"), 0)
})
