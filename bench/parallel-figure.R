# The figure of the article "Parallel and distributed use", in base
# graphics, written to man/figures/parallel.png: the speed-up by workers and
# plans (vignettes/bench/scaling.csv, bench/scaling.R) and the cost of each
# fault (vignettes/bench/faults.csv, bench/lost-workers.R).
#
#   Rscript bench/parallel-figure.R        (from the package's top directory)
read <- function(name) read.csv(file.path("vignettes", "bench", name), comment.char = "#")
scaling <- read("scaling.csv")
faults <- read("faults.csv")
faults <- faults[faults$plan != "sequential" & faults$fault != "no fault", ]

png(file.path("man", "figures", "parallel.png"), width = 1800, height = 800, res = 200)
op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.2, 0.8), cex = 0.85, las = 1)
cols <- c(multisession = "#1b6ca8", multicore = "#d1495b", `bare forks` = "grey45")

# Speed-up over one process, by workers.
w <- sort(unique(scaling$workers[scaling$backend != "sequential"]))
plot(NA, xlim = range(c(1, w)), ylim = c(1, max(c(w, scaling$speedup), na.rm = TRUE) * 0.6),
     xlab = "workers", ylab = "speed-up over one process",
     main = expression("Speed-up, " * 10^7 * " elements"))
abline(0, 1, col = "grey80", lty = 2)
for (b in names(cols)) {
  r <- scaling[scaling$backend == b, ]
  r <- r[order(r$workers), ]
  lines(c(1, r$workers), c(1, r$speedup), type = "b", pch = 19, col = cols[[b]], lwd = 2)
}
legend("topleft", legend = names(cols), col = cols, lwd = 2, pch = 19, bty = "n")

# The time of a call after each fault, over the call without one.
labels <- unique(faults$fault)
m <- sapply(c("multisession", "multicore"), function(p) {
  vapply(labels, function(f) {
    x <- faults$ratio[faults$plan == p & faults$fault == f]
    if (length(x)) x[1L] else NA_real_
  }, double(1))
})
m <- matrix(m, nrow = length(labels), dimnames = list(labels, c("multisession", "multicore")))
short <- c(`a worker killed` = "killed", `a worker stopped, deadline 10 s` = "stopped,\n10 s deadline",
           `a worker stopped, automatic deadline` = "stopped,\nautomatic",
           `every slot held by the user's futures` = "slots held\nby user")
par(mar = c(4.2, 6.6, 2.2, 0.8))
barplot(t(m[rev(labels), , drop = FALSE]), beside = TRUE, horiz = TRUE,
        names.arg = short[rev(labels)], col = cols[c("multisession", "multicore")],
        xlab = "time over the call without a fault (log scale)",
        main = "Cost of a fault, 4 workers", cex.names = 0.85, border = NA, log = "x",
        xlim = c(0.8, max(60, m, na.rm = TRUE)))
abline(v = 1, col = "grey40", lty = 2)
legend("bottomright", legend = c("multisession", "multicore"), fill = cols[1:2], bty = "n",
       border = NA)
par(op)
invisible(dev.off())
