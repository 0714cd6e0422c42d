# Small calls and per-element coverages, each beside the raw .C call:
#   - a scalar call, as sapply()/mapply()/rowwise() make them, against one
#     raw .C call by name: lnormHdiWidth() (the goal: within 1.5 times),
#     lnormHdi() (within 2 times), both also with log = TRUE;
#   - a scalar element outside the routine's region, one per method of
#     edges.R (within 20 times the raw call);
#   - n = 100 against one raw call on the 100 elements (within 1.1 times);
#   - n = 10^4 with all-distinct coverages against the same n with one
#     coverage (within 3 times per element), and against the floor of one
#     raw call per distinct value;
#   - n = 10^5 with the option dravik.chunk_size = 1, which is raised to the
#     smallest chunk of 100 elements, against one chunk: the share of the
#     chunks' bookkeeping (the goal: at most a tenth).  Medians of 15
#     alternating rounds, each running both calls in random order, so that
#     the load of the machine falls on both alike.
# Medians of bench::mark, in microseconds, unless said otherwise.
suppressPackageStartupMessages(library(dravik))
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

raw <- function(covg, mu, s) {
  n <- length(s)
  .C("dravikFixedCovg", covg = covg, meanLog = mu, sdLog = s, n = n,
     width = double(n), tol = 1e-10, NAOK = TRUE, PACKAGE = "dravik")$width
}
median_us <- function(m) as.numeric(m$median) * 1e6

set.seed(7)
scalar <- bench::mark(
  `lnormHdiWidth` = lnormHdiWidth(0.95, 0.3, 1.2),
  `lnormHdi` = lnormHdi(0.95, 0.3, 1.2),
  `lnormHdiWidth, log = TRUE` = lnormHdiWidth(0.95, 0.3, 1.2, log = TRUE),
  `lnormHdi, log = TRUE` = lnormHdi(0.95, 0.3, 1.2, log = TRUE),
  `raw .C by name` = raw(0.95, 0.3, 1.2),
  min_iterations = 20000, check = FALSE)
# One element per method of the edges (see R/edges.R), each outside the
# routine's region for the reason named.
edge_cases <- list(
  `A: coverage 0.001 (series in ln k)` = list(1e-3, 0.3, 1.2),
  `B: coverage 0.001, sdlog 5` = list(1e-3, 0.3, 5),
  `C, c <= 1/2: sdlog 30` = list(0.3, 0.3, 30),
  `C, c > 1/2: sdlog 30` = list(0.95, 0.3, 30),
  `C, c > 1/2: meanlog 400` = list(0.95, 400, 1.2),
  `sdlog 0.001` = list(0.95, 0.3, 1e-3)
)
edge_calls <- c(
  lapply(edge_cases, function(a) bquote(lnormHdiWidth(.(a[[1]]), .(a[[2]]), .(a[[3]])))),
  list(`lnormHdi, sdlog 30` = quote(lnormHdi(0.95, 0.3, 30)),
       `lnormHdi, log = TRUE, meanlog 1e300, sdlog 1e150` =
         quote(lnormHdi(0.95, 1e300, 1e150, log = TRUE)),
       `raw .C by name` = quote(raw(0.95, 0.3, 1.2))))
edges <- bench::mark(exprs = edge_calls, min_iterations = 2000, check = FALSE)

mu100 <- rnorm(100); s100 <- runif(100, 0.1, 3)
hundred <- bench::mark(lnormHdiWidth = lnormHdiWidth(0.95, mu100, s100),
                       `raw .C` = raw(0.95, mu100, s100),
                       min_iterations = 2000, check = TRUE)
n <- 1e4
mu <- rnorm(n); s <- runif(n, 0.1, 3); cv <- runif(n, 0.5, 0.99)
floor_loop <- function() vapply(seq_len(n), function(i) raw(cv[i], mu[i], s[i]), double(1))
distinct <- bench::mark(`all distinct` = lnormHdiWidth(cv, mu, s),
                        `one coverage` = lnormHdiWidth(0.95, mu, s),
                        `raw .C per distinct value` = floor_loop(),
                        min_iterations = 15, check = FALSE)
