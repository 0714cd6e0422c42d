# rvar and distribution arguments: posterior's rvars in any argument and
# distributional's log-normals in meanlog give the values of the numeric
# call on their draws or parameters, bit for bit, in the shape posterior or
# the vector has.

# The draws of x brought to the shape of `zero` by posterior's own
# arithmetic (x + 0 is x, NA and NaN included), as plain values.
broadcast_by_posterior <- function(x, zero) as.vector(posterior::draws_of(x + zero))

test_that("rvar arguments give the numeric call's values in posterior's shapes", {
  skip_if_not_installed("posterior")
  rvar <- posterior::rvar
  draws_of <- posterior::draws_of
  set.seed(41)
  s <- 40
  draws <- function(d, f = rnorm, ...) array(f(s * prod(d), ...), c(s, d))
  named <- function(x, nm) {
    names(x) <- nm
    x
  }
  mat_names <- list(c("r1", "r2"), c("x", "y", "z"))
  with_dimnames <- function(x, dn) {
    dimnames(x) <- dn
    x
  }
  cases <- list(
    "vector, named" = list(
      args = list(0.9, named(rvar(draws(3), nchains = 2), c("a", "b", "c")),
                  rvar(draws(3, rgamma, 20, 20), nchains = 2)),
      dim = 3L, dimnames = list(c("a", "b", "c")), nchains = 2L),
    "matrix with dimnames" = list(
      args = list(0.8, with_dimnames(rvar(draws(c(2, 3)), nchains = 1), mat_names),
                  rvar(draws(c(2, 3), runif, 0.2, 2))),
      dim = c(2L, 3L), dimnames = mat_names, nchains = 1L),
    "length 1" = list(
      args = list(0.95, rvar(rnorm(s)), rvar(rgamma(s, 10, 10))),
      dim = 1L, dimnames = list(NULL), nchains = 1L),
    "several chains, sdlog alone an rvar" = list(
      args = list(0.9, 1.5, rvar(draws(4, runif, 0.1, 3), nchains = 4)),
      dim = 4L, dimnames = list(NULL), nchains = 4L),
    "a numeric partner of the same length, with names" = list(
      args = list(0.9, rvar(draws(3), nchains = 2), c(p = 0.5, q = 1, r = 2)),
      dim = 3L, dimnames = list(NULL), nchains = 2L),
    "a numeric partner named first" = list(
      args = list(0.9, c(p = 0.5, q = 1, r = 2), rvar(draws(3, runif, 0.2, 2))),
      dim = 3L, dimnames = list(c("p", "q", "r")), nchains = 1L),
    "a numeric vector broadcast along a matrix's columns" = list(
      args = list(0.9, rvar(draws(c(3, 2))), c(0.5, 1, 2)),
      dim = c(3L, 2L), dimnames = list(NULL, NULL), nchains = 1L),
    "a scalar rvar beside a vector rvar" = list(
      args = list(0.7, rvar(rnorm(s), nchains = 2), rvar(draws(5, runif, 0.1, 2), nchains = 2)),
      dim = 5L, dimnames = list(NULL), nchains = 2L),
    "a coverage rvar, a draw each" = list(
      args = list(rvar(draws(3, runif, 0.05, 0.99)), c(0, 1, 2), 0.8),
      dim = 3L, dimnames = list(NULL), nchains = 1L),
    "several numeric coverages over a scalar rvar" = list(
      args = list(c(lo = 0.5, hi = 0.9), rvar(rnorm(s)), 1.2),
      dim = 2L, dimnames = list(c("lo", "hi")), nchains = 1L),
    "a constant rvar (one draw) beside draws" = list(
      args = list(0.9, rvar(array(c(0, 1), c(1, 2))), rvar(draws(2, runif, 0.5, 1))),
      dim = 2L, dimnames = list(NULL), nchains = 1L),
    "integer draws" = list(
      args = list(0.9, rvar(array(sample(-3:3, 3 * s, TRUE), c(s, 3))), 1L),
      dim = 3L, dimnames = list(NULL), nchains = 1L),
    "length 1, named: the name kept beside numbers" = list(
      args = list(0.9, named(rvar(rnorm(s), nchains = 2), "b_Intercept"), 1),
      dim = 1L, dimnames = list("b_Intercept"), nchains = 2L),
    "length 1, named, beside a named number: the rvar's name, as in posterior" = list(
      args = list(c(x = 0.9), named(rvar(rnorm(s)), "b"), rvar(rgamma(s, 10, 10))),
      dim = 1L, dimnames = list("b"), nchains = 1L),
    "a numeric vector as long as the draws, paired with an rvar of that length" = list(
      args = list(0.9, rvar(draws(s)), runif(s, 0.5, 2)),
      dim = as.integer(s), dimnames = list(NULL), nchains = 1L),
    "a constant matrix with as many rows as draws, through as_rvar()" = list(
      args = list(0.9, posterior::as_rvar(matrix(rnorm(2 * s), s, 2)), rvar(rgamma(s, 10, 10))),
      dim = c(as.integer(s), 2L), dimnames = list(NULL, NULL), nchains = 1L),
    "coverages spanning every method of the edges" = list(
      args = list(rvar(draws(2, function(n) sample(c(0, 1e-3, 0.5, 0.995), n, TRUE))),
                  0, rvar(draws(2, function(n) 10^runif(n, -4, 1.5)))),
      dim = 2L, dimnames = list(NULL), nchains = 1L)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- case$args
    ndraws <- max(vapply(args, function(a) if (posterior::is_rvar(a)) posterior::ndraws(a) else 1L,
                         1L))
    zero <- rvar(array(0, c(ndraws, case$dim)), nchains = case$nchains)
    flat <- lapply(args, broadcast_by_posterior, zero = zero)
    for (log in c(FALSE, TRUE)) {
      label <- sprintf("%s, log = %s", name, log)
      w <- do.call(lnormHdiWidth, c(args, log = log))
      expect_s3_class(w, "rvar")
      expect_identical(as.vector(draws_of(w)), do.call(lnormHdiWidth, c(flat, log = log)),
                       label = label)
      expect_identical(dim(w), case$dim, label = label)
      expect_identical(dimnames(w), case$dimnames, label = label)
      expect_identical(posterior::nchains(w), case$nchains, label = label)
      expect_identical(posterior::ndraws(w), ndraws, label = label)

      e <- do.call(lnormHdi, c(args, log = log))
      expect_identical(as.vector(draws_of(e)), as.vector(do.call(lnormHdi, c(flat, log = log))),
                       label = label)
      expect_identical(dim(e), c(case$dim, 2L), label = label)
      expect_identical(dimnames(e), c(case$dimnames, list(c("lower", "upper"))), label = label)
      expect_identical(posterior::nchains(e), case$nchains, label = label)
    }
  }
})

