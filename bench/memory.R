# Peak memory at n = 1e7 relative to the size of the result (76 MB of widths,
# 153 MB of ends), for lnormHdiWidth(), lnormHdi() and one unchunked .C
# call.  Each case runs in a fresh R process; the peak is R's heap high-water mark ("max used" of gc()) above
# what the inputs already hold.
out_dir <- Sys.getenv("DRAVIK_BENCH_OUT", "build/bench")
n <- 1e7
case <- function(expr) {
  code <- sprintf('
    suppressPackageStartupMessages(library(dravik))
    set.seed(1); s <- runif(%d, 0.1, 3)
    base <- sum(gc(reset = TRUE)[, 2])
    w <- %s
    peak <- sum(gc()[, 6])
    cat(peak - base, length(w) * 8 / 2^20)', n, expr)
  got <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(got, " ")[[1]])
}
cases <- c(
  lnormHdiWidth = "lnormHdiWidth(0.95, 0, s, progress = FALSE)",
  lnormHdi = "lnormHdi(0.95, 0, s, progress = FALSE)",
  `unchunked .C` = sprintf('.C("dravikFixedCovg", 0.95, double(%d), s, %dL, width = double(%d), 1e-10, PACKAGE = "dravik")$width', n, n, n)
)
peaks <- vapply(cases, case, double(2))
mem <- data.frame(contender = names(cases), peak_MB = peaks[1, ], result_MB = peaks[2, ],
                  ratio = peaks[1, ] / peaks[2, ], row.names = NULL)
write.csv(mem, file.path(out_dir, "memory.csv"), row.names = FALSE)
source("bench/vignette-table.R")
write_vignette_table(mem, "memory", "bench/memory.R",
  "n = 1e7, sdlog uniform on (0.1, 3); peak: R's heap high-water mark above the inputs, in a fresh process.")
cat("\nPeak memory at n = 1e7 (R heap above the inputs, against the result's size)\n")
fmt <- mem
fmt$peak_MB <- formatC(fmt$peak_MB, format = "f", digits = 1)
fmt$result_MB <- formatC(fmt$result_MB, format = "f", digits = 1)
fmt$ratio <- formatC(fmt$ratio, format = "f", digits = 2)
print(fmt, row.names = FALSE, right = FALSE)
