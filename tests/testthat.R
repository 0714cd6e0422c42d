library(testthat)
library(dravik)

test_check("dravik")
