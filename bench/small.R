# Small calls and per-element coverages, each beside the raw .C call:
#   - a scalar call, as sapply()/mapply()/rowwise() make them, against one
#     raw .C call by name (the goal: within 1.5 times);
#   - n = 100 against one raw call on the 100 elements (within 1.1 times);
#   - n = 10^4 with all-distinct coverages against the same n with one
#     coverage (within 3 times per element), and against the floor of one
#     raw call per distinct value.
# Medians of alternating rounds (bench::mark), in microseconds.
suppressPackageStartupMessages(library(dravik))
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")

raw <- function(covg, mu, s) {
  n <- length(s)
  .C("dravikFixedCovg", covg = covg, meanLog = mu, sdLog = s, n = n,
     width = double(n), tol = 1e-10, NAOK = TRUE, PACKAGE = "dravik")$width
}
median_us <- function(m) as.numeric(m$median) * 1e6

set.seed(7)
scalar <- bench::mark(lnormHdiWidth = lnormHdiWidth(0.95, 0.3, 1.2),
                      `raw .C` = raw(0.95, 0.3, 1.2),
                      min_iterations = 20000, check = TRUE)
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

small <- data.frame(
  case = c("scalar", "scalar", "n = 100", "n = 100",
           "n = 1e4, coverages all distinct", "n = 1e4, one coverage",
           "n = 1e4, raw .C per distinct value"),
  contender = c("lnormHdiWidth", "raw .C by name", "lnormHdiWidth", "raw .C by name",
                "lnormHdiWidth", "lnormHdiWidth", "raw .C by name"),
  us_per_call = c(median_us(scalar), median_us(hundred), median_us(distinct)),
  per_element_us = c(median_us(scalar), median_us(hundred) / 100, median_us(distinct) / n)
)
write.csv(small, file.path(out_dir, "small.csv"), row.names = FALSE)

cat("\nSmall calls and per-element coverages (medians)\n")
fmt <- small
fmt$us_per_call <- formatC(fmt$us_per_call, format = "f", digits = 2, big.mark = ",")
fmt$per_element_us <- formatC(fmt$per_element_us, format = "f", digits = 3)
print(fmt, row.names = FALSE, right = FALSE)
ratio <- function(a, b) small$us_per_call[a] / small$us_per_call[b]
cat(sprintf("\nscalar call / raw call: %.2f (goal 1.5)\n", ratio(1, 2)))
cat(sprintf("n = 100 / raw call: %.2f (goal 1.1)\n", ratio(3, 4)))
cat(sprintf("all-distinct / one coverage, per element: %.2f (goal 3); / raw floor: %.2f\n",
            ratio(5, 6), ratio(5, 7)))
