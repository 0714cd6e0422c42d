# The comparison in the article "Accuracy and speed": lnormHdiWidth()/lnormHdi() against what a
# user would otherwise reach for (HDInterval::hdi() on qlnorm, per
# distribution; distributional::hdr() on dist_lognormal(), a density grid;
# HDIs from random draws), on speed (time per distribution) and on the
# accuracy of the width and of both ends (relative error against mpmath
# references from bench/comparison-reference.py).  A second, harder set of
# points checks lnormHdiWidth() alone out at the edges of the double range.
#
#   Rscript bench/comparison.R        (from the package root; bench/run does it)
#
# Needs dravik, bench, HDInterval and distributional installed, and mpmath
# for the Python named by DRAVIK_PYTHON (default /usr/bin/python3).  Writes
# the tables the article "Accuracy and speed" reads,
# vignettes/bench/comparison.csv (one row per contender) and
# vignettes/bench/comparison-errors.csv (one row per contender and point), so
# that building it needs none of the baselines.
suppressPackageStartupMessages(library(dravik))
for (pkg in c("bench", "HDInterval", "distributional")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("bench/comparison.R needs the package ", pkg)
}
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
python <- Sys.getenv("DRAVIK_PYTHON", "/usr/bin/python3")
vig_dir <- file.path("vignettes", "bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
dir.create(vig_dir, showWarnings = FALSE, recursive = TRUE)
set.seed(20260)

# ---- The points ------------------------------------------------------------
# Everyday: five coverages by 16 log-spaced sdlogs from 0.05 to 5, meanlog 0
# (meanlog only scales both ends by exp(meanlog)).
everyday <- expand.grid(sdlog = 10^seq(log10(0.05), log10(5), length.out = 16),
                        coverage = c(0.5, 0.8, 0.9, 0.95, 0.99), meanlog = 0)
everyday$set <- "everyday"
# Edges: tiny and huge sdlog, coverage near 0 and near 1, extreme meanlog,
# each with a width and an upper end that are representable doubles (the
# lower end underflows to 0 at the largest sdlogs, as the exact value does).
# The target there is a relative error of at most max(1e-12, 16 u kappa),
# u = 2^-53 and kappa the condition number of the value.
edges <- data.frame(
  coverage = c(0.95, 0.95, 0.5, 1e-8, 1e-12, 1e-300, 2^-60, 1e-3, 0.01, 1e-6,
               1 - 1e-9, 1 - 1e-12, 0.999999, 0.95, 0.95, 0.95, 0.9, 0.95, 0.95, 0.95),
  meanlog  = c(0, 0, 0, 0, 2, 0, 0, 0, 0, 0,
               0, 0, 0, 0, 0, -1000, 300, 700, -700, 705),
  sdlog    = c(1e-8, 1e-3, 1e-12, 1, 1, 1, 0.5, 5, 50, 20,
               1, 0.1, 10, 30, 100, 1000, 25, 1, 1, 0.5),
  set = "edge")
points <- rbind(everyday[c("coverage", "meanlog", "sdlog", "set")], edges)
hex <- function(x) sprintf("%a", x)
grid_file <- file.path(out_dir, "comparison-grid.csv")
ref_file <- file.path(out_dir, "comparison-reference.csv")
write.csv(data.frame(coverage = hex(points$coverage), meanlog = hex(points$meanlog),
                     sdlog = hex(points$sdlog)), grid_file, row.names = FALSE, quote = FALSE)
status <- system2(python, c("bench/comparison-reference.py", grid_file, ref_file))
if (status != 0) stop("bench/comparison-reference.py failed")
ref <- read.csv(ref_file, colClasses = "character")
stopifnot(nrow(ref) == nrow(points),
          as.numeric(ref$coverage) == points$coverage, as.numeric(ref$sdlog) == points$sdlog)
points$width <- as.numeric(ref$width)
points$lower <- as.numeric(ref$lower)
points$upper <- as.numeric(ref$upper)
for (v in c("width", "lower", "upper")) {
  points[[paste0("kappa_", v)]] <- as.numeric(ref[[paste0("kappa_", v)]])
}

# ---- The contenders ----------------------------------------------------------
# Each takes one coverage and vectors meanlog, sdlog, and returns the ends as
# a two-column matrix (lower, upper); the width is their difference, except
# for lnormHdiWidth(), whose own width is measured.
hdi_draws <- function(draws) {
  function(coverage, meanlog, sdlog) {
    t(vapply(seq_along(sdlog), function(i) {
      ends <- HDInterval::hdi(rlnorm(draws, meanlog[i], sdlog[i]), credMass = coverage)
      c(ends[[1]], ends[[2]])
    }, double(2)))
  }
}
# The shortest window over sorted draws, written out in base R: of the
# windows holding m = ceiling(c S) consecutive order statistics, the
# narrowest.
shortest_window <- function(draws) {
  function(coverage, meanlog, sdlog) {
    m <- ceiling(coverage * draws)
    t(vapply(seq_along(sdlog), function(i) {
      x <- sort(rlnorm(draws, meanlog[i], sdlog[i]))
      j <- which.min(x[m:draws] - x[1:(draws - m + 1)])
      c(x[j], x[j + m - 1])
    }, double(2)))
  }
}
contenders <- list(
  lnormHdiWidth = list(
    label = "lnormHdiWidth()", kind = "exact",
    width = function(coverage, meanlog, sdlog) lnormHdiWidth(coverage, meanlog, sdlog, progress = FALSE),
    ends = function(coverage, meanlog, sdlog) lnormHdi(coverage, meanlog, sdlog, progress = FALSE)),
  lnormHdiWidth_each = list(
    label = "lnormHdiWidth(), one call each", kind = "exact",
    width = function(coverage, meanlog, sdlog)
      vapply(seq_along(sdlog), function(i) lnormHdiWidth(coverage, meanlog[i], sdlog[i]), double(1))),
  hdinterval_qlnorm = list(
    label = "HDInterval::hdi(qlnorm)", kind = "quantile function",
    ends = function(coverage, meanlog, sdlog) t(vapply(seq_along(sdlog), function(i) {
      ends <- HDInterval::hdi(qlnorm, credMass = coverage, meanlog = meanlog[i], sdlog = sdlog[i])
      c(ends[[1]], ends[[2]])
    }, double(2)))),
  distributional_hdr = list(
    label = "distributional::hdr(), 512-point grid", kind = "density grid",
    ends = function(coverage, meanlog, sdlog) {
      region <- unclass(distributional::hdr(distributional::dist_lognormal(meanlog, sdlog),
                                            size = 100 * coverage))
      # A region of several pieces counts from its lowest to its highest end.
      cbind(vapply(region$lower, min, double(1)), vapply(region$upper, max, double(1)))
    }),
  draws_1e4 = list(
    label = "HDInterval::hdi(), 10^4 draws", kind = "random draws", ends = hdi_draws(1e4)),
  draws_1e6 = list(
    label = "shortest window, 10^6 draws", kind = "random draws", ends = shortest_window(1e6))
)

# ---- Accuracy ----------------------------------------------------------------
# A value that is not a number counts as infinitely wrong.
rel_error <- function(x, exact) {
  r <- abs(x / exact - 1)
  r[!is.na(x) & x == exact] <- 0
  r[is.na(r)] <- Inf
  r
}
target <- function(kappa) pmax(1e-12, 16 * 2^-53 * kappa)
errors <- list()
for (name in names(contenders)) {
  k <- contenders[[name]]
  use <- if (name == "lnormHdiWidth") seq_len(nrow(points)) else which(points$set == "everyday")
  if (name == "lnormHdiWidth_each") next # the same values as lnormHdiWidth (checked below)
  p <- points[use, ]
  w <- e <- NULL
  for (cv in unique(p$coverage)) {
    at <- which(p$coverage == cv)
    if (!is.null(k$ends)) {
      ee <- unname(as.matrix(k$ends(cv, p$meanlog[at], p$sdlog[at])))
      e <- rbind(e, cbind(at, ee))
    }
    if (!is.null(k$width)) w <- rbind(w, cbind(at, k$width(cv, p$meanlog[at], p$sdlog[at])))
  }
  e <- e[order(e[, 1]), -1, drop = FALSE]
  width <- if (is.null(w)) e[, 2] - e[, 1] else w[order(w[, 1]), 2]
  errors[[name]] <- data.frame(contender = name, set = p$set, coverage = p$coverage,
                               meanlog = p$meanlog, sdlog = p$sdlog,
                               width_error = rel_error(width, p$width),
                               lower_error = rel_error(e[, 1], p$lower),
                               upper_error = rel_error(e[, 2], p$upper),
                               width_bound = target(p$kappa_width),
                               lower_bound = target(p$kappa_lower),
                               upper_bound = target(p$kappa_upper))
}
every <- which(points$set == "everyday")
each <- contenders$lnormHdiWidth_each$width
stopifnot(identical(
  unlist(lapply(split(every, points$coverage[every]), function(i)
    each(points$coverage[i[1]], points$meanlog[i], points$sdlog[i]))),
  unlist(lapply(split(every, points$coverage[every]), function(i)
    contenders$lnormHdiWidth$width(points$coverage[i[1]], points$meanlog[i], points$sdlog[i])))))
errors <- do.call(rbind, errors)
rownames(errors) <- NULL

# ---- Speed -------------------------------------------------------------------
# Time per distribution at coverage 0.95 with sdlog uniform on (0.1, 3): the
# vectorised lnormHdiWidth() on 10^5 distributions at once, the
# per-distribution contenders on as many as make each timing a few tenths of
# a second.  The contenders run alternately, in a fresh random order each
# round; the median round counts.
speed_n <- c(lnormHdiWidth = 1e5, lnormHdiWidth_each = 2e4, hdinterval_qlnorm = 2000,
             distributional_hdr = 200, draws_1e4 = 200, draws_1e6 = 5)
rounds <- 9
sdlogs <- lapply(speed_n, function(n) runif(n, 0.1, 3))
run <- function(name) {
  k <- contenders[[name]]
  s <- sdlogs[[name]]
  f <- if (!is.null(k$width)) k$width else k$ends
  f(0.95, rep(0, length(s)), s)
}
for (name in names(contenders)) invisible(run(name)) # warm up
times <- setNames(vector("list", length(contenders)), names(contenders))
for (round in seq_len(rounds)) {
  for (name in sample(names(contenders))) {
    start <- bench::hires_time()
    invisible(run(name))
    times[[name]] <- c(times[[name]], bench::hires_time() - start)
  }
}
per_dist <- vapply(names(contenders), function(name) median(times[[name]]) / speed_n[[name]],
                   double(1))
# lnormHdi(), the ends, at the same size as lnormHdiWidth().
ends_times <- vapply(seq_len(rounds), function(r) {
  s <- sdlogs$lnormHdiWidth
  start <- bench::hires_time()
  invisible(lnormHdi(0.95, 0, s, progress = FALSE))
  bench::hires_time() - start
}, double(1))

# ---- Tables ------------------------------------------------------------------
summarise <- function(name, set) {
  e <- errors[errors$contender == name & errors$set == set, ]
  if (!nrow(e)) return(rep(NA_real_, 6))
  c(max(e$width_error), median(e$width_error), max(e$lower_error), median(e$lower_error),
    max(e$upper_error), median(e$upper_error))
}
acc_name <- function(name) if (name == "lnormHdiWidth_each") "lnormHdiWidth" else name
summary_rows <- lapply(names(contenders), function(name) {
  a <- summarise(acc_name(name), "everyday")
  data.frame(contender = name, label = contenders[[name]]$label, kind = contenders[[name]]$kind,
             n_timed = speed_n[[name]], seconds_per_distribution = per_dist[[name]],
             ratio = per_dist[[name]] / per_dist[["lnormHdiWidth"]],
             width_max = a[1], width_median = a[2], lower_max = a[3], lower_median = a[4],
             upper_max = a[5], upper_median = a[6])
})
comparison <- do.call(rbind, summary_rows)
# The ends from lnormHdi(): timed separately; their accuracy is that of the
# lnormHdiWidth row.
comparison <- rbind(comparison[1, ], comparison)
comparison[1, ] <- comparison[2, ]
comparison$contender[1] <- "lnormHdi"
comparison$label[1] <- "lnormHdi()"
comparison$seconds_per_distribution[1] <- median(ends_times) / speed_n[["lnormHdiWidth"]]
comparison$ratio[1] <- comparison$seconds_per_distribution[1] / per_dist[["lnormHdiWidth"]]
comparison <- comparison[c(2, 1, 3:nrow(comparison)), ]
edge_acc <- summarise("lnormHdiWidth", "edge")

source("bench/vignette-table.R")
header <- bench_header("bench/comparison.R", c(
  sprintf("Baselines: HDInterval %s, distributional %s; one core.",
          packageVersion("HDInterval"), packageVersion("distributional")),
  "Speed: coverage 0.95, sdlog uniform on (0.1, 3), meanlog 0; median of alternating rounds.",
  "Accuracy: relative error against mpmath at 60+ digits on 5 coverages (0.5-0.99) x 16 sdlogs (0.05-5)."))
header[1] <- "# Written by bench/comparison.R (bash bench/run); read by accuracy-speed.Rmd."
write_table <- function(x, file) write_bench_csv(x, file, header)
num <- vapply(comparison, is.double, logical(1))
comparison[num] <- lapply(comparison[num], signif, digits = 3)
write_table(comparison, file.path(vig_dir, "comparison.csv"))
err_out <- errors
err_out[6:11] <- lapply(err_out[6:11], signif, digits = 3)
write_table(err_out, file.path(vig_dir, "comparison-errors.csv"))

# ---- Print -------------------------------------------------------------------
options(width = 150)
fmt_time <- function(s) ifelse(s < 1e-3, sprintf("%.3g us", s * 1e6), sprintf("%.3g ms", s * 1e3))
fmt_e <- function(x) formatC(x, format = "e", digits = 1)
cat("\nComparison (", sub("^# ", "", header[3]), ")\n", sep = "")
print(data.frame(contender = comparison$label, time = fmt_time(comparison$seconds_per_distribution),
                 ratio = formatC(comparison$ratio, format = "g", digits = 3),
                 width_max = fmt_e(comparison$width_max), width_med = fmt_e(comparison$width_median),
                 lower_max = fmt_e(comparison$lower_max), upper_max = fmt_e(comparison$upper_max)),
      row.names = FALSE, right = FALSE)
cat(sprintf("\nlnormHdiWidth() at %d edge points: largest relative error %.2g (width), %.2g (lower), %.2g (upper)\n",
            sum(points$set == "edge"), edge_acc[1], edge_acc[3], edge_acc[5]))
e <- errors[errors$contender == "lnormHdiWidth" & errors$set == "edge", ]
print(data.frame(coverage = sprintf("%.12g", e$coverage), meanlog = e$meanlog, sdlog = e$sdlog,
                 width = fmt_e(e$width_error), bound = fmt_e(e$width_bound),
                 lower = fmt_e(e$lower_error), bound = fmt_e(e$lower_bound),
                 upper = fmt_e(e$upper_error), bound = fmt_e(e$upper_bound),
                 check.names = FALSE), row.names = FALSE, right = FALSE)
d <- errors[errors$contender == "lnormHdiWidth", ]
over <- d$width_error > d$width_bound | d$lower_error > d$lower_bound |
  d$upper_error > d$upper_bound
cat(sprintf("lnormHdiWidth()/lnormHdi() within max(1e-12, 16 u kappa) at %d of %d points\n",
            sum(!over), nrow(d)))
cat("Written: vignettes/comparison.csv, vignettes/comparison-errors.csv\n")
