#!/usr/bin/env bash
# The routine's own share of its instructions, counted with callgrind
# (deterministic, unlike wall time).  Collection is switched on only inside
# dravikFixedCovg; everything it spends outside R's normal-distribution
# functions and the math library is the routine's own overhead.
set -euo pipefail
out=${DRAVIK_BENCH_OUT:-build/bench}
n=${DRAVIK_OVERHEAD_N:-20000}
script="$out/overhead.R"
cat >"$script" <<RS
library(dravik)
set.seed(2026)
s <- runif($n, 0.1, 3)
invisible(.C("dravikFixedCovg", 0.95, double($n), s, ${n}L, width = double($n), 1e-10,
             PACKAGE = "dravik"))
RS
R -d "valgrind --tool=callgrind --callgrind-out-file=$out/callgrind.out --toggle-collect=dravikFixedCovg" \
  --vanilla --no-echo -f "$script" >"$out/callgrind.log" 2>&1
callgrind_annotate --inclusive=no --threshold=100 "$out/callgrind.out" >"$out/callgrind.txt" 2>/dev/null
Rscript - "$out/callgrind.txt" "$n" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines(args[1])
n <- as.numeric(args[2])
rows <- grep("^ *[0-9][0-9,]* +\\(", lines, value = TRUE)
ir <- as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", rows)))
total <- ir[grepl("PROGRAM TOTALS", rows)]
own <- sum(ir[grepl("dravik\\.so\\]", rows)])
cat(sprintf(paste0("\nInstruction overhead (callgrind, n = %s, coverage 0.95, sdlog in (0.1, 3))\n",
                   " instructions per element  %8.0f\n",
                   " of which in dravik.so     %8.0f\n",
                   " overhead share            %8.2f%%\n"),
            format(n, big.mark = ","), total / n, own / n, 100 * own / total))
write.csv(data.frame(n = n, per_element = total / n, own_per_element = own / n,
                     share = own / total),
          file.path(dirname(args[1]), "overhead.csv"), row.names = FALSE)
RS
