# lnormMixHdi() over the workers of a future plan: slices of whole chunks of
# observations, whose rows, order, labels and warning are bit for bit those
# of the call in one process.  A small chunk size (100 draws times
# observations: 5 observations of 20 draws) cuts short inputs into many
# chunks and slices.

skip_if_not_installed("future")

set.seed(29)
s <- 20
n <- 203 # the slices do not fall on a multiple of the workers
groups <- ifelse(seq_len(s) %% 2 == 0, 0, 2.5)
mu <- outer(groups + rnorm(s, 0, 0.1), rnorm(n, 0, 0.3), "+")
mu[, 50] <- mu[, 50] * 0.01 # one group only
mu[3, 70] <- NA
sigma <- runif(s, 0.2, 0.4)
sg_bad <- matrix(sigma, s, n)
sg_bad[5, 120] <- -1
mix_cases <- list(
  `two groups, one sigma per draw` = list(0.9, mu, sigma),
  `several coverages, log scale` = list(c(1e-6, 0.5, 1 - 1e-9), mu, sigma, NULL, TRUE),
  `weights, and a negative sdlog` = list(0.8, mu, sg_bad, runif(s)),
  `weights by observation` = list(0.8, mu, sigma, matrix(rexp(s * n), s, n) * (runif(s) > 0.2))
)
run_mix_cases <- function() {
  lapply(mix_cases, function(a) with_warnings(do.call(lnormMixHdi, a)))
}
local({
  local_plan(future::sequential)
  mix_sequential <<- run_mix_cases()
})

test_that("the cases hold several intervals, missing and invalid observations", {
  r <- mix_sequential$`two groups, one sigma per draw`$value
  expect_true(any(duplicated(r$element)))
  expect_true(is.na(r$lower[r$element == "70"]))
  w <- mix_sequential$`weights, and a negative sdlog`
  expect_identical(w$warnings, "NaNs produced")
  expect_true(is.nan(w$value$lower[w$value$element == "120"]))
})

# Whether this process runs under valgrind, which preloads its own library.
under_valgrind <- grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

test_that("multisession workers give the rows of one process bit for bit", {
  local_plan(future::multisession, workers = 2)
  expect_identical(dravik:::parallel_workers(ceiling(n / 5), 1L), 2L)
  got <- run_mix_cases()
  for (case in names(mix_cases)) {
    expect_identical(got[[case]]$warnings, mix_sequential[[case]]$warnings, label = case)
    if (under_valgrind) {
      # valgrind runs this process's long double sums (sum(), rowSums()) in
      # double precision, the workers' natively: the last bits differ.
      expect_equal(got[[case]]$value, mix_sequential[[case]]$value, tolerance = 1e-13,
                   label = case)
      next
    }
    expect_identical(got[[case]]$value, mix_sequential[[case]]$value, label = case)
    for (col in c("lower", "upper", "mass", "density")) {
      expect_identical(writeBin(got[[case]]$value[[col]], raw()),
                       writeBin(mix_sequential[[case]]$value[[col]], raw()),
                       label = paste(case, col, "(bits)"))
    }
  }
})

test_that("rvars over the workers give the matrix call's rows", {
  skip_if_not_installed("posterior")
  local_plan(future::multisession, workers = 2)
  x <- posterior::rvar(mu, nchains = 2)
  want <- mix_sequential$`two groups, one sigma per draw`$value
  if (under_valgrind) {
    expect_equal(lnormMixHdi(0.9, x, posterior::rvar(sigma, nchains = 2)), want,
                 tolerance = 1e-13)
  } else {
    expect_identical(lnormMixHdi(0.9, x, posterior::rvar(sigma, nchains = 2)), want)
  }
})
