# Accuracy over the whole range of doubles: relative errors of the width and
# of both ends against the mpmath references of bench/reference.py, for
# three contenders side by side (lnormHdiWidth() and lnormHdi(); the raw
# compiled routine called through .C(); HDInterval::hdi() on qlnorm per
# distribution), on a grid of coverage 1e-300 to 1 - 2^-53 by sdlog 1e-12 to
# 1e3 at meanlog 0, a grid over extreme meanlogs, coverages near 1 at meanlog
# +-300 and random elements near every face of the routine's region
# (bench/reference.py).  Prints a table per region (the everyday box of
# R/edges.R and outside it) and the worst ratio per set of cells, writes the
# figure man/figures/accuracy.png and the summary and detail tables as CSV.
suppressPackageStartupMessages(library(dravik))
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
fig_dir <- "man/figures"
dir.create(fig_dir, showWarnings = FALSE, recursive = TRUE)
started <- proc.time()[["elapsed"]]

ref <- read.csv(file.path(out_dir, "accuracy-reference.csv"), colClasses = "character")
num <- function(x) suppressWarnings(as.numeric(x)) # hexadecimal doubles: exact
grid <- ref$grid
coverage <- num(ref$coverage)
meanlog <- num(ref$meanlog)
sdlog <- num(ref$sdlog)
n <- length(sdlog)
tol <- 1e-10 # the default of the R functions, also passed to the raw routine

# The everyday box, where the R functions hand elements to the routine as
# they are (the constants of R/edges.R).
in_box <- coverage >= dravik:::box_coverage_min & coverage <= dravik:::box_coverage_max &
  sdlog >= dravik:::box_sdlog_min &
  sdlog <= dravik:::box_sdlog_max & abs(meanlog) <= dravik:::box_meanlog_max &
  coverage * sdlog >= dravik:::box_coverage_sdlog_min

# ---- The contenders -----------------------------------------------------------
timings <- numeric(0)
timed <- function(name, expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  timings[[name]] <<- proc.time()[["elapsed"]] - t0
  value
}

# 1. The package's functions.
r_fun <- timed("R functions", {
  ends <- lnormHdi(coverage, meanlog, sdlog, tol = tol, progress = FALSE)
  list(width = lnormHdiWidth(coverage, meanlog, sdlog, tol = tol, progress = FALSE),
       lower = unname(ends[, "lower"]), upper = unname(ends[, "upper"]))
})

# 2. The raw routine, one call per coverage (it takes one coverage per call),
#    with the ends formed from its width by interval_ends(), as the chunk
#    driver forms them for the elements it hands to the routine.
raw <- timed("raw routine", {
  w <- double(n)
  for (i in split(seq_len(n), match(coverage, unique(coverage)))) {
    w[i] <- .C("dravikFixedCovg", coverage[i[1]], meanlog[i], sdlog[i], length(i),
               double(length(i)), tol, NAOK = TRUE, PACKAGE = "dravik")[[5L]]
  }
  e <- dravik:::interval_ends(w, meanlog, sdlog)
  list(width = w, lower = e[seq_len(n)], upper = e[n + seq_len(n)])
})

# 3. HDInterval's generic hdi() on the quantile function, one distribution at
#    a time (a baseline only).  An error counts as a failure of the element.
hdi_errors <- 0L
hdint <- timed("HDInterval", {
  e <- vapply(seq_len(n), function(i) {
    tryCatch(suppressWarnings({
      r <- HDInterval::hdi(qlnorm, credMass = coverage[i], meanlog = meanlog[i],
                           sdlog = sdlog[i])
      c(r[[1]], r[[2]])
    }), error = function(err) {
      hdi_errors <<- hdi_errors + 1L
      c(NA_real_, NA_real_)
    })
  }, double(2))
  list(width = e[2, ] - e[1, ], lower = e[1, ], upper = e[2, ])
})
contenders <- list(`R functions` = r_fun, `raw routine` = raw, HDInterval = hdint)

