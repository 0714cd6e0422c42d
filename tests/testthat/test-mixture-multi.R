# The few-interval fast path of lnormMixHdi() (mixture-taylor-multi.R):
# on separated clusters of draws its regions are the general method's,
# and where it cannot certify a row the general method answers.

skip_if_not("lnormMixHdi" %in% getNamespaceExports("dravik"),
            "lnormMixHdi() is not in this build of dravik")

# Draws of a regression-like posterior in clusters: cluster j shifted by
# shift[j] on the log scale; one sdlog per draw.
clustered <- function(S, shift, share, sd_scale = 0.4, n_obs = 3, seed = 5) {
  set.seed(seed)
  sigma <- sd_scale * sqrt(58 * 0.36 / rchisq(S, 58))
  alpha <- 1 + rnorm(S, 0, 0.08)
  beta <- 0.4 + rnorm(S, 0, 0.06)
  group <- sample(seq_along(shift), S, replace = TRUE, prob = share)
  x <- seq(-1, 1, length.out = n_obs)
  list(meanlog = outer(alpha + shift[group], rep(1, n_obs)) + outer(beta, x), sdlog = sigma)
}

# The new path's rows and the general method's on the same rows.
both <- function(cv, MU, SG, w, sg_draws = NULL) {
  list(fast = dravik:::mix_taylor_multi(MU, SG, w, rep(cv, nrow(MU)), TRUE, sg_draws),
       gen = dravik:::mix_general(MU, SG, w, rep(cv, nrow(MU)), TRUE)$res)
}

test_that("the few-interval path gives the general method's regions", {
  # shift, share, coverage, weights?, matrix sdlog?
  cases <- list(
    list(shift = c(0, 2.5), share = c(0.5, 0.5), cv = 0.5),
    list(shift = c(0, 2.5), share = c(0.5, 0.5), cv = 0.9),
    list(shift = c(0, 2.5), share = c(0.7, 0.3), cv = 0.99),
    list(shift = c(0, 2.5), share = c(0.5, 0.5), cv = 1 - 1e-9),
    list(shift = c(0, 2, 4.5), share = c(0.3, 0.4, 0.3), cv = 0.9),
    list(shift = c(0, 2, 4.5), share = c(0.3, 0.4, 0.3), cv = 0.5, weights = TRUE),
    list(shift = c(0, 2.5, 5), share = c(0.4, 0.4, 0.2), cv = 0.9, matrix = TRUE),
    # The third cluster's peak below the level: two intervals of three
    # clusters.
    list(shift = c(0, 2.5, 5), share = c(0.48, 0.48, 0.04), cv = 0.8)
  )
  taken <- 0L
  for (case in cases) {
    d <- clustered(600, case$shift, case$share)
    S <- length(d$sdlog)
    w <- if (isTRUE(case$weights)) { set.seed(2); x <- runif(S); x / sum(x) } else rep(1 / S, S)
    MU <- t(d$meanlog)
    SG <- matrix(d$sdlog, nrow(MU), S, byrow = TRUE)
    sg_draws <- d$sdlog
    if (isTRUE(case$matrix)) {
      SG <- SG * matrix(exp(seq(-0.1, 0.1, length.out = nrow(MU))), nrow(MU), S)
      sg_draws <- NULL
    }
    r <- both(case$cv, MU, SG, w, sg_draws)
    for (i in seq_len(nrow(MU))) {
      f <- r$fast[[i]]
      g <- r$gen[[i]]
      if (is.null(f)) next
      taken <- taken + 1L
      info <- sprintf("shift %s, coverage %g, row %d", toString(case$shift), case$cv, i)
      expect_identical(length(f$lower), length(g$lower), info = info)
      if (length(f$lower) != length(g$lower)) next
      # Ends near a lower mode are set by the level to some 1e-14 in
      # either method (the level over a small slope there).
      expect_lt(max(abs(c(f$lower - g$lower, f$upper - g$upper))), 5e-14, label = info)
      expect_lt(max(abs(f$mass / g$mass - 1)), 1e-11, label = info)
      expect_lt(abs(sum(f$mass) - case$cv), 1e-14, label = info)
      expect_lt(max(abs(f$density - g$density) / pmax(1, abs(g$density))), 1e-13, label = info)
      expect_identical(length(unique(f$density)), 1L)
    }
    if (length(case$shift) == 3L && case$share[3L] < 0.1) {
      expect_true(all(vapply(r$fast, function(x) is.null(x) || length(x$lower) == 2L, NA)))
    }
  }
  # The path answers most of these rows (not a count to keep: a check
  # that the table exercises it at all).
  expect_gt(taken, 0L)
})

