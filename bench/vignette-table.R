# The tables that the benchmarks write for the articles, and what each says
# it measured.  Run from the package's top directory.
#
# Every table under vignettes/bench/ opens with comment lines ("# "):
#   # Written by <script> (bash bench/run); read by the articles in vignettes/.
#   # Measured: dravik <version>, commit <commit>; <date>.
#   # Machine: <cpu>, <cores> cores; <R version>.
#   # <notes, as many lines as the script gives>
# then the CSV.  <version> is DESCRIPTION's, <commit> the source tree's
# (git rev-parse --short HEAD), with "+changes" when the tree differed from
# that commit (the benchmarks' own outputs, vignettes/bench/ and
# man/figures/, aside); bench/run fixes it once at its start in
# DRAVIK_BENCH_COMMIT, before its scripts rewrite the tables.

# bench_commit(): the commit measured, as above; "unknown" outside a git
# checkout.
bench_commit <- function() {
  fixed <- Sys.getenv("DRAVIK_BENCH_COMMIT")
  if (nzchar(fixed)) return(fixed)
  git <- function(...) {
    out <- suppressWarnings(tryCatch(system2("git", c(...), stdout = TRUE, stderr = FALSE),
                                     error = function(e) structure(character(), status = 1L)))
    if (!is.null(attr(out, "status"))) NULL else out
  }
  sha <- git("rev-parse", "--short", "HEAD")
  if (!length(sha)) return("unknown (not a git checkout)")
  changed <- git("status", "--porcelain", "--", ".", shQuote(":!vignettes/bench"),
                 shQuote(":!man/figures"))
  paste0(sha, if (length(changed)) "+changes")
}

# bench_header(script, notes): the comment lines above, for a table that
# script writes.
bench_header <- function(script, notes = character()) {
  cpu <- tryCatch(sub("^.*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                        value = TRUE)[1]), error = function(e) NA)
  c(sprintf("# Written by %s (bash bench/run); read by the articles in vignettes/.", script),
    sprintf("# Measured: dravik %s, commit %s; %s.", read.dcf("DESCRIPTION", "Version")[1, 1],
            bench_commit(), format(Sys.Date())),
    sprintf("# Machine: %s, %d cores; %s.", cpu, parallel::detectCores(), R.version.string),
    if (length(notes)) paste("#", notes))
}

# write_bench_csv(x, file, header): the header's lines, then x as CSV.
write_bench_csv <- function(x, file, header) {
  dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
  con <- file(file, "w")
  on.exit(close(con))
  writeLines(header, con)
  utils::write.csv(x, con, row.names = FALSE)
  invisible(x)
}

# write_vignette_table(x, name, script, notes): a benchmark's table to
# vignettes/bench/<name>.csv, where the articles read it (so that building
# them reruns nothing).  Doubles keep 3 significant digits, as the articles
# print them.
write_vignette_table <- function(x, name, script, notes = character()) {
  num <- vapply(x, is.double, logical(1))
  x[num] <- lapply(x[num], signif, digits = 3)
  write_bench_csv(x, file.path("vignettes", "bench", paste0(name, ".csv")),
                  bench_header(script, notes))
}