# ---- Errors -----------------------------------------------------------------
# Relative error of x against the exact value q, given as its status, its
# nearest double hi and the relative remainder rem = (q - hi) / hi (so that
# |(x - hi) / hi - rem| is exact to the last bit), and ln q.  A value that
# overflows is exact as Inf, one that underflows exact as 0 or a subnormal.
# NA marks a failure: NaN or NA, Inf where q does not overflow, 0 where q is
# a normal double or overflows.  Other finite values get their relative
# error, however large (from the logarithms where q is out of range).
dbl_min <- .Machine$double.xmin
dbl_max <- .Machine$double.xmax
rel_error <- function(x, q) {
  status <- ref[[paste0(q, "_status")]]
  hi <- num(ref[[paste0(q, "_hi")]])
  rem <- num(ref[[paste0(q, "_rem")]])
  lnq <- num(ref[[paste0(q, "_log")]])
  err <- rep(NA_real_, length(x))
  fin <- !is.na(x) & is.finite(x)
  i <- which(status == "normal" & fin & x != 0)
  err[i] <- abs((x[i] - hi[i]) / hi[i] - rem[i])
  i <- which(status == "over" & !is.na(x) & (x == Inf | x == dbl_max))
  err[i] <- 0
  i <- which(status == "over" & fin & x != 0 & x != dbl_max)
  err[i] <- ifelse(x[i] > 0, abs(expm1(log(abs(x[i])) - lnq[i])), 1 + abs(x[i]) * exp(-lnq[i]))
  i <- which(status == "under" & fin)
  err[i] <- ifelse(x[i] >= 0 & x[i] <= dbl_min, 0,
                   ifelse(x[i] > 0, abs(expm1(log(abs(x[i])) - lnq[i])), Inf))
  err
}
# The accuracy goal of R/edges.R for each value: max(1e-12, 16 eps kappa*),
# kappa* counting the rounding of the smaller of c and 1 - c.
bound <- function(q) pmax(1e-12, 16 * 2^-53 * num(ref[[paste0(q, "_kappa")]]))

quantities <- c("width", "lower", "upper")
errors <- lapply(contenders, function(k) {
  setNames(lapply(quantities, function(q) rel_error(k[[q]], q)), quantities)
})
bounds <- setNames(lapply(quantities, bound), quantities)

# ---- Tables -----------------------------------------------------------------
region <- ifelse(in_box, "everyday", "outside")
summarise <- function(q) {
  rows <- list()
  for (who in names(contenders)) {
    for (reg in c("everyday", "outside")) {
      at <- which(region == reg)
      e <- errors[[who]][[q]][at]
      ok <- !is.na(e)
      ratio <- e[ok] / bounds[[q]][at][ok]
      worst <- if (any(ok)) at[ok][which.max(ratio)] else NA_integer_
      rows[[length(rows) + 1L]] <- data.frame(
        contender = who, quantity = q, region = reg, cells = length(at),
        failures = sum(!ok), max_rel_error = if (any(ok)) max(e[ok]) else NA,
        median_rel_error = if (any(ok)) median(e[ok]) else NA,
        worst_ratio = if (any(ok)) max(ratio) else NA,
        ratio_above_1 = sum(ratio > 1),
        worst_coverage = coverage[worst], worst_meanlog = meanlog[worst],
        worst_sdlog = sdlog[worst])
    }
  }
  do.call(rbind, rows)
}
acc <- do.call(rbind, lapply(quantities, summarise))
acc$contender[acc$contender == "raw routine" & acc$quantity != "width"] <-
  "raw routine + interval_ends()"
write.csv(acc, file.path(out_dir, "accuracy.csv"), row.names = FALSE)
source("bench/vignette-table.R")
write_vignette_table(acc, "accuracy", "bench/accuracy.R", paste(
  "Relative errors against mpmath at 90+ digits (bench/reference.py) on", n, "cells;",
  "bound max(1e-12, 16 * 2^-53 * kappa*); largest and median over the cells that did not fail."))
