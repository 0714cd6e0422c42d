# Runs the package's testthat suite against the dravik installed in the
# first library of .libPaths(), failing on any failure.  The tests that
# signal real worker processes skip on CRAN (skip_on_cran()); they run here.
#
#   Rscript dev/run-tests.R            every test file
#   Rscript dev/run-tests.R --memory   the files for the memory checkers
#
# --memory is for the runs under AddressSanitizer and valgrind, which look
# for faults in the compiled routine's use of memory: every file but those
# named in r_only below, whose subject is R code (the parallel path, the
# mixture methods, the integrations with posterior and distributional).
# Where they reach the routine they call it as the other files do (the
# routine reads and writes only the vectors .C hands it, and has no other
# state), and under the checkers they cost most of the time.  A new test
# file runs under the checkers unless it is added to the list; a name in
# the list that no file has any more is an error.
r_only <- c("draws", "interrupts", "mixture", "mixture-parallel", "mixture-reference",
            "parallel", "resilience", "scheduler")
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
filter <- NULL
if ("--memory" %in% commandArgs(trailingOnly = TRUE)) {
  files <- sub("^test-(.*)[.][rR]$", "\\1", list.files("tests/testthat", "^test-.*[.][rR]$"))
  gone <- setdiff(r_only, files)
  if (length(gone)) stop("dev/run-tests.R's r_only names no test file: ", toString(gone))
  run <- setdiff(files, r_only)
  cat("under the memory checkers: ", toString(run), "\n(R code only, not run here: ",
      toString(r_only), ")\n", sep = "")
  filter <- paste0("^(", paste(gsub("([.+])", "\\\\\\1", run), collapse = "|"), ")$")
}
testthat::test_dir("tests/testthat", package = "dravik", load_package = "installed",
                   filter = filter, stop_on_failure = TRUE, reporter = "summary")
