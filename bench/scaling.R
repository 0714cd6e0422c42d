# Speed-up of lnormHdiWidth() over the workers of a future plan, at
# n = 1e7 (and 1e8 with DRAVIK_SCALING_N=1e7,1e8): coverage 0.95, meanlog 0,
# sdlog uniform on (0.1, 3).  For 1, 2, 4, 8 and all available workers it
# times plan(multisession) and plan(multicore), and, as the machine's own
# limit, bare forks (parallel::mclapply) running the raw .C routine over the
# same slices with nothing else around it.  The table gives seconds, the
# speed-up over the sequential call and the fraction of the bare forks'
# speed-up, and the main process's peak R heap above the inputs (the result
# alone is 8 bytes per element); the figure goes to man/figures/scaling.png.
# Every configuration runs once a round, in a fresh random order each round
# (DRAVIK_SCALING_ROUNDS, default 5); the table gives the medians.  About
# ten minutes on 15 cores at n = 1e7; 1e8 takes some twenty more per round.
#
#   Rscript bench/scaling.R        (from the package's top directory)
suppressPackageStartupMessages({
  library(dravik)
  library(future)
})
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
sizes <- as.numeric(strsplit(Sys.getenv("DRAVIK_SCALING_N", "1e7"), ",")[[1]])
rounds <- as.integer(Sys.getenv("DRAVIK_SCALING_ROUNDS", "5"))
cores <- parallelly::availableCores()
# DRAVIK_SCALING_WORKERS="2,8" times those counts instead, even beyond the
# cores (a run pinned to a few cores, for the memory of 8 workers).
counts <- if (nzchar(Sys.getenv("DRAVIK_SCALING_WORKERS"))) {
  sort(unique(c(1, as.numeric(strsplit(Sys.getenv("DRAVIK_SCALING_WORKERS"), ",")[[1]]))))
} else {
  k <- sort(unique(c(1, 2, 4, 8, cores)))
  k[k <= cores]
}
options(dravik.progress = FALSE)
oplan <- plan(sequential)

# Seconds and the main process's R heap high-water mark above what it held
# before (MB): the result, the slices in flight and the garbage they leave.
measure <- function(f) {
  base <- sum(gc(reset = TRUE)[, 2])
  start <- proc.time()[["elapsed"]]
  value <- f()
  list(seconds = proc.time()[["elapsed"]] - start, peak_MB = sum(gc()[, 6]) - base,
       value = value)
}

# The slices of a parallel call, as dravik cuts them for multicore and
# multisession plans (one or more per worker).
slices <- function(n, workers, size = 262144L) {
  max_slice <- dravik:::slice_range(size)[2] # run under plan(sequential)
  k <- workers * ceiling(n / (workers * max_slice))
  b <- floor(seq(0, n, length.out = k + 1))
  lapply(seq_len(k), function(j) c(b[j] + 1, b[j + 1]))
}

# The raw routine on each slice in a forked child, results assembled in
# order: what any process-parallel wrapper at best achieves.
bare_forks <- function(s, workers) {
  parts <- parallel::mclapply(slices(length(s), workers), function(r) {
    x <- s[r[1]:r[2]]
    m <- length(x)
    .C("dravikFixedCovg", 0.95, double(m), x, m, width = double(m), 1e-10,
       NAOK = TRUE, PACKAGE = "dravik")$width
  }, mc.cores = workers)
  unlist(parts, use.names = FALSE)
}

# Random orders spread the machine's ups and downs over all configurations.
contenders <- list(
  `bare forks` = function(s, w) bare_forks(s, w),
  multisession = function(s, w) lnormHdiWidth(0.95, 0, s),
  multicore = function(s, w) lnormHdiWidth(0.95, 0, s)
)
set.seed(2026)
rows <- list()
for (n in sizes) {
  s <- runif(n, 0.1, 3)
  cat(sprintf("\nn = %s, %d rounds ...\n", format(n, scientific = TRUE), rounds))
  configs <- rbind(data.frame(backend = "sequential", workers = 1),
                   expand.grid(backend = names(contenders), workers = counts[counts > 1],
                               stringsAsFactors = FALSE))
  plan(sequential)
  reference <- lnormHdiWidth(0.95, 0, s)
  for (round in seq_len(rounds)) {
    for (i in sample(nrow(configs))) {
      b <- configs$backend[i]
      w <- configs$workers[i]
      if (b %in% c("multisession", "multicore")) {
        plan(b, workers = w)
        # The workers start and load dravik outside the timing.
        invisible(lnormHdiWidth(0.95, 0, s[seq_len(min(n, 2e6))]))
      }
      m <- measure(if (b == "sequential") function() lnormHdiWidth(0.95, 0, s)
                   else function() contenders[[b]](s, w))
      plan(sequential)
      stopifnot(identical(m$value, reference)) # bit for bit the sequential values
      rows[[length(rows) + 1]] <- data.frame(n = n, workers = w, backend = b, round = round,
                                             seconds = m$seconds, peak_MB = m$peak_MB)
      m <- NULL
    }
  }
  rm(s, reference)
  gc()
}
plan(oplan)