detail <- data.frame(grid, coverage, meanlog, sdlog, everyday = in_box,
                     width_bound = bounds$width, lower_bound = bounds$lower,
                     upper_bound = bounds$upper)
for (who in names(contenders)) {
  tag <- c(`R functions` = "r", `raw routine` = "raw", HDInterval = "hdi")[[who]]
  for (q in quantities) {
    detail[[paste0(tag, "_", q)]] <- contenders[[who]][[q]]
    detail[[paste0(tag, "_", q, "_error")]] <- errors[[who]][[q]]
  }
}
write.csv(detail, file.path(out_dir, "accuracy-detail.csv"), row.names = FALSE)

options(width = 160)
sci <- function(x) ifelse(is.na(x), "-", ifelse(x == 0, "0", formatC(x, format = "e", digits = 1)))
show <- function(tab) {
  f <- data.frame(contender = tab$contender, region = tab$region, cells = tab$cells,
                  failures = tab$failures, `largest rel. error` = sci(tab$max_rel_error),
                  `median rel. error` = sci(tab$median_rel_error),
                  `worst error/bound` = ifelse(is.na(tab$worst_ratio), "-",
                                               formatC(tab$worst_ratio, format = "g", digits = 3)),
                  `cells above bound` = tab$ratio_above_1, check.names = FALSE)
  if (length(unique(tab$quantity)) > 1L) f <- cbind(quantity = tab$quantity, f)
  print(f, row.names = FALSE, right = FALSE)
}
cells <- table(factor(grid, c("main", "meanlog", "near1", "faces")))
cat(sprintf(paste0("\nAccuracy over the double range: %d cells, coverage 1e-300 to 1 - 2^-53 by",
                   " sdlog 1e-12 to 1e3\n(%d at meanlog 0; %d at meanlog -720, -700, -300,",
                   " 300, 700, 720 by 8 coverages;\n%d beyond coverage 1 - 1e-12 at meanlog 0",
                   " and from 0.99 to 1 - 2^-53 at meanlog +-300;\n%d random near the faces",
                   " of the everyday box).\nReference: mpmath at 90+ digits.  Bound:",
                   " max(1e-12, 16 * 2^-53 * kappa*), kappa* counting\nthe rounding of",
                   " min(c, 1 - c).  Failure: NaN, Inf or 0 where the exact value is\n",
                   "representable (or an error).  Everyday: 0.01 <= coverage <= 0.99,",
                   " coverage * sdlog >= 0.004,\n0.004 <= sdlog <= 20, |meanlog| <= 300",
                   " (%d cells).\n"),
            n, cells[["main"]], cells[["meanlog"]], cells[["near1"]], cells[["faces"]],
            sum(in_box)))
cat("\nWidth:\n")
show(acc[acc$quantity == "width", ])
cat("\nEnds (raw routine: from its width by interval_ends(), as the R functions form them):\n")
show(acc[acc$quantity != "width", ])
worst_r <- acc[acc$contender == "R functions", ]
worst_r <- worst_r[which.max(worst_r$worst_ratio), ]
cat(sprintf("Worst R-function ratio: %s, %s, at coverage %.17g, meanlog %g, sdlog %.6g\n",
            worst_r$quantity, formatC(worst_r$worst_ratio, digits = 3, format = "g"),
            worst_r$worst_coverage, worst_r$worst_meanlog, worst_r$worst_sdlog))
