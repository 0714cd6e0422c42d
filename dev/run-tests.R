# Runs the package's testthat suite against the dravik installed in the
# first library of .libPaths(), failing on any failure.
# Not a CRAN check: the tests that start extra processes run too.
Sys.setenv(NOT_CRAN = "true")
testthat::test_dir("tests/testthat", package = "dravik", load_package = "installed",
                   stop_on_failure = TRUE, reporter = "summary")
