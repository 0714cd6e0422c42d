# Types, missing values and attributes as R's own distribution functions
# have them: qlnorm(), called with the same arguments, is the model.

test_that("types, missing values and attributes follow qlnorm()", {
  m <- matrix(c(0.5, 1, 2, 3), 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  cases <- list(
    "logical NA meanlog"       = list(0.9, NA, 1),
    "all-NA data frame column" = list(0.9, data.frame(x = c(NA, NA))$x, 1),
    "TRUE is 1"                = list(0.9, TRUE, TRUE),
    "NaN gives NaN"            = list(0.9, c(0, NaN, 1), 1),
    "NA_real_ gives NA"        = list(0.9, c(0, NA_real_, 1), c(1, 1, NaN)),
    "NA and NaN together"      = list(0.9, c(NA, NaN, 0), c(NaN, NA, NA)),
    "integer parameters"       = list(0.5, 1:3, 2L),
    "logical coverage FALSE"   = list(FALSE, 0, 1),
    "names of the first full"  = list(c(p = 0.5, q = 0.9), c(x = 0, y = 1)),
    "names from a later one"   = list(0.9, 0, c(a = 1, b = 2)),
    "a time series"            = list(0.9, ts(c(0, 0.5, 1, 1.5), start = 2000), 1),
    "custom attributes"        = list(0.9, structure(c(0, 1), unit = "log-mm"), 1),
    "a matrix"                 = list(0.9, 0, m),
    "a classed double"         = list(0.9, structure(c(0, 1), class = "myclass"), 1)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    got <- do.call(lnormHdiWidth, args)
    want <- do.call(qlnorm, args)
    expect_identical(attributes(got), attributes(want), label = name)
    expect_identical(is.na(got), is.na(want), label = name)
    expect_identical(is.nan(got), is.nan(want), label = name)
  }
})

test_that("values of a logical or integer argument are those of its doubles", {
  expect_identical(lnormHdiWidth(0.9, TRUE, 2L), lnormHdiWidth(0.9, 1, 2))
  expect_identical(lnormHdiWidth(c(FALSE, 0.5), NA, 1), c(NA_real_, NA_real_))
  expect_error(lnormHdiWidth(TRUE), "element 1 is 1", class = "dravik_error")
})

test_that("lnormHdi() gives NA and NaN in both ends", {
  ends <- lnormHdi(0.9, c(NA, NaN, 0), 1)
  expect_identical(is.nan(ends[, "lower"]), c(FALSE, TRUE, FALSE))
  expect_identical(is.na(ends[, "upper"]), c(TRUE, TRUE, FALSE))
})

test_that("errors and the warning show the user's call", {
  cases <- list(
    quote(lnormHdiWidth()),
    quote(lnormHdi()),
    quote(lnormHdiWidth(2)),
    quote(lnormHdiWidth(0.5, "a")),
    quote(lnormHdi(0.5, tol = -1))
  )
  for (call in cases) {
    err <- tryCatch(eval(call), error = identity)
    expect_s3_class(err, "dravik_error")
    expect_identical(err$call, call)
  }
  expect_match(tryCatch(lnormHdiWidth(), error = conditionMessage),
               "argument \"coverage\" is missing, with no default")
  w <- tryCatch(lnormHdiWidth(0.9, 0, -1), warning = identity)
  expect_identical(conditionMessage(w), "NaNs produced")
  expect_identical(conditionCall(w), quote(lnormHdiWidth(0.9, 0, -1)))
})

test_that("a bad progress option is blamed on the option", {
  # (A chunk size below 100 is raised to 100: 200 elements make two chunks.)
  old <- options(dravik.progress = "yes", dravik.chunk_size = 10)
  on.exit(options(old))
  err <- tryCatch(lnormHdiWidth(0.9, 0, rep(1, 200)), error = identity)
  expect_s3_class(err, "dravik_error")
  expect_match(conditionMessage(err), "option `dravik.progress` must be TRUE or FALSE")
  expect_identical(err$call, quote(lnormHdiWidth(0.9, 0, rep(1, 200))))
  # The argument itself is blamed when it is the argument that is wrong.
  expect_error(lnormHdiWidth(0.9, progress = "yes"), "^`progress` must be TRUE or FALSE")
})

test_that("the lean path and the general path agree", {
  # A single plain element takes the lean path; the same element with a
  # name, or with progress given, takes the general one.
  set.seed(5)
  for (i in 1:50) {
    c <- runif(1, 0.01, 0.999)
    mu <- rnorm(1, 0, 5)
    s <- 10^runif(1, -3, 1)
    lean <- lnormHdiWidth(c, mu, s)
    expect_identical(lean, unname(lnormHdiWidth(c, c(a = mu), s)))
    expect_identical(lean, lnormHdiWidth(c, mu, s, progress = FALSE))
    expect_identical(lean, lnormHdiWidth(c, c(mu, mu), s)[1])
  }
})
