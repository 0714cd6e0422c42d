# Peak memory at n = 1e7 relative to the size of the result (76 MB of widths,
# 153 MB of ends), for lnormHdiWidth() and lnormHdi() on both scales, in
# each regime: inside the routine's region, and beyond each of its faces
# (elements computed by the methods of the edges, R/edges.R), a mix of
# all of them, a vector of 4 coverages (sorted into runs in each chunk) and
# a meanlog with 10% NA (masked in each chunk); and one unchunked .C call.  Each case runs in a fresh R
# process; the peak is R's heap high-water mark ("max used" of gc()) above
# what the inputs already hold.  The goal: at most 1.4 times the result in
# every case.  The cases run a few at a time (DRAVIK_BENCH_JOBS, 4 unless
# set): the figures are each process's own.
#
# The table goes to build/bench/memory.csv and to vignettes/bench/memory.csv.
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
n <- 1e7
jobs <- as.integer(Sys.getenv("DRAVIK_BENCH_JOBS", "4"))

# The inputs of each regime, made before the baseline is taken: the
# variables cv, mu and s.
regimes <- c(
  `coverage 0.95 (the routine)` = "cv <- 0.95; mu <- 0; s <- x",
  `coverage 0.999` = "cv <- 0.999; mu <- 0; s <- x",
  `coverage 1e-4` = "cv <- 1e-4; mu <- 0; s <- x",
  `sdlog 25` = "cv <- 0.95; mu <- 0; s <- 24 + x",
  `meanlog 500` = "cv <- 0.95; mu <- 497 + 2 * x; s <- x",
  `a mix of all` = paste(
    "r <- sample(5L, n, replace = TRUE);",
    "cv <- c(0.95, 0.999, 1e-4, 0.95, 0.95)[r];",
    "mu <- ifelse(r == 5L, 497 + 2 * x, 0); s <- ifelse(r == 4L, 24 + x, x); rm(r)"),
  `4 coverages` = "cv <- rep_len(c(0.5, 0.8, 0.9, 0.95), n); mu <- 0; s <- x",
  `meanlog 10% NA` = "cv <- 0.95; mu <- 2 * x - 3; mu[sample(n, n / 10)] <- NA; s <- x"
)
case <- function(setup, expr) {
  code <- sprintf('
    suppressPackageStartupMessages(library(dravik))
    n <- %d
    set.seed(1); x <- runif(n, 0.1, 3)
    %s
    base <- sum(gc(reset = TRUE)[, 2])
    w <- %s
    peak <- sum(gc()[, 6])
    cat(peak - base, length(w) * 8 / 2^20)', n, setup, expr)
  got <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(got[length(got)], " ")[[1]])
}
grid <- expand.grid(fun = c("lnormHdiWidth", "lnormHdi"), log = c(FALSE, TRUE),
                    regime = names(regimes), stringsAsFactors = FALSE)
grid <- grid[order(match(grid$regime, names(regimes)), grid$fun, grid$log), ]
exprs <- sprintf("%s(cv, mu, s, progress = FALSE, log = %s)", grid$fun, grid$log)
setups <- regimes[grid$regime]
unchunked <- sprintf(paste0('.C("dravikFixedCovg", 0.95, double(%d), s, %dL, width = double(%d), ',
                            '1e-10, PACKAGE = "dravik")$width'), n, n, n)
exprs <- c(exprs, unchunked)
setups <- c(setups, regimes[[1L]])
res <- parallel::mclapply(seq_along(exprs), function(i) case(setups[[i]], exprs[[i]]),
                          mc.cores = jobs, mc.preschedule = FALSE)
res <- do.call(rbind, res)
mem <- data.frame(
  regime = c(grid$regime, names(regimes)[1L]),
  contender = c(grid$fun, "unchunked .C"),
  log = c(grid$log, NA),
  peak_MB = res[, 1], result_MB = res[, 2], ratio = res[, 1] / res[, 2], row.names = NULL)
write.csv(mem, file.path(out_dir, "memory.csv"), row.names = FALSE)
source("bench/vignette-table.R")
write_vignette_table(mem, "memory", "bench/memory.R",
  "n = 1e7, sdlog uniform on (0.1, 3), per regime; peak: R's heap high-water mark above the inputs, in a fresh process.")
cat("\nPeak memory at n = 1e7 (R heap above the inputs, against the result's size)\n")
fmt <- mem
fmt$peak_MB <- formatC(fmt$peak_MB, format = "f", digits = 1)
fmt$result_MB <- formatC(fmt$result_MB, format = "f", digits = 1)
fmt$ratio <- formatC(fmt$ratio, format = "f", digits = 2)
print(fmt, row.names = FALSE, right = FALSE)
worst <- max(mem$ratio[mem$contender != "unchunked .C"])
cat(sprintf("\nlargest ratio of dravik's calls: %.2f (goal 1.4)\n", worst))
