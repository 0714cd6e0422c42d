# The figures of the README and the articles, in base graphics, written to
# man/figures/.  They are drawn at 1400 pixels wide, about twice the width at
# which the README and the articles show them, with type sized for that.
suppressPackageStartupMessages(library(dravik))
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
fig_dir <- "man/figures"
dir.create(fig_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- function(name, width = 1400, height = 900) {
  png(file.path(fig_dir, name), width = width, height = height, res = 200)
}

# 1. A log-normal density, its highest-density interval and, for contrast,
#    the equal-tailed interval of the same coverage.
mu <- 0; sigma <- 0.75; cover <- 0.9
hdi <- lnormHdi(cover, mu, sigma)
et <- qlnorm(c((1 - cover) / 2, (1 + cover) / 2), mu, sigma)
x <- seq(0, qlnorm(0.995, mu, sigma), length.out = 800)
png_file("hdi-density.png")
par(mar = c(4.2, 4.2, 1.5, 1))
plot(x, dlnorm(x, mu, sigma), type = "n", xlab = "x", ylab = "density",
     main = sprintf("Log-normal(meanlog = %g, sdlog = %g): %g%% intervals", mu, sigma, 100 * cover),
     cex.main = 0.9)
inside <- x >= hdi[1] & x <= hdi[2]
polygon(c(hdi[1], x[inside], hdi[2]), c(0, dlnorm(x[inside], mu, sigma), 0),
        col = "#9ecae1", border = NA)
lines(x, dlnorm(x, mu, sigma), lwd = 2)
segments(hdi[1], 0, hdi[1], dlnorm(hdi[1], mu, sigma), col = "#08519c", lwd = 2)
segments(hdi[2], 0, hdi[2], dlnorm(hdi[2], mu, sigma), col = "#08519c", lwd = 2)
abline(h = dlnorm(hdi[1], mu, sigma), lty = 3, col = "#08519c")
y_et <- -0.02
arrows(et[1], y_et, et[2], y_et, code = 3, angle = 90, length = 0.04, col = "#de2d26", lwd = 2)
legend("topright", bty = "n", cex = 0.8,
       legend = c(sprintf("highest-density [%.3f, %.3f], width %.3f", hdi[1], hdi[2], diff(hdi[1, ])),
                  sprintf("equal-tailed [%.3f, %.3f], width %.3f", et[1], et[2], diff(et)),
                  "equal density at both ends"),
       fill = c("#9ecae1", NA, NA), border = c(NA, NA, NA),
       col = c(NA, "#de2d26", "#08519c"), lty = c(NA, 1, 3), lwd = c(NA, 2, 1))
invisible(dev.off())

# 2. Width against sdlog for several coverages (meanlog 0), with the
#    equal-tailed width at 95% for contrast.
s <- 10^seq(-2, log10(3), length.out = 300)
covers <- c(0.5, 0.8, 0.9, 0.95, 0.99)
cols <- c("#c6dbef", "#9ecae1", "#6baed6", "#3182bd", "#08519c")
png_file("width-sigma.png")
par(mar = c(4.2, 4.2, 1.5, 1))
w <- sapply(covers, function(cv) lnormHdiWidth(cv, 0, s))
et95 <- qlnorm(0.975, 0, s) - qlnorm(0.025, 0, s)
matplot(s, w, type = "l", lty = 1, lwd = 2, col = cols, log = "xy",
        xlab = "sdlog", ylab = "width U - L", ylim = range(w, et95),
        main = "Highest-density interval width (meanlog = 0)", cex.main = 0.9)
lines(s, et95, lty = 2, col = "#de2d26", lwd = 1.5)
legend("topleft", bty = "n", cex = 0.8, col = c(rev(cols), "#de2d26"), lty = c(rep(1, 5), 2),
       lwd = 2, legend = c(sprintf("coverage %g", rev(covers)), "equal-tailed, 95%"))
invisible(dev.off())

# 3. Speed, from bench/speed.R.
speed_file <- file.path(out_dir, "speed.csv")
if (file.exists(speed_file)) {
  speed <- read.csv(speed_file, check.names = FALSE)
  who <- unique(speed$contender)
  sizes <- sort(unique(speed$n))
  m <- sapply(sizes, function(n) sapply(who, function(k) {
    v <- speed$ns_per_element[speed$n == n & speed$contender == k]
    if (length(v)) v else NA
  }))
  dimnames(m) <- list(who, paste0("n = ", format(sizes, scientific = TRUE)))
  png_file("speed.png")
  par(mar = c(4.2, 5.2, 1.5, 1))
  bar_cols <- c("#3182bd", "#9ecae1", "#fdae6b", "#de2d26")[seq_along(who)]
  b <- barplot(m, beside = TRUE, log = "y", col = bar_cols, ylim = c(100, 2e6), yaxt = "n",
               ylab = "", main = "Speed: coverage 0.95, sdlog uniform on (0.1, 3)",
               cex.main = 0.9)
  title(ylab = "ns per distribution (log scale)", line = 3.8)
  axis(2, at = 10^(2:6), labels = c("100 ns", "1 \u00b5s", "10 \u00b5s", "100 \u00b5s", "1 ms"),
       las = 1, cex.axis = 0.9)
  text(b, m, ifelse(is.na(m), "", formatC(m, format = "d", big.mark = ",")), pos = 3,
       cex = 0.7)
  legend("topright", bty = "n", fill = bar_cols, legend = who, cex = 0.85)
  invisible(dev.off())
}
cat("\nFigures written to", fig_dir, "\n")