n5 <- 1e5
mu5 <- rnorm(n5); s5 <- runif(n5, 0.1, 3)
chunked <- function(size) {
  old <- options(dravik.chunk_size = size)
  on.exit(options(old))
  lnormHdiWidth(0.95, mu5, s5)
}
stopifnot(identical(chunked(1), chunked(262144)))
alternating <- function(fs, rounds = 15) {
  tm <- matrix(NA_real_, rounds, length(fs))
  for (r in seq_len(rounds)) {
    for (j in sample(length(fs))) {
      t0 <- bench::hires_time()
      fs[[j]]()
      tm[r, j] <- bench::hires_time() - t0
    }
  }
  apply(tm, 2, stats::median) * 1e6
}
chunks <- alternating(list(function() chunked(1), function() chunked(262144)))

small <- data.frame(
  case = c(rep("scalar", 5), rep("scalar, outside the routine's region", length(edge_calls)),
           "n = 100", "n = 100",
           "n = 1e4, coverages all distinct", "n = 1e4, one coverage",
           "n = 1e4, raw .C per distinct value",
           "n = 1e5, chunk size 1", "n = 1e5, one chunk"),
  contender = c(names(scalar$expression), names(edge_calls),
                "lnormHdiWidth", "raw .C by name",
                "lnormHdiWidth", "lnormHdiWidth", "raw .C by name",
                "lnormHdiWidth", "lnormHdiWidth"),
  us_per_call = c(median_us(scalar), median_us(edges), median_us(hundred),
                  median_us(distinct), chunks)
)
small$per_element_us <- small$us_per_call /
  c(rep(1, 5 + length(edge_calls)), 100, 100, n, n, n, n5, n5)
write.csv(small, file.path(out_dir, "small.csv"), row.names = FALSE)

cat("\nSmall calls and per-element coverages (medians)\n")
fmt <- small
fmt$us_per_call <- formatC(fmt$us_per_call, format = "f", digits = 2, big.mark = ",")
fmt$per_element_us <- formatC(fmt$per_element_us, format = "f", digits = 3)
print(fmt, row.names = FALSE, right = FALSE)
us <- function(case, contender) small$us_per_call[small$case == case & small$contender == contender]
raw1 <- us("scalar", "raw .C by name")
raw_edges <- us("scalar, outside the routine's region", "raw .C by name")
cat(sprintf("\nscalar lnormHdiWidth() / raw call: %.2f (goal 1.5); with log = TRUE %.2f\n",
            us("scalar", "lnormHdiWidth") / raw1, us("scalar", "lnormHdiWidth, log = TRUE") / raw1))
cat(sprintf("scalar lnormHdi() / raw call: %.2f (goal 2); with log = TRUE %.2f\n",
            us("scalar", "lnormHdi") / raw1, us("scalar", "lnormHdi, log = TRUE") / raw1))
e <- small[small$case == "scalar, outside the routine's region" &
             small$contender != "raw .C by name", ]
cat(sprintf("outside the region / raw call: %.1f to %.1f (goal 20)\n",
            min(e$us_per_call) / raw_edges, max(e$us_per_call) / raw_edges))
cat(sprintf("n = 100 / raw call: %.2f (goal 1.1)\n",
            us("n = 100", "lnormHdiWidth") / us("n = 100", "raw .C by name")))
cat(sprintf("all-distinct / one coverage, per element: %.2f (goal 3); / raw floor: %.2f\n",
            us("n = 1e4, coverages all distinct", "lnormHdiWidth") /
              us("n = 1e4, one coverage", "lnormHdiWidth"),
            us("n = 1e4, coverages all distinct", "lnormHdiWidth") /
              us("n = 1e4, raw .C per distinct value", "raw .C by name")))
cat(sprintf("chunk size 1 (raised to 100): bookkeeping %.0f%% of the call (goal at most 10%%)\n",
            100 * (1 - us("n = 1e5, one chunk", "lnormHdiWidth") /
                     us("n = 1e5, chunk size 1", "lnormHdiWidth"))))
