# Small calls and per-element coverages, each beside the compiled routine
# called through .C, in two forms: the direct call, positional with the
# looked-up native symbol, .C(sym, 0.95, 0.3, 1.2, 1L, 0, 1e-10, NAOK =
# TRUE)[[5L]], the floor of any call of the routine from R; and the call
# wrapped in an R function with named arguments, raw() below, as a user
# would write it.
#   - a scalar call, as sapply()/mapply()/rowwise() make them: the goals,
#     against the direct call, lnormHdiWidth() within 1.6 times and
#     lnormHdi() within 2.2 times; the same calls with progress given, with
#     integer or logical numbers or with a named coverage within 1.3 times
#     the plain call;
#   - a scalar element outside the routine's region, one per method of
#     edges.R (at most 50 microseconds a call);
#   - n = 100 against one raw call on the 100 elements (within 1.1 times);
#   - n = 10^4 with all-distinct coverages against the same n with one
#     coverage (within 3 times per element), and against the floor of one
#     raw call per distinct value;
#   - n = 10^5 with the option dravik.chunk_size = 1, which is raised to the
#     smallest chunk of 100 elements, against one chunk: the share of the
#     chunks' bookkeeping.
# Each group runs in alternating rounds: every round times a batch of calls
# of each contender, in a fresh random order, so that the load of the
# machine and the speed of the core the process runs on (which differ by up
# to a factor of two on a shared machine) fall on all contenders alike.
# Medians over the rounds, in microseconds per call.  The table goes to
# build/bench/small.csv and to vignettes/bench/small.csv.
suppressPackageStartupMessages(library(dravik))
options(width = 200)
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
sym <- getNativeSymbolInfo("dravikFixedCovg", "dravik")

raw <- function(covg, mu, s) {
  n <- length(s)
  .C("dravikFixedCovg", covg = covg, meanLog = mu, sdLog = s, n = n,
     width = double(n), tol = 1e-10, NAOK = TRUE, PACKAGE = "dravik")$width
}

# Median time per call of each of `calls` (a named list of quoted calls),
# from `rounds` rounds of `batch` calls each.
alternating <- function(calls, batch, rounds) {
  fs <- lapply(calls, function(e) {
    eval(call("function", NULL, call("for", as.name("i"), call(":", 1, batch), e)))
  })
  tm <- matrix(NA_real_, rounds, length(fs))
  for (r in seq_len(rounds)) {
    for (j in sample(length(fs))) {
      t0 <- bench::hires_time()
      fs[[j]]()
      tm[r, j] <- (bench::hires_time() - t0) / batch
    }
  }
  setNames(apply(tm, 2, stats::median) * 1e6, names(calls))
}

set.seed(7)
named <- c(a = 0.95)
scalar <- alternating(alist(
  `lnormHdiWidth` = lnormHdiWidth(0.95, 0.3, 1.2),
  `lnormHdi` = lnormHdi(0.95, 0.3, 1.2),
  `lnormHdiWidth, log = TRUE` = lnormHdiWidth(0.95, 0.3, 1.2, log = TRUE),
  `lnormHdi, log = TRUE` = lnormHdi(0.95, 0.3, 1.2, log = TRUE),
  `lnormHdiWidth, progress = FALSE` = lnormHdiWidth(0.95, 0.3, 1.2, progress = FALSE),
  `lnormHdiWidth, progress = TRUE` = lnormHdiWidth(0.95, 0.3, 1.2, progress = TRUE),
  `lnormHdiWidth, integers (0.95, 0L, 1L)` = lnormHdiWidth(0.95, 0L, 1L),
  `lnormHdiWidth, logicals (0.95, TRUE, TRUE)` = lnormHdiWidth(0.95, TRUE, TRUE),
  `lnormHdiWidth, a named coverage` = lnormHdiWidth(named, 0.3, 1.2),
  `lnormHdi, progress = FALSE` = lnormHdi(0.95, 0.3, 1.2, progress = FALSE),
  `lnormHdi, integers (0.95, 0L, 1L)` = lnormHdi(0.95, 0L, 1L),
  `lnormHdi, a named coverage` = lnormHdi(named, 0.3, 1.2),
  `direct .C` = .C(sym, 0.95, 0.3, 1.2, 1L, 0, 1e-10, NAOK = TRUE)[[5L]],
  `wrapped .C` = raw(0.95, 0.3, 1.2)), batch = 500, rounds = 80)
