# Widths of 95% highest-density intervals for a few log-normal distributions.
library(dravik)

meanlog <- c(0, 1, 0, 0, 2)
sdlog <- c(1, 1, 0.5, 2, 3)
res <- .C("dravikFixedCovg",
          covg = 0.95, meanLog = as.double(meanlog), sdLog = as.double(sdlog),
          n = length(sdlog), width = double(length(sdlog)), tol = 1e-10,
          NAOK = TRUE, PACKAGE = "dravik")
print(data.frame(coverage = 0.95, meanlog, sdlog, width = res$width), digits = 7)