test_that("the draws are those of the numeric call on draws_of(), attributes and all", {
  skip_if_not_installed("posterior")
  set.seed(42)
  mu <- posterior::rvar(array(rnorm(600), c(200, 3)), nchains = 4)
  names(mu) <- c("a", "b", "c")
  sigma <- posterior::rvar(array(rgamma(600, 5, 5), c(200, 3)), nchains = 4)
  dm <- posterior::draws_of(mu)
  ds <- posterior::draws_of(sigma)
  expect_identical(posterior::draws_of(lnormHdiWidth(0.9, mu, sigma)), lnormHdiWidth(0.9, dm, ds))
  ends <- lnormHdi(0.9, mu, sigma)
  want <- lnormHdi(0.9, dm, ds)
  expect_identical(posterior::draws_of(ends)[, , "lower"], array(want[, "lower"], dim(dm),
                                                                 dimnames(dm)))
  expect_identical(posterior::draws_of(ends)[, , "upper"], array(want[, "upper"], dim(dm),
                                                                 dimnames(dm)))
  # Indexing the result by name works as on any rvar.
  expect_identical(as.vector(posterior::draws_of(ends["b", "upper"])),
                   as.vector(posterior::draws_of(lnormHdi(0.9, mu["b"], sigma[2])[1, "upper"])))
})

test_that("NA, NaN and invalid draws give NA and NaN, with the numeric call's warning", {
  skip_if_not_installed("posterior")
  d <- array(c(0, NA, NaN, 1, 0.5, 2), c(6, 1))
  mu <- posterior::rvar(d)
  sigma <- posterior::rvar(array(c(1, 1, 1, -1, Inf, NA), c(6, 1)))
  expect_warning(w <- lnormHdiWidth(0.9, mu, sigma), "NaNs produced")
  want <- suppressWarnings(lnormHdiWidth(0.9, as.vector(d), c(1, 1, 1, -1, Inf, NA)))
  got <- as.vector(posterior::draws_of(w))
  expect_identical(got, want)
  expect_identical(is.na(got), c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE))
  expect_identical(is.nan(got), c(FALSE, FALSE, TRUE, TRUE, TRUE, FALSE))
  # The warning comes from the user's call.
  cond <- tryCatch(lnormHdi(0.9, mu, sigma), warning = identity)
  expect_identical(conditionCall(cond), quote(lnormHdi(0.9, mu, sigma)))
  expect_no_warning(lnormHdiWidth(0.9, mu, 1))
})

