# write_vignette_table(x, name, script, notes): writes a benchmark's table to
# vignettes/bench/<name>.csv, where the articles read it (so that building
# them reruns nothing), with comment lines first: the script that made it,
# the machine and the date, and any notes.  Doubles keep 3 significant
# digits, as the articles print them.  Run from the package's top directory.
write_vignette_table <- function(x, name, script, notes = character()) {
  dir <- file.path("vignettes", "bench")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  cpu <- tryCatch(sub("^.*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                        value = TRUE)[1]), error = function(e) NA)
  header <- c(
    sprintf("# Written by %s (bash bench/run); read by the articles in vignettes/.", script),
    sprintf("# Machine: %s, %d cores; %s; dravik %s; %s.", cpu, parallel::detectCores(),
            R.version.string, utils::packageVersion("dravik"), format(Sys.Date())),
    if (length(notes)) paste("#", notes))
  num <- vapply(x, is.double, logical(1))
  x[num] <- lapply(x[num], signif, digits = 3)
  con <- file(file.path(dir, paste0(name, ".csv")), "w")
  on.exit(close(con))
  writeLines(header, con)
  utils::write.csv(x, con, row.names = FALSE)
  invisible(x)
}