test_that("the few-interval path leaves to the general method what it cannot certify", {
  d <- clustered(400, c(0, 2.5), c(0.5, 0.5))
  S <- length(d$sdlog)
  w <- rep(1 / S, S)
  MU <- t(d$meanlog)
  SG <- matrix(d$sdlog, nrow(MU), S, byrow = TRUE)
  # One cluster (the one-interval path's), a small coverage, many
  # clusters: declined at the start.
  one <- dravik:::mix_taylor_multi(MU - 2.5 * (MU > 2.2), SG, w, rep(0.9, nrow(MU)), TRUE, d$sdlog)
  expect_true(all(vapply(one, is.null, NA)))
  small <- dravik:::mix_taylor_multi(MU, SG, w, rep(0.1, nrow(MU)), TRUE, d$sdlog)
  expect_true(all(vapply(small, is.null, NA)))
  many <- matrix(rep(seq(0, 20, by = 2.5), length.out = S), nrow(MU), S, byrow = TRUE)
  expect_true(all(vapply(dravik:::mix_taylor_multi(many, SG, w, rep(0.9, nrow(MU)), TRUE, d$sdlog),
                         is.null, NA)))
  # Clusters close (shift 1.1 to 1.6 against sdlog near 0.24): where the
  # path declines (one cluster at the start), lnormMixHdi() gives the
  # general method's answer; where it answers, the same intervals.
  for (shift in c(1.1, 1.3, 1.6)) {
    dd <- clustered(400, c(0, shift), c(0.5, 0.5))
    MU2 <- t(dd$meanlog)
    SG2 <- matrix(dd$sdlog, nrow(MU2), S, byrow = TRUE)
    for (cv in c(0.5, 0.8)) {
      r <- both(cv, MU2, SG2, w, dd$sdlog)
      got <- lnormMixHdi(cv, dd$meanlog, dd$sdlog, log = TRUE)
      gen_n <- vapply(r$gen, function(x) length(x$lower), 0L)
      expect_identical(as.vector(table(factor(got$element, levels = seq_len(nrow(MU2))))), gen_n)
      ref <- unlist(lapply(r$gen, `[[`, "lower"))
      expect_lt(max(abs(got$lower - ref)), 5e-14)
    }
  }
})

test_that("the certificate declines ends that solve the equations but are not the region", {
  # Three clusters, three intervals at 0.9; a start that merges the first
  # two intervals leads Newton's method to ends of equal density holding
  # the coverage, whose first interval spans the gap between two modes,
  # where g falls below the level: no certificate, so the row is left.
  d <- clustered(600, c(0, 2.5, 5), c(0.4, 0.4, 0.2))
  S <- length(d$sdlog)
  w <- rep(1 / S, S)
  MU <- t(d$meanlog)
  SG <- matrix(d$sdlog, nrow(MU), S, byrow = TRUE)
  gen <- dravik:::mix_general(MU, SG, w, rep(0.9, nrow(MU)), TRUE)$res
  expect_true(all(vapply(gen, function(x) length(x$lower), 0L) == 3L))
  Y0 <- t(vapply(gen, function(x) c(rbind(x$lower, x$upper))[c(1, 4, 5, 6)], double(4)))
  by_draw <- dravik:::taylor_by_draw(d$sdlog, w)
  merged <- dravik:::multi_rows(MU, SG, w, rep(0.9, nrow(MU)), TRUE, by_draw, Y0)
  expect_true(all(vapply(merged, is.null, NA)))
  # From the right start the same rows are answered.
  Y3 <- t(vapply(gen, function(x) c(rbind(x$lower, x$upper)), double(6)))
  right <- dravik:::multi_rows(MU, SG, w, rep(0.9, nrow(MU)), TRUE, by_draw, Y3)
  expect_false(any(vapply(right, is.null, NA)))
})

test_that("the few-interval path's rows on the natural scale are the general method's", {
  d <- clustered(500, c(0, 2.5), c(0.5, 0.5))
  S <- length(d$sdlog)
  w <- rep(1 / S, S)
  MU <- t(d$meanlog)
  SG <- matrix(d$sdlog, nrow(MU), S, byrow = TRUE)
  for (cv in c(0.5, 0.9)) {
    got <- lnormMixHdi(cv, d$meanlog, d$sdlog)
    fast <- dravik:::mix_taylor_multi(MU, SG, w, rep(cv, nrow(MU)), FALSE, d$sdlog)
    expect_false(any(vapply(fast, is.null, NA)))
    gen <- dravik:::mix_general(MU, SG, w, rep(cv, nrow(MU)), FALSE)$res
    for (field in c("lower", "upper", "mass", "density")) {
      ref <- unlist(lapply(gen, `[[`, field))
      expect_lt(max(abs(got[[field]] / ref - 1)), 1e-11, label = field)
      expect_identical(got[[field]], unlist(lapply(fast, `[[`, field)))
    }
  }
})
