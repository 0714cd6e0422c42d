# Runs the package's testthat suite against the dravik installed in the
# first library of .libPaths(), failing on any failure.  The tests that
# signal real worker processes skip on CRAN (skip_on_cran()); they run here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
testthat::test_dir("tests/testthat", package = "dravik", load_package = "installed",
                   stop_on_failure = TRUE, reporter = "summary")
