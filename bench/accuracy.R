# Relative error of the width against the high-precision reference of
# bench/reference.py, on its grid of coverage in [0.01, 0.999] and sdlog in
# [0.01, 10], for lnormHdiWidth() and the HDInterval baseline.
suppressPackageStartupMessages(library(dravik))
source("bench/baselines.R")
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
ref <- read.csv(file.path(out_dir, "accuracy-reference.csv"), colClasses = "character")
coverage <- as.numeric(ref$coverage) # hexadecimal: exact
sdlog <- as.numeric(ref$sdlog)
exact <- as.numeric(ref$width)

dravik_w <- lnormHdiWidth(coverage, 0, sdlog, progress = FALSE)
hdi_w <- vapply(seq_along(sdlog), function(i)
  hdinterval_per_distribution(coverage[i], 0, sdlog[i]), double(1))

rel <- list(lnormHdiWidth = abs(dravik_w / exact - 1), `HDInterval per distribution` = abs(hdi_w / exact - 1))
acc <- data.frame(contender = names(rel),
                  max_rel_error = vapply(rel, max, double(1)),
                  median_rel_error = vapply(rel, median, double(1)),
                  row.names = NULL)
worst <- which.max(rel$lnormHdiWidth)
write.csv(acc, file.path(out_dir, "accuracy.csv"), row.names = FALSE)
write.csv(data.frame(coverage, sdlog, exact, dravik = dravik_w, rel = rel$lnormHdiWidth),
          file.path(out_dir, "accuracy-detail.csv"), row.names = FALSE)

cat(sprintf("\nAccuracy: relative error of the width on a %d-point grid\n", length(exact)))
cat("(coverage 0.01 to 0.999, sdlog 0.01 to 10; reference: mpmath at 60 digits)\n")
fmt <- acc
fmt$max_rel_error <- formatC(fmt$max_rel_error, format = "e", digits = 2)
fmt$median_rel_error <- formatC(fmt$median_rel_error, format = "e", digits = 2)
print(fmt, row.names = FALSE, right = FALSE)
cat(sprintf("Largest lnormHdiWidth error at coverage %.6g, sdlog %.4g\n",
            coverage[worst], sdlog[worst]))
