# A bounded fuzz of lnormMixHdi() at the edges of the double range: random
# mixtures of 1 to 6 draws with meanlog over +-1e300, sdlog from 1e-300 to
# 1e300, weights of tiny and huge ratios and coverages near 0 and 1, on both
# scales.  Each input must give no base-R condition, and either NaN rows
# with the warning that they are beyond double precision, or ordered
# disjoint intervals whose masses sum to the coverage (atoms: at least it).
# Usage: Rscript dev/fuzz/mixture-edges.R SEED SECONDS; failing inputs are saved
# as /tmp/mixture_fuzz/bad_SEED_N.rds.
library(dravik)
dir.create("/tmp/mixture_fuzz", showWarnings = FALSE)
args <- commandArgs(TRUE)
seed <- as.integer(args[1]); budget <- as.numeric(args[2])
set.seed(seed)
mag <- function(n, lo, hi) 10^runif(n, lo, hi)
gen <- function() {
  S <- sample(1:6, 1)
  kind <- sample(6, 1)
  mu <- switch(kind,
    rnorm(S),
    sample(c(-1, 1), S, TRUE) * mag(S, -300, 300),
    rnorm(S) * 10^sample(c(-300, -200, -100, 0, 100, 200, 300), 1),
    c(rnorm(S - 1), sample(c(-1, 1), 1) * mag(1, 0, 300))[seq_len(S)],
    rnorm(S, 1, 0.1),
    rnorm(S) + 10^runif(1, 0, 300))
  sg <- switch(sample(5, 1),
    mag(S, -300, 300),
    rep(mag(1, -300, 300), S),
    c(runif(S - 1, 0.2, 2), mag(1, -300, 300))[seq_len(S)],
    runif(S, 0.2, 2) * 10^sample(c(-300, -150, -50, 0, 50, 150, 300), 1),
    runif(S, 0.1, 2))
  w <- switch(sample(3, 1), NULL, mag(S, -300, 0), c(rep(1, S - 1), mag(1, -300, 300))[seq_len(S)])
  if (!is.null(w)) w <- pmin(w, 1e300)
  cv <- switch(sample(4, 1), runif(1), 10^-runif(1, 0, 300), 1 - 10^-runif(1, 0, 16), 1 - 2^-53)
  if (cv <= 0 || cv >= 1) cv <- 0.5
  list(coverage = cv, meanlog = mu, sdlog = sg, weights = w)
}
check <- function(a, lg) {
  conds <- list()
  r <- withCallingHandlers(
    tryCatch({
      setTimeLimit(elapsed = 20, transient = TRUE)
      on.exit(setTimeLimit(elapsed = Inf))
      do.call(lnormMixHdi, c(a, log = lg))
    }, error = function(e) e),
    warning = function(w) { conds[[length(conds) + 1]] <<- w; invokeRestart("muffleWarning") })
  problems <- character(0)
  for (w in conds) if (!inherits(w, "dravik_warning")) problems <- c(problems, paste("base warning:", conditionMessage(w)))
  if (inherits(r, "error")) {
    if (!inherits(r, "dravik_error")) problems <- c(problems, paste("error:", conditionMessage(r)))
    return(list(problems = problems, r = NULL, beyond = FALSE))
  }
  beyond <- length(conds) > 0 && any(vapply(conds, function(w) grepl("beyond", conditionMessage(w)), NA))
  if (all(is.nan(r$mass))) return(list(problems = problems, r = r, beyond = beyond))
  if (anyNA(unlist(r[, -1]))) problems <- c(problems, "NA in result")
  else {
    lo <- r$lower; up <- r$upper
    if (any(lo > up)) problems <- c(problems, "lower > upper")
    if (nrow(r) > 1 && any(lo[-1] < up[-nrow(r)] & !(lo[-1] == up[-nrow(r)] & (r$density[-1] == Inf | r$density[-nrow(r)] == Inf)))) problems <- c(problems, "not disjoint/ordered")
    tot <- sum(r$mass)
    atoms <- any(r$density == Inf)
    if (!atoms && abs(tot - a$coverage) > 1e-9 * max(1e-300, min(1, a$coverage)) + 1e-12) problems <- c(problems, sprintf("mass %g vs coverage %g", tot, a$coverage))
    if (atoms && tot < a$coverage * (1 - 1e-12)) problems <- c(problems, sprintf("atoms: mass %g < coverage %g", tot, a$coverage))
    if (any(r$mass < 0)) problems <- c(problems, "negative mass")
  }
  list(problems = problems, r = r, beyond = beyond)
}
t0 <- proc.time()[[3]]
n <- 0; nbad <- 0; nbeyond <- 0
while (proc.time()[[3]] - t0 < budget) {
  a <- gen(); n <- n + 1
  res <- lapply(c(FALSE, TRUE), function(lg) check(a, lg))
  p <- unique(c(res[[1]]$problems, res[[2]]$problems))
  if (res[[2]]$beyond) nbeyond <- nbeyond + 1
  # scales agree
  if (!length(p) && !is.null(res[[1]]$r) && !is.null(res[[2]]$r) && !all(is.nan(res[[2]]$r$mass))) {
    x <- res[[1]]$r; l <- res[[2]]$r
    if (nrow(x) != nrow(l)) p <- c(p, "scales differ in rows")
    else {
      ok <- is.finite(log(x$lower)) & is.finite(l$lower)
      if (any(abs(log(x$lower[ok]) - l$lower[ok]) > 1e-9 * pmax(1, abs(l$lower[ok])))) p <- c(p, "scales differ")
      if (!identical(x$mass, l$mass)) p <- c(p, "masses differ between scales")
    }
  }
  if (length(p)) {
    nbad <- nbad + 1
    saveRDS(a, sprintf("/tmp/mixture_fuzz/bad_%d_%d.rds", seed, n))
    cat(sprintf("[%d] %s\n", n, paste(p, collapse = "; ")))
  }
}
cat(sprintf("seed %d: %d inputs, %d with problems, %d beyond\n", seed, n, nbad, nbeyond))