test_that("rvars of different chains give one chain, as in posterior, with a warning", {
  skip_if_not_installed("posterior")
  mu <- posterior::rvar(rnorm(40), nchains = 2)
  sigma <- posterior::rvar(runif(40, 0.5, 1), nchains = 4)
  expect_warning(w <- lnormHdiWidth(0.9, mu, sigma), "different numbers of chains \\(2 and 4\\)",
                 class = "dravik_warning")
  expect_identical(posterior::nchains(w), 1L)
  cond <- tryCatch(lnormHdi(0.9, mu, sigma), warning = identity)
  expect_identical(conditionCall(cond), quote(lnormHdi(0.9, mu, sigma)))
  expect_identical(as.vector(posterior::draws_of(w)),
                   lnormHdiWidth(0.9, as.vector(posterior::draws_of(mu)),
                                 as.vector(posterior::draws_of(sigma))))
})

test_that("rvars take the parallel path as numerics do, with the same values", {
  skip_if_not_installed("posterior")
  skip_if_not_installed("future")
  skip_on_os("windows") # plan(multicore)
  set.seed(43)
  mu <- posterior::rvar(array(rnorm(2000 * 3, 0, 2), c(2000, 3)), nchains = 4)
  sigma <- posterior::rvar(array(10^runif(2000 * 3, -3, 1.3), c(2000, 3)), nchains = 4)
  coverage <- posterior::rvar(array(sample(c(0.01, 0.5, 0.9, 0.999), 6000, TRUE), c(2000, 3)),
                              nchains = 4)
  local({
    local_plan(future::sequential)
    sequential <<- list(lnormHdiWidth(coverage, mu, sigma), lnormHdi(0.9, mu, sigma, log = TRUE))
  })
  local_plan(future::multicore, workers = 2)
  parallel <- list(lnormHdiWidth(coverage, mu, sigma), lnormHdi(0.9, mu, sigma, log = TRUE))
  for (i in 1:2) {
    expect_identical(posterior::draws_of(parallel[[i]]), posterior::draws_of(sequential[[i]]))
    expect_identical(posterior::nchains(parallel[[i]]), 4L)
  }
  expect_identical(as.vector(posterior::draws_of(parallel[[1]])),
                   lnormHdiWidth(as.vector(posterior::draws_of(coverage)),
                                 as.vector(posterior::draws_of(mu)),
                                 as.vector(posterior::draws_of(sigma))))
})

test_that("rvar arguments that cannot be used are errors that say why", {
  skip_if_not_installed("posterior")
  rvar <- posterior::rvar
  mu <- rvar(array(rnorm(30), c(10, 3)))
  bad_coverage <- rvar(array(c(rep(0.9, 10), 0.9, NA, rep(0.9, 8), rep(0.5, 9), 1), c(10, 3)))
  cases <- list(
    list(quote(lnormHdiWidth(0.9, mu, rvar(runif(20)))),
         "`meanlog` and `sdlog` are rvars with different numbers of draws \\(10 and 20\\)"),
    list(quote(lnormHdi(rvar(runif(5, 0.1, 0.9)), mu)),
         "`coverage` and `meanlog` are rvars with different numbers of draws \\(5 and 10\\)"),
    list(quote(lnormHdiWidth(0.9, mu, c(1, 2))),
         "cannot be broadcast to one shape: .*`meanlog` has shape \\[3\\], `sdlog` has shape \\[2\\]"),
    list(quote(lnormHdiWidth(0.9, rvar(array(0, c(10, 2, 3))), rvar(array(1, c(10, 3))))),
         "`meanlog` has shape \\[2,3\\], `sdlog` has shape \\[3\\]"),
    list(quote(lnormHdiWidth(bad_coverage, mu)),
         "`coverage` must lie in \\[0, 1\\) and not be missing; draw 2 of element \\[2\\] is missing \\(2 such draws\\)"),
    list(quote(lnormHdiWidth(rvar(c(0.5, 1.5)), 0)),
         "draw 2 is 1.5\\."),
    list(quote(lnormHdiWidth(0.9, rvar(letters[1:10]))),
         "`meanlog` must be a numeric rvar, not an rvar of factors"),
    list(quote(lnormHdiWidth(0.9, mu, "1")),
         "`sdlog` must be numeric or an rvar, not of type character"),
    list(quote(lnormHdiWidth(factor("a"), mu)),
         "`coverage` must be numeric or an rvar, not a factor"),
    list(quote(lnormHdiWidth(0.9, mu, tol = 1)),
         "`tol` must be at most"),
    list(quote(lnormHdiWidth(0.9, matrix(0, 10, 3), rvar(runif(10, 0.5, 1), nchains = 2))),
         paste0("`meanlog` is a numeric array of dimensions 10 x 3 beside rvars of 10 draws\\. ",
                ".*posterior::rvar\\(meanlog, nchains = 2\\).*posterior::as_rvar\\(meanlog\\)")),
    list(quote(lnormHdiWidth(0.9, matrix(0, 10, 3), rvar(array(1, c(10, 3))))),
         "`meanlog` is a numeric array of dimensions 10 x 3 beside rvars of 10 draws\\."),
    list(quote(lnormHdi(0.9, rvar(rnorm(10)), runif(10))),
         "`sdlog` is a numeric vector of length 10 beside rvars of 10 draws\\..*posterior::rvar\\(sdlog\\);"),
    list(quote(lnormHdi(0.9, mu, log = NA)),
         "`log` must be TRUE or FALSE")
  )
  for (case in cases) {
    cond <- expect_error(eval(case[[1]]), case[[2]], class = "dravik_error")
    expect_identical(conditionCall(cond), case[[1]])
  }
})

