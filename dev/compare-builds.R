# Compares two builds of dravik bit for bit: each, in an R process of its
# own, computes the same large and varied set of results, and the two sets
# must be identical().  The set: the compiled routine called directly
# (.C("dravikFixedCovg")) on 10^6 parameter triples drawn across and beyond
# its region of accuracy (where its arithmetic is poor, its bits must still
# agree), and the exported functions on 10^6 more, spanning the whole range
# that their edge methods cover, with the ends and the log scale.
#
#   Rscript dev/compare-builds.R LIBRARY_A LIBRARY_B
# (each library holding an installed dravik; e.g. one built with GCC and one
# with Clang).  Prints an MD5 sum of each set and exits non-zero on any
# difference.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[1] == "--compute") {
  # In the child: the set of results, written to the file args[2].
  suppressPackageStartupMessages(library(dravik))
  options(dravik.progress = FALSE)
  set.seed(20270103)
  n <- 1e6
  # Log-uniform magnitudes over many decades, a few exact edge values mixed in.
  logu <- function(n, lo, hi) exp(runif(n, log(lo), log(hi)))
  routine <- local({
    coverage <- c(runif(n / 2, 0.01, 0.99), 1 - logu(n / 4, 1e-12, 0.5), logu(n / 4, 1e-12, 0.5))
    meanlog <- c(runif(n / 2, -300, 300), runif(n / 2, -700, 700))
    sdlog <- sample(c(logu(n - 4, 1e-4, 50), 0, 1e-300, 20, 1000))
    .C("dravikFixedCovg", as.double(coverage), as.double(meanlog), as.double(sdlog),
       as.integer(n), width = double(n), as.double(1e-10), NAOK = TRUE,
       PACKAGE = "dravik")$width
  })
  coverage <- c(runif(n / 2, 0.01, 0.99), 1 - logu(n / 4, 2^-53, 1), logu(n / 4, 1e-300, 1))
  meanlog <- runif(n, -800, 800)
  sdlog <- c(logu(n - 6, 1e-12, 1000), 0, 1e-300, 5, 20, 300, 1000)[sample(n)]
  res <- list(
    routine = routine,
    width = lnormHdiWidth(coverage, meanlog, sdlog),
    width_log = lnormHdiWidth(coverage, meanlog, sdlog, log = TRUE),
    ends = lnormHdi(coverage[1:2e5], meanlog[1:2e5], sdlog[1:2e5]),
    ends_log = lnormHdi(coverage[1:2e5], meanlog[1:2e5], sdlog[1:2e5], log = TRUE))
  saveRDS(res, args[2])
  quit(save = "no")
}

if (length(args) != 2L) stop("usage: Rscript dev/compare-builds.R LIBRARY_A LIBRARY_B")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
sets <- lapply(args, function(lib) {
  out <- tempfile(fileext = ".rds")
  rc <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--compute", shQuote(out)),
                env = paste0("R_LIBS=", paste(c(normalizePath(lib), .libPaths()),
                                              collapse = .Platform$path.sep)))
  if (rc != 0 || !file.exists(out)) stop("the results of the build in ", lib, " could not be computed")
  readRDS(out)
})
digest <- function(x) {
  f <- tempfile()
  saveRDS(x, f, compress = FALSE, version = 3)
  unname(tools::md5sum(f))
}
for (i in 1:2) cat(sprintf("%s: %s\n", args[i], digest(sets[[i]])))
same <- vapply(names(sets[[1]]), function(k) identical(sets[[1]][[k]], sets[[2]][[k]]), NA)
n_values <- sum(lengths(sets[[1]]))
if (!all(same)) {
  for (k in names(same)[!same]) {
    a <- sets[[1]][[k]]
    b <- sets[[2]][[k]]
    cat(sprintf("%s: %d of %d values differ\n", k, sum(!(a == b | (is.na(a) & is.na(b))), na.rm = TRUE),
                length(a)))
  }
  quit(save = "no", status = 1)
}
cat(sprintf("the two builds agree bit for bit on %d values\n", n_values))