same <- identical(r_fun$width[in_box], raw$width[in_box])
cat(sprintf("R functions and raw routine give identical widths in the everyday box: %s\n", same))
# The worst ratio of the R functions per set of cells and region.
per_set <- do.call(rbind, lapply(names(cells), function(g) do.call(rbind, lapply(
  c("everyday", "outside"), function(reg) {
    at <- which(grid == g & region == reg)
    r <- vapply(quantities, function(q) {
      e <- errors[["R functions"]][[q]][at]
      if (length(at)) max(ifelse(is.na(e), Inf, e / bounds[[q]][at])) else NA_real_
    }, 0)
    data.frame(cells = g, region = reg, n = length(at),
               width = r[["width"]], lower = r[["lower"]], upper = r[["upper"]])
  }))))
cat("\nR functions, worst error/bound per set of cells:\n")
print(format(per_set, digits = 3), row.names = FALSE, right = FALSE)
write.csv(per_set, file.path(out_dir, "accuracy-sets.csv"), row.names = FALSE)
kinds <- vapply(names(contenders), function(who) {
  w <- contenders[[who]]$width[is.na(errors[[who]]$width)]
  sprintf("%d NaN, %d Inf, %d zero", sum(is.na(w)), sum(!is.na(w) & w == Inf), sum(!is.na(w) & w == 0))
}, "")
cat(sprintf("Width failures: %s\n", paste(names(kinds), kinds, sep = ": ", collapse = "; ")))
cat(sprintf("HDInterval errors caught: %d\n", hdi_errors))
cat(sprintf("Time: %s\n", paste(sprintf("%s %.1f s", names(timings), timings), collapse = ", ")))

# ---- Figure -------------------------------------------------------------------
# The coverage axis: logit10(c) = log10(c / (1 - c)) from -12 to 16 (log c
# for small c, -log(1 - c) near 1), and below c = 1e-12 log10(c) compressed
# twelvefold, so that 1e-300 sits at -36.
cov_axis <- function(c) {
  l <- log10(c) - log1p(-c) / log(10)
  ifelse(l < -12, -12 + (l + 12) / 12, l)
}
breaks_of <- function(v) {
  v <- sort(unique(v))
  m <- (v[-1] + v[-length(v)]) / 2
  c(v[1] - (m[1] - v[1]), m, v[length(v)] + (v[length(v)] - m[length(m)]))
}
# The main panel: coverage by sdlog at meanlog 0, up to 1 - 2^-53.
main <- which(grid == "main" | (grid == "near1" & meanlog == 0))
ux <- sort(unique(cov_axis(coverage[main])))
uy <- sort(unique(log10(sdlog[main])))
bx <- breaks_of(ux)
by <- breaks_of(uy)
side <- which(grid == "meanlog" & coverage == 0.95)
side_mu <- sort(unique(meanlog[side]))

# Colours: log10 of the relative error in decades from 1e-17 (an exact
# result counts there) to 1 (errors above 1 too); failures apart.
levels_lo <- -17
levels_hi <- 0
pal <- hcl.colors(levels_hi - levels_lo, "viridis")
fail_col <- "#e8292e"
level_of <- function(e) pmin(pmax(log10(e), levels_lo + 0.5), levels_hi - 0.5)
grid_matrix <- function(at, xs, ys, xv, yv, e) {
  m <- matrix(NA_real_, length(xs), length(ys))
  m[cbind(match(xv, xs), match(yv, ys))] <- e
  m
}
range_col <- "grey78"
# Cells as rectangles with a border of their own colour: image() can leave
# a column of pixels between two cells uncovered.
fill_cells <- function(xb, yb, col) {
  at <- which(!is.na(col), arr.ind = TRUE)
  if (!length(at)) return(invisible())
  cl <- col[at]
  rect(xb[at[, 1]], yb[at[, 2]], xb[at[, 1] + 1], yb[at[, 2] + 1], col = cl, border = cl,
       lwd = 0.5)
}
draw_cells <- function(xb, yb, m, fails, out_of_range) {
  idx <- findInterval(m, seq(levels_lo, levels_hi), all.inside = TRUE)
  fill_cells(xb, yb, array(pal[idx], dim(m)))
  fill_cells(xb, yb, ifelse(out_of_range, range_col, NA))
  fill_cells(xb, yb, ifelse(fails, fail_col, NA))
}
# Cells whose exact width overflows or underflows, given correctly as Inf, 0
# or a subnormal.
beyond <- ref$width_status != "normal"

