# The cost of bounding the exchanges with the workers: a parallel call of
# 2^17 elements on two workers (some 0.1 s), with the exchanges bounded as
# by default (the automatic deadline: the sockets' timeouts set around each
# exchange under multisession) against the same call with
# dravik.slice_timeout = Inf, which sets none.  Under every plan both pay
# the look at the plan's free slots before each launch.  The two run in
# interleaved pairs, in a random order within each pair, so that the
# machine's ups and downs fall on both alike; the figure is the ratio of
# their medians.
#
#   Rscript bench/exchange-overhead.R        (from the package's top directory)
suppressPackageStartupMessages({
  library(dravik)
  library(future)
})
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
pairs <- as.integer(Sys.getenv("DRAVIK_OVERHEAD_PAIRS", "60"))
options(dravik.progress = FALSE, dravik.chunk_size = 65536) # two chunks: the parallel path
set.seed(3)
s <- runif(2^17, 0.1, 3)
plan(sequential)
reference <- lnormHdiWidth(0.95, 0, s)

timed <- function(timeout) {
  old <- options(dravik.slice_timeout = timeout)
  on.exit(options(old))
  t0 <- bench::hires_time()
  v <- lnormHdiWidth(0.95, 0, s)
  t <- bench::hires_time() - t0
  stopifnot(identical(v, reference))
  t
}

rows <- list()
plans <- list(multisession = list(multisession, workers = 2),
              multicore = list(multicore, workers = 2),
              callr = list(quote(future.callr::callr), workers = 2),
              mirai = list(quote(future.mirai::mirai_multisession), workers = 2))
for (backend in names(plans)) {
  if (backend == "multicore" && !supportsMulticore()) next
  if (backend == "callr" && !requireNamespace("future.callr", quietly = TRUE)) next
  if (backend == "mirai" && !requireNamespace("future.mirai", quietly = TRUE)) next
  do.call(plan, lapply(plans[[backend]], eval))
  for (i in 1:5) invisible(timed(NULL)) # the workers up, dravik loaded there
  bounded <- unbounded <- double(pairs)
  for (i in seq_len(pairs)) {
    if (runif(1) < 0.5) {
      bounded[i] <- timed(NULL)
      unbounded[i] <- timed(Inf)
    } else {
      unbounded[i] <- timed(Inf)
      bounded[i] <- timed(NULL)
    }
  }
  plan(sequential)
  rows[[backend]] <- data.frame(
    plan = backend, pairs = pairs, bounded_ms = 1e3 * median(bounded),
    unbounded_ms = 1e3 * median(unbounded),
    ratio = median(bounded) / median(unbounded),
    paired_ratio = median(bounded / unbounded))
}
tab <- do.call(rbind, rows)
write.csv(tab, file.path(out_dir, "exchange-overhead.csv"), row.names = FALSE)
cat(sprintf("\nThe cost of bounding the exchanges (2^17 elements, 2 workers, %s, %d interleaved pairs)\n",
            as.character(packageVersion("dravik")), pairs))
fmt <- tab
for (col in c("bounded_ms", "unbounded_ms")) fmt[[col]] <- sprintf("%.1f", fmt[[col]])
for (col in c("ratio", "paired_ratio")) fmt[[col]] <- sprintf("%.3f", fmt[[col]])
print(fmt, row.names = FALSE, right = FALSE)
