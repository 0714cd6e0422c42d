# Runs the package's testthat suite against the dravik installed in the
# first library of .libPaths(), failing on any failure (the files that start
# real worker processes each in a process of its own; see below).  The tests that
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
r_only <- c("draws", "interrupts", "mixture", "mixture-dist", "mixture-engine", "mixture-multi",
            "mixture-near", "mixture-parallel", "mixture-reference", "parallel",
            "resilience", "scheduler")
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
if (!is.null(filter)) {
  testthat::test_dir("tests/testthat", package = "dravik", load_package = "installed",
                     filter = filter, stop_on_failure = TRUE, reporter = "summary")
  quit(save = "no")
}

# The files that start real worker processes (forked, multisession, child
# sessions) run each in an R process of its own, after the others.  Forked
# workers died here of a fault in R's own heap (a segfault, or "bad binding
# access" in future's check of the connections in the child): R before
# 4.3.0 keeps in its table a connection whose opening was cut short (an
# exiting handler taking the warning of a file that cannot be opened, or an
# interrupt), pointing to an object that the next collection
# frees, and future's getConnection() on every entry, in each forked worker,
# hands that memory back to R.  dev/leaked-connection.R shows it without
# dravik.  The tests made such entries as they read /proc/<pid>/stat of
# processes that had gone (they now use proc_stat(), which muffles the
# warning).  An interrupt that lands in the opening of a socket (future
# starting a worker again) still makes one, so a file whose forked worker
# died that way is run once more in a new process, and the run says so; any
# other failure, or the same fault twice, fails it.
forking <- c("interrupts", "mixture-parallel", "parallel", "resilience")
r_fault <- "caught segfault|bad binding access|irrecoverable exception|memory not mapped|caught bus error|caught illegal operation"
testthat::test_dir("tests/testthat", package = "dravik", load_package = "installed",
                   filter = paste0("^(", paste(forking, collapse = "|"), ")$"), invert = TRUE,
                   stop_on_failure = TRUE, reporter = "summary")
run_file <- function(name) {
  log <- tempfile(fileext = ".log")
  code <- sprintf(paste0("testthat::test_file('tests/testthat/test-%s.R', package = 'dravik', ",
                         "load_package = 'installed', stop_on_failure = TRUE, reporter = 'summary')"),
                  name)
  rc <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                stdout = log, stderr = log)
  out <- readLines(log, warn = FALSE)
  writeLines(out)
  list(ok = identical(rc, 0L), r_fault = any(grepl(r_fault, out)))
}
for (name in forking) {
  res <- run_file(name)
  if (!res$ok && res$r_fault) {
    cat(sprintf("(test-%s.R: a forked worker died of a fault in R's own heap; run once more)\n",
                name))
    res <- run_file(name)
  }
  if (!res$ok) stop(sprintf("test-%s.R failed", name), call. = FALSE)
}