# Drawn at twice the size at which the articles show it (776 pixels wide),
# with type large enough to read there.
png(file.path(fig_dir, "accuracy.png"), width = 1552, height = 760, res = 200)
layout(matrix(1:7, 1), widths = c(rep(c(3.05, 0.78), 3), 1.6))
x_ticks <- c(1e-300, 1e-100, 1e-12, 1e-6, 0.01, 0.99, 1 - 1e-6, 1 - 1e-12)
x_labels <- c("1e-300", "1e-100", "1e-12", "1e-6", "0.01", "0.99", "1-1e-6", "1-1e-12")
y_ticks <- seq(-12, 3, by = 3)
y_labels <- c("1e-12", "1e-9", "1e-6", "0.001", "1", "1000")
box_u0 <- cov_axis(dravik:::box_coverage_min)
box_u1 <- cov_axis(dravik:::box_coverage_max)
box_path <- function() {
  # 0.01 <= c <= 0.99, 0.004 <= s <= 20 and c s >= 0.004.
  u <- seq(box_u1, box_u0, length.out = 200)
  c_u <- 1 / (1 + 10^-u)
  s_low <- pmax(dravik:::box_sdlog_min, dravik:::box_coverage_sdlog_min / c_u)
  list(x = c(box_u0, box_u1, u, box_u0),
       y = log10(c(dravik:::box_sdlog_max, dravik:::box_sdlog_max, s_low,
                   dravik:::box_sdlog_max)))
}
for (who in names(contenders)) {
  first <- who == names(contenders)[1]
  e <- errors[[who]]$width
  above <- !is.na(e) & e > bounds$width
  # Main panel: coverage by sdlog at meanlog 0.
  par(mar = c(5.6, if (first) 3.8 else 1.2, 2.2, 0.3), mgp = c(2.6, 0.5, 0), tcl = -0.25)
  plot(NA, xlim = range(bx), ylim = range(by), xaxs = "i", yaxs = "i", axes = FALSE,
       xlab = "", ylab = if (first) "sdlog" else "", cex.lab = 0.9)
  xv <- cov_axis(coverage[main])
  yv <- log10(sdlog[main])
  m <- grid_matrix(main, ux, uy, xv, yv, level_of(e[main]))
  f <- grid_matrix(main, ux, uy, xv, yv, is.na(e[main]))
  o <- grid_matrix(main, ux, uy, xv, yv, beyond[main] & !is.na(e[main]) & e[main] == 0)
  draw_cells(bx, by, m, !is.na(f) & f == 1, !is.na(o) & o == 1)
  a <- grid_matrix(main, ux, uy, xv, yv, above[main])
  ai <- which(!is.na(a) & a == 1, arr.ind = TRUE)
  if (length(ai)) points(ux[ai[, 1]], uy[ai[, 2]], pch = 15, cex = 0.3)
  abline(v = -12, col = "grey85", lty = 3, lwd = 0.8)
  p <- box_path()
  lines(p$x, p$y, col = "white", lwd = 2.2)
  lines(p$x, p$y, col = "black", lwd = 0.8, lty = 2)
  axis(1, at = cov_axis(x_ticks), labels = x_labels, las = 2, cex.axis = 0.72)
  axis(2, at = y_ticks, labels = if (first) y_labels else FALSE, las = 1, cex.axis = 0.75)
  mtext("coverage (meanlog 0)", side = 1, line = 4, cex = 0.65, adj = 0.1)
  box()
  title(main = who, cex.main = 0.9, adj = 0, line = 0.6)
  # Side panel: meanlog by sdlog at coverage 0.95.
  par(mar = c(5.6, 0.3, 2.2, 0.8))
  plot(NA, xlim = c(0.5, length(side_mu) + 0.5), ylim = range(by), xaxs = "i", yaxs = "i",
       axes = FALSE, xlab = "", ylab = "")
  xs <- match(meanlog[side], side_mu)
  ys <- log10(sdlog[side])
  m <- grid_matrix(side, seq_along(side_mu), uy, xs, ys, level_of(e[side]))
  f <- grid_matrix(side, seq_along(side_mu), uy, xs, ys, is.na(e[side]))
  o <- grid_matrix(side, seq_along(side_mu), uy, xs, ys,
                   beyond[side] & !is.na(e[side]) & e[side] == 0)
  draw_cells(seq(0.5, length(side_mu) + 0.5), by, m, !is.na(f) & f == 1, !is.na(o) & o == 1)
  a <- grid_matrix(side, seq_along(side_mu), uy, xs, ys, above[side])
  ai <- which(!is.na(a) & a == 1, arr.ind = TRUE)
  if (length(ai)) points(ai[, 1], uy[ai[, 2]], pch = 15, cex = 0.3)
  inside_mu <- range(which(abs(side_mu) <= dravik:::box_meanlog_max))
  rect(inside_mu[1] - 0.5, log10(dravik:::box_coverage_sdlog_min / 0.95),
       inside_mu[2] + 0.5, log10(dravik:::box_sdlog_max), border = "white", lwd = 2.2)
  rect(inside_mu[1] - 0.5, log10(dravik:::box_coverage_sdlog_min / 0.95),
       inside_mu[2] + 0.5, log10(dravik:::box_sdlog_max), border = "black", lwd = 0.8, lty = 2)
  axis(1, at = seq_along(side_mu), labels = side_mu, las = 2, cex.axis = 0.72)
  axis(2, at = y_ticks, labels = FALSE)
  mtext("meanlog\n(cov. 0.95)", side = 1, line = 4.6, cex = 0.6)
  box()
}
# Legend: the colour scale, failures, the bound and the box.
par(mar = c(5.6, 0.5, 2.2, 0.5))
plot(NA, xlim = c(0, 1), ylim = c(levels_lo - 6, levels_hi + 2), axes = FALSE,
     xlab = "", ylab = "")
