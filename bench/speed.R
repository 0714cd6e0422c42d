# Speed at n = 1e3, 1e5 and 1e6: coverage 0.95, sdlog spread over (0.1, 3).
# Contenders run alternately, in a fresh random order each round; the table
# gives the median time per element and the ratio to lnormHdiWidth().
suppressPackageStartupMessages(library(dravik))
source("bench/baselines.R")
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")

contenders <- list(
  lnormHdiWidth = function(s) lnormHdiWidth(0.95, 0, s, progress = FALSE),
  `raw .C` = function(s) {
    n <- length(s)
    .C("dravikFixedCovg", 0.95, double(n), s, n, width = double(n), 1e-10,
       NAOK = TRUE, PACKAGE = "dravik")$width
  },
  `base-R Newton` = function(s) newton_base_r(0.95, 0, s),
  `HDInterval per distribution` = function(s) hdinterval_per_distribution(0.95, 0, s)
)
plan <- list(`1e3` = list(n = 1e3, rounds = 31, skip = character()),
             `1e5` = list(n = 1e5, rounds = 11, skip = "HDInterval per distribution"),
             `1e6` = list(n = 1e6, rounds = 7, skip = "HDInterval per distribution"))

set.seed(2026)
rows <- list()
for (size in names(plan)) {
  p <- plan[[size]]
  s <- runif(p$n, 0.1, 3)
  use <- setdiff(names(contenders), p$skip)
  reference <- contenders$lnormHdiWidth(s)
  for (name in use) { # warm up, and check that every contender agrees
    w <- contenders[[name]](s)
    stopifnot(max(abs(w / reference - 1)) < 1e-6)
  }
  times <- setNames(vector("list", length(use)), use)
  for (round in seq_len(p$rounds)) {
    for (name in sample(use)) {
      start <- bench::hires_time()
      contenders[[name]](s)
      times[[name]] <- c(times[[name]], bench::hires_time() - start)
    }
  }
  alloc <- vapply(use, function(name)
    as.numeric(bench::bench_memory(contenders[[name]](s))$mem_alloc), double(1))
  med <- vapply(times, median, double(1))
  rows[[size]] <- data.frame(n = p$n, contender = use, ns_per_element = med / p$n * 1e9,
                             ratio = med / med[["lnormHdiWidth"]],
                             alloc_MB = alloc / 2^20, row.names = NULL)
}
speed <- do.call(rbind, rows)
write.csv(speed, file.path(out_dir, "speed.csv"), row.names = FALSE)
source("bench/vignette-table.R")
write_vignette_table(speed, "speed", "bench/speed.R", c(
  "Coverage 0.95, sdlog uniform on (0.1, 3), meanlog 0; one core; medians of alternating rounds.",
  "alloc_MB: memory the call allocates (bench::bench_memory)."))

cat("\nSpeed (median of alternating rounds; ratio = time / lnormHdiWidth time)\n")
fmt <- speed
fmt$n <- format(fmt$n, scientific = TRUE)
fmt$ns_per_element <- formatC(fmt$ns_per_element, format = "f", digits = 0, big.mark = ",")
fmt$ratio <- formatC(fmt$ratio, format = "f", digits = 3)
fmt$alloc_MB <- formatC(fmt$alloc_MB, format = "f", digits = 1)
print(fmt, row.names = FALSE, right = FALSE)
wrapper <- speed[speed$contender == "lnormHdiWidth" & speed$n == 1e6, "ns_per_element"] /
  speed[speed$contender == "raw .C" & speed$n == 1e6, "ns_per_element"] - 1
cat(sprintf("\nWrapper overhead over the raw call at n = 1e6: %+.1f%%\n", 100 * wrapper))
