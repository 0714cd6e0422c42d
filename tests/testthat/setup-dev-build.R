# Under pkgload (devtools::test(), testthat::test_local()) this process runs
# dravik from the checkout, but the worker processes of a future plan and the
# child R processes that some tests start load dravik from a library: none,
# or another build, which the workers' build check rightly refuses.  So here,
# once per run, the checkout is installed into a temporary library that
# comes first for every process the tests start (.libPaths(), which future's
# multisession and callr plans pass to their workers, and R_LIBS, which every
# child R reads), and this process takes that build's identity (version and
# fingerprint) as its own: both come from the same sources at the same
# moment.  An installed dravik (R CMD check, dev/run-tests.R) needs none of
# it.
dev_build <- local({
  dev <- isNamespaceLoaded("pkgload") &&
    getExportedValue("pkgload", "is_dev_package")("dravik")
  if (!dev) return(NULL)
  src <- getNamespaceInfo("dravik", "path")
  # Outside the session's temporary folder, which a test removes on purpose.
  work <- tempfile("dravik-dev-build-", tmpdir = dirname(tempdir()))
  lib <- file.path(work, "lib")
  dir.create(file.path(work, "pkg"), recursive = TRUE)
  dir.create(lib)
  # The package's own files only: not build/ and .git/ (large, and R CMD
  # build would copy them), nor the objects that pkgload compiled in src/
  # (make would take them as up to date).
  top <- c("DESCRIPTION", "NAMESPACE", "R", "src", "inst", "man", "configure", "cleanup")
  top <- top[file.exists(file.path(src, top))]
  pkg <- file.path(work, "pkg", "dravik")
  dir.create(pkg)
  file.copy(file.path(src, top), pkg, recursive = TRUE, copy.date = TRUE)
  unlink(list.files(file.path(pkg, "src"), "[.](o|so|dll)$", full.names = TRUE))
  log <- file.path(work, "install.log")
  rc <- system2(file.path(R.home("bin"), "R"),
                c("CMD", "INSTALL", "--no-docs", "--no-multiarch",
                  paste0("--library=", shQuote(lib)), shQuote(pkg)),
                stdout = log, stderr = log)
  if (rc != 0) {
    stop("the tests under pkgload install the checkout into a temporary library, ",
         "and that install failed:\n", paste(utils::tail(readLines(log), 20), collapse = "\n"))
  }
  # The build's identity as a worker computes it, in a process that loads it.
  id_file <- file.path(work, "identity.rds")
  code <- sprintf('saveRDS(dravik:::build_identity(asNamespace("dravik")), "%s")', id_file)
  rc <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                env = paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = .Platform$path.sep)),
                stdout = log, stderr = log)
  if (rc != 0 || !file.exists(id_file)) {
    stop("the temporary build of dravik does not load:\n",
         paste(utils::tail(readLines(log), 20), collapse = "\n"))
  }
  ns <- asNamespace("dravik")
  cache <- ns$native
  cache$build <- readRDS(id_file)
  if (!identical(ns$build_identity(ns), cache$build)) {
    stop("the tests under pkgload cannot give this process the temporary build's identity")
  }
  old_libs <- .libPaths()
  old_env <- Sys.getenv("R_LIBS", unset = NA)
  .libPaths(c(lib, old_libs))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  # Put back when the run ends (testthat runs what is deferred on its
  # teardown environment then).
  restore <- function() {
    .libPaths(old_libs)
    if (is.na(old_env)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_env)
    cache$build <- NULL
    unlink(work, recursive = TRUE)
  }
  getExportedValue("withr", "defer")(restore(), envir = testthat::teardown_env())
  lib
})