rect(0.05, seq(levels_lo, levels_hi - 1), 0.22, seq(levels_lo + 1, levels_hi), col = pal,
     border = NA)
rect(0.05, levels_lo, 0.22, levels_hi)
labs <- seq(levels_lo + 1, levels_hi, by = 4)
text(0.26, labs, parse(text = sprintf("10^%d", labs)), adj = 0, cex = 0.75)
text(0.05, levels_hi + 1.2, "relative error\nof the width", adj = 0, cex = 0.75)
rect(0.05, levels_lo - 2, 0.22, levels_lo - 1.2, col = fail_col)
text(0.26, levels_lo - 1.6, "failed", adj = 0, cex = 0.75)
rect(0.05, levels_lo - 3.3, 0.22, levels_lo - 2.5, col = range_col)
text(0.26, levels_lo - 2.9, "Inf or 0, exact\n(out of range)", adj = 0, cex = 0.75)
points(0.135, levels_lo - 4.3, pch = 15, cex = 0.5)
text(0.26, levels_lo - 4.3, "above bound", adj = 0, cex = 0.75)
segments(0.05, levels_lo - 5.4, 0.22, levels_lo - 5.4, col = "white", lwd = 2.2)
segments(0.05, levels_lo - 5.4, 0.22, levels_lo - 5.4, lwd = 0.8, lty = 2)
text(0.26, levels_lo - 5.4, "everyday box", adj = 0, cex = 0.75)
invisible(dev.off())
cat(sprintf("Figure written to %s; accuracy step %.1f s\n", file.path(fig_dir, "accuracy.png"),
            proc.time()[["elapsed"]] - started))