test_that("log-normal distribution vectors give the call on their parameters", {
  skip_if_not_installed("distributional")
  dist_lognormal <- distributional::dist_lognormal
  mu <- c(0.3, -1, 4)
  sigma <- c(0.7, 0.05, 2)
  d <- dist_lognormal(mu, sigma)
  named <- c(a = dist_lognormal(0.3, 0.7), b = dist_lognormal(-1, 0.05),
             c = dist_lognormal(4, 2))
  cases <- list(
    "unnamed" = list(list(0.9, d), list(0.9, mu, sigma)),
    "names kept" = list(list(0.9, named), list(0.9, c(a = 0.3, b = -1, c = 4), sigma)),
    "coverages recycled" = list(list(c(0.5, 0.9, 0.999), d), list(c(0.5, 0.9, 0.999), mu, sigma)),
    "one distribution, several coverages" = list(list(c(0.5, 0.95), d[1]),
                                                 list(c(0.5, 0.95), 0.3, 0.7)),
    "log = TRUE" = list(list(0.9, named, log = TRUE),
                        list(0.9, c(a = 0.3, b = -1, c = 4), sigma, log = TRUE)),
    "empty" = list(list(0.9, d[0]), list(0.9, double(0), double(0)))
  )
  for (name in names(cases)) {
    got <- cases[[name]][[1]]
    want <- cases[[name]][[2]]
    expect_identical(do.call(lnormHdiWidth, got), do.call(lnormHdiWidth, want), label = name)
    expect_identical(do.call(lnormHdi, got), do.call(lnormHdi, want), label = name)
  }
  expect_identical(rownames(lnormHdi(0.9, named)), c("a", "b", "c"))
})