all_rounds <- do.call(rbind, rows)
write.csv(all_rounds, file.path(out_dir, "scaling-rounds.csv"), row.names = FALSE)
tab <- aggregate(cbind(seconds, peak_MB) ~ n + workers + backend, data = all_rounds,
                 FUN = median)
seq_s <- setNames(tab$seconds[tab$backend == "sequential"], tab$n[tab$backend == "sequential"])
tab$speedup <- seq_s[as.character(tab$n)] / tab$seconds
fork <- tab[tab$backend == "bare forks", ]
fork_speedup <- setNames(fork$speedup, paste(fork$n, fork$workers))
tab$of_bare_forks <- tab$speedup / fork_speedup[paste(tab$n, tab$workers)]
tab$of_bare_forks[tab$workers == 1] <- NA
# The peak as a multiple of the result (8 bytes per element).
tab$peak_ratio <- tab$peak_MB / (8 * tab$n / 2^20)
backend_order <- c("sequential", "bare forks", "multisession", "multicore")
tab <- tab[order(tab$n, tab$workers, match(tab$backend, backend_order)), ]
write.csv(tab, file.path(out_dir, "scaling.csv"), row.names = FALSE)
source("bench/vignette-table.R")
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE, stderr = FALSE),
                   error = function(e) "unknown", warning = function(w) "unknown")
write_vignette_table(tab, "scaling", "bench/scaling.R", c(sprintf(
  "dravik %s, commit %s.", utils::packageVersion("dravik"), commit[1L]), sprintf(paste(
  "lnormHdiWidth(0.95, 0, sdlog), sdlog uniform on (0.1, 3); medians of %d rounds, configurations",
  "in a fresh random order each round; peak_MB: the calling process's R heap above the inputs;",
  "peak_ratio: peak_MB over the result's size."), rounds)))

cat(sprintf("\nScaling over future workers (%d cores; median of %d rounds;",
            cores, rounds), "speed-up over the sequential lnormHdiWidth())\n")
fmt <- tab
fmt$n <- format(fmt$n, scientific = TRUE)
fmt$seconds <- formatC(fmt$seconds, format = "f", digits = 2)
fmt$peak_MB <- formatC(fmt$peak_MB, format = "f", digits = 0)
fmt$peak_ratio <- formatC(fmt$peak_ratio, format = "f", digits = 2)
fmt$speedup <- formatC(fmt$speedup, format = "f", digits = 2)
fmt$of_bare_forks <- ifelse(is.na(fmt$of_bare_forks), "",
                            sprintf("%.0f%%", 100 * fmt$of_bare_forks))
print(fmt, row.names = FALSE, right = FALSE)

# The figure: speed-up against workers, at the first size.
fig_dir <- "man/figures"
dir.create(fig_dir, showWarnings = FALSE, recursive = TRUE)
png(file.path(fig_dir, "scaling.png"), width = 800, height = 500, res = 110)
par(mar = c(4.2, 4.2, 2, 1))
first <- tab[tab$n == sizes[1] & tab$backend != "sequential", ]
plot(NA, xlim = c(1, cores), ylim = c(1, cores), xlab = "workers", xaxt = "n",
     ylab = "speed-up over one process",
     main = sprintf("lnormHdiWidth() over future workers, n = %s",
                    format(sizes[1], scientific = TRUE)), cex.main = 0.95)
axis(1, at = counts)
abline(0, 1, col = "grey70", lty = 2)
abline(0, 0.75, col = "grey85", lty = 3)
styles <- list(`bare forks` = list(col = "grey40", pch = 1, lty = 1),
               multicore = list(col = "#3182bd", pch = 19, lty = 1),
               multisession = list(col = "#de2d26", pch = 17, lty = 1))
for (b in names(styles)) {
  d <- rbind(data.frame(workers = 1, speedup = 1),
             first[first$backend == b, c("workers", "speedup")])
  lines(d$workers, d$speedup, col = styles[[b]]$col, lty = styles[[b]]$lty, lwd = 2)
  points(d$workers, d$speedup, col = styles[[b]]$col, pch = styles[[b]]$pch)
}
legend("topleft", bty = "n", cex = 0.85,
       legend = c("bare forks running the raw routine (the machine's limit)",
                  "plan(multicore)", "plan(multisession)", "ideal", "0.75 x workers"),
       col = c("grey40", "#3182bd", "#de2d26", "grey70", "grey85"),
       lty = c(1, 1, 1, 2, 3), pch = c(1, 19, 17, NA, NA), lwd = c(2, 2, 2, 1, 1))
invisible(dev.off())
cat("\nFigure written to", file.path(fig_dir, "scaling.png"), "\n")