# One element per method of the edges (see R/edges.R), each outside the
# routine's region for the reason named.
edges <- alternating(alist(
  `A: coverage 0.001` = lnormHdiWidth(1e-3, 0.3, 1.2),
  `B: coverage 0.001, sdlog 5` = lnormHdiWidth(1e-3, 0.3, 5),
  `C, c <= 1/2: sdlog 30` = lnormHdiWidth(0.3, 0.3, 30),
  `C, c > 1/2: sdlog 30` = lnormHdiWidth(0.95, 0.3, 30),
  `C, c > 1/2: meanlog 400` = lnormHdiWidth(0.95, 400, 1.2),
  `C, c > 1/2: sdlog 0.001` = lnormHdiWidth(0.95, 0.3, 1e-3),
  `C, c > 1/2: coverage 0.999` = lnormHdiWidth(0.999, 0.3, 1.2),
  `lnormHdi, sdlog 30` = lnormHdi(0.95, 0.3, 30),
  `lnormHdi, log = TRUE, meanlog 1e300, sdlog 1e150` = lnormHdi(0.95, 1e300, 1e150, log = TRUE),
  `direct .C` = .C(sym, 0.95, 0.3, 1.2, 1L, 0, 1e-10, NAOK = TRUE)[[5L]],
  `wrapped .C` = raw(0.95, 0.3, 1.2)), batch = 50, rounds = 80)

mu100 <- rnorm(100); s100 <- runif(100, 0.1, 3)
stopifnot(identical(lnormHdiWidth(0.95, mu100, s100), raw(0.95, mu100, s100)))
hundred <- alternating(alist(lnormHdiWidth = lnormHdiWidth(0.95, mu100, s100),
                             `raw .C by name` = raw(0.95, mu100, s100)),
                       batch = 50, rounds = 40)
n <- 1e4
mu <- rnorm(n); s <- runif(n, 0.1, 3); cv <- runif(n, 0.5, 0.99)
floor_loop <- function() vapply(seq_len(n), function(i) raw(cv[i], mu[i], s[i]), double(1))
distinct <- alternating(alist(`all distinct` = lnormHdiWidth(cv, mu, s),
                              `one coverage` = lnormHdiWidth(0.95, mu, s),
                              `raw .C per distinct value` = floor_loop()),
                        batch = 1, rounds = 15)
n5 <- 1e5
mu5 <- rnorm(n5); s5 <- runif(n5, 0.1, 3)
chunked <- function(size) {
  old <- options(dravik.chunk_size = size)
  on.exit(options(old))
  lnormHdiWidth(0.95, mu5, s5)
}
stopifnot(identical(chunked(1), chunked(262144)))
chunks <- alternating(alist(`chunk size 1 (raised to 100)` = chunked(1),
                            `chunk size 500` = chunked(500),
                            `one chunk` = chunked(262144)),
                      batch = 1, rounds = 15)

small <- data.frame(
  case = c(rep("scalar", length(scalar)),
           rep("scalar, outside the routine's region", length(edges)),
           rep("n = 100", 2),
           "n = 1e4, coverages all distinct", "n = 1e4, one coverage",
           "n = 1e4, raw .C per distinct value",
           rep("n = 1e5, lnormHdiWidth", 3)),
  contender = c(names(scalar), names(edges), names(hundred), names(distinct), names(chunks)),
  us_per_call = c(scalar, edges, hundred, distinct, chunks)
)
small$per_element_us <- small$us_per_call /
  c(rep(1, length(scalar) + length(edges)), 100, 100, n, n, n, n5, n5, n5)