test_that("distribution vectors give the parameters() route's values, read directly or not", {
  skip_if_not_installed("distributional")
  dist_lognormal <- distributional::dist_lognormal
  element_class <- c("dist_lognormal", "dist_default")
  by_hand <- function(...) structure(list(...), class = c("distribution", "vctrs_vctr", "list"))
  set.seed(44)
  d <- dist_lognormal(c(0.3, -1, 4), c(0.7, 0.05, 2))
  cases <- list(
    "plain" = list(d, TRUE),
    "named" = list(c(a = d[1], b = d[2], c = d[3]), TRUE),
    "one, named" = list(dist_lognormal(c(a = 0.5), 1), TRUE),
    "missing and NaN parameters" = list(dist_lognormal(c(NA, 1, NaN, 2), c(1, NA, 2, NaN)), TRUE),
    "infinite meanlog, point masses" = list(dist_lognormal(c(Inf, -Inf, 1), c(1, 1, 0)), TRUE),
    "integers" = list(dist_lognormal(1:3, 2L), TRUE),
    "subset and combined" = list(c(d[c(3, 1)], dist_lognormal(5, 1)), TRUE),
    "exp() of normals" = list(exp(distributional::dist_normal(c(0, 1), 2)), TRUE),
    "many" = list(dist_lognormal(rnorm(1000, 0, 50), 10^runif(1000, -3, 1.5)), TRUE),
    # Not the shape that distributional makes: parameters() reads them.
    "fields in another order" = list(
      by_hand(structure(list(sigma = 2, mu = 1), class = element_class)), FALSE),
    "integer fields" = list(
      by_hand(structure(list(mu = 1L, sigma = 2L), class = element_class)), FALSE),
    "a subclass of the vector" = list(structure(d, class = c("mydist", class(d))), FALSE)
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    p <- distributional::parameters(x)
    mu <- p[["mu"]]
    if (!is.null(names(x))) names(mu) <- names(x)
    direct <- dravik:::lognormal_fields(x)
    expect_identical(!is.null(direct), cases[[name]][[2]], label = name)
    for (coverage in list(0.9, c(0.5, 0.999), rep(0.8, length(x)))) {
      want <- suppressWarnings(lnormHdiWidth(coverage, mu, p[["sigma"]]))
      want_ends <- suppressWarnings(lnormHdi(coverage, mu, p[["sigma"]]))
      if (!is.null(names(x)) && length(coverage) == length(x)) {
        # The distributions' names beside an unnamed coverage of their
        # length (one beside one, say), where the numeric call takes the
        # attributes of `coverage`.
        names(want) <- names(x)
        rownames(want_ends) <- names(x)
      }
      expect_identical(suppressWarnings(lnormHdiWidth(coverage, x)), want, label = name)
      expect_identical(suppressWarnings(lnormHdi(coverage, x)), want_ends, label = name)
    }
  }
})

test_that("a distribution vector and an rvar coverage combine", {
  skip_if_not_installed("distributional")
  skip_if_not_installed("posterior")
  d <- c(a = distributional::dist_lognormal(0.3, 0.7), b = distributional::dist_lognormal(1, 2))
  coverage <- posterior::rvar(runif(20, 0.5, 0.99))
  w <- lnormHdiWidth(coverage, d)
  cd <- as.vector(posterior::draws_of(coverage))
  expect_identical(names(w), c("a", "b"))
  expect_identical(as.vector(posterior::draws_of(w)),
                   lnormHdiWidth(rep(cd, 2), rep(c(0.3, 1), each = 20), rep(c(0.7, 2), each = 20)))
})

test_that("distribution arguments that cannot be used are errors that say why", {
  skip_if_not_installed("distributional")
  d <- distributional::dist_lognormal(c(0, 1), 1)
  mixed <- c(d, distributional::dist_normal(0, 1), distributional::dist_gamma(2, 1))
  cases <- list(
    list(quote(lnormHdiWidth(0.9, mixed)),
         "`meanlog` must be a vector of log-normal distributions; element 3 is of family \"normal\" \\(2 such elements\\)"),
    list(quote(lnormHdi(0.9, c(d, NA))), "element 3 is missing\\."),
    list(quote(lnormHdi(0.9, c(distributional::dist_normal(1, 2), d))),
         "element 1 is of family \"normal\"\\."),
    list(quote(lnormHdiWidth(0.9, d, 1)), "`sdlog` must be left out when `meanlog` is a distribution"),
    list(quote(lnormHdiWidth(0.9, d, sdlog = c(1, 2))), "`sdlog` must be left out"),
    list(quote(lnormHdiWidth(0.9, 0, d)), "`sdlog` must be numeric or an rvar, not a distribution"),
    list(quote(lnormHdi(d)), "`coverage` must be numeric or an rvar, not a distribution"),
    list(quote(lnormHdiWidth(1, d)), "`coverage` must lie in \\[0, 1\\)")
  )
  for (case in cases) {
    cond <- expect_error(eval(case[[1]]), case[[2]], class = "dravik_error")
    expect_identical(conditionCall(cond), case[[1]])
  }
})

test_that("numeric calls load neither posterior nor distributional", {
  # A fresh R process with the libraries of this one: dravik as installed
  # for the tests, on the lean paths and the general one.
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- paste(
    "library(dravik)",
    "invisible(lnormHdiWidth(0.95, 0.3, 1.2)); invisible(lnormHdi(0.95, 0.3, 1.2))",
    "invisible(lnormHdiWidth(c(0.5, 0.9), c(0, NA), 1, progress = FALSE))",
    "invisible(suppressWarnings(lnormHdi(0.9, ts(c(0, 1)), -1)))",
    "invisible(lnormHdiWidth(0.9, structure(1, class = 'myclass')))",
    "cat(isNamespaceLoaded('posterior'), isNamespaceLoaded('distributional'))",
    sep = "; ")
  out <- system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(out[length(out)], "FALSE FALSE")
})