# The scalar calls against the two forms of the raw call, measured in the
# same rounds.
small$ratio_direct <- c(scalar / scalar[["direct .C"]], edges / edges[["direct .C"]],
                        rep(NA, nrow(small) - length(scalar) - length(edges)))
small$ratio_wrapped <- c(scalar / scalar[["wrapped .C"]], edges / edges[["wrapped .C"]],
                         rep(NA, nrow(small) - length(scalar) - length(edges)))
write.csv(small, file.path(out_dir, "small.csv"), row.names = FALSE)
source("bench/vignette-table.R")
write_vignette_table(small, "small", "bench/small.R",
  "Medians of alternating rounds; the scalar calls beside the direct positional .C call and the .C call wrapped in a function with named arguments, measured in the same rounds; one core.")

cat("\nSmall calls and per-element coverages (medians of alternating rounds)\n")
fmt <- small
fmt$us_per_call <- formatC(fmt$us_per_call, format = "f", digits = 2, big.mark = ",")
fmt$per_element_us <- formatC(fmt$per_element_us, format = "f", digits = 3)
fmt$ratio_direct <- ifelse(is.na(small$ratio_direct), "",
                           formatC(small$ratio_direct, format = "f", digits = 2))
fmt$ratio_wrapped <- ifelse(is.na(small$ratio_wrapped), "",
                            formatC(small$ratio_wrapped, format = "f", digits = 2))
print(fmt, row.names = FALSE, right = FALSE)
d <- scalar[["direct .C"]]
cat(sprintf("\nthe wrapped .C call / the direct one: %.2f\n", scalar[["wrapped .C"]] / d))
cat(sprintf("scalar lnormHdiWidth() / direct call: %.2f (goal 1.6); with log = TRUE %.2f\n",
            scalar[["lnormHdiWidth"]] / d, scalar[["lnormHdiWidth, log = TRUE"]] / d))
cat(sprintf("scalar lnormHdi() / direct call: %.2f (goal 2.2); with log = TRUE %.2f\n",
            scalar[["lnormHdi"]] / d, scalar[["lnormHdi, log = TRUE"]] / d))
variants <- grep(", (progress|integers|logicals|a named)", names(scalar), value = TRUE)
plain <- ifelse(startsWith(variants, "lnormHdiWidth"), scalar[["lnormHdiWidth"]],
                scalar[["lnormHdi"]])
cat(sprintf("variants / the plain call: %.2f to %.2f (goal 1.3)\n",
            min(scalar[variants] / plain), max(scalar[variants] / plain)))
e <- edges[!names(edges) %in% c("direct .C", "wrapped .C")] / edges[["direct .C"]]
cat(sprintf("outside the region / direct call: %.1f to %.1f; %.1f to %.1f us a call (goal 50 us)\n",
            min(e), max(e), min(edges[names(edges) != "direct .C" & names(edges) != "wrapped .C"]),
            max(edges[names(edges) != "direct .C" & names(edges) != "wrapped .C"])))
cat(sprintf("n = 100 / raw call: %.2f (goal 1.1)\n",
            hundred[["lnormHdiWidth"]] / hundred[["raw .C by name"]]))
cat(sprintf("all-distinct / one coverage, per element: %.2f (goal 3); / raw floor: %.2f\n",
            distinct[["all distinct"]] / distinct[["one coverage"]],
            distinct[["all distinct"]] / distinct[["raw .C per distinct value"]]))
cat(sprintf("bookkeeping of the chunks: %.0f%% of the call at chunk size 1 (raised to 100), %.0f%% at 500\n",
            100 * (1 - chunks[["one chunk"]] / chunks[["chunk size 1 (raised to 100)"]]),
            100 * (1 - chunks[["one chunk"]] / chunks[["chunk size 500"]])))
