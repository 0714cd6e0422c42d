# Reads an R CMD check log and fails unless it has no ERROR or WARNING and
# its only NOTEs are the accepted ones: the one on native routine
# registration (dravik deliberately registers nothing; R finds its routines
# by symbol name) and those that come from having no network.
#
#   Rscript dev/check-log.R path/to/00check.log
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[1], warn = FALSE)
starts <- grep("^\\* ", log)
ends <- c(starts[-1] - 1L, length(log))
sections <- Map(function(a, b) log[a:b], starts, ends)
status <- vapply(sections, function(s) {
  m <- regmatches(s[1], regexpr("(ERROR|WARNING|NOTE)$", s[1]))
  if (length(m)) m else ""
}, "")

accepted <- function(s) {
  head <- s[1]
  body <- paste(s[-1], collapse = "\n")
  (grepl("checking compiled code", head) &&
     grepl("R_registerRoutines", body) &&
     !grepl("Found the following|abort|exit|printf|stdout|stderr|rand", body)) ||
    (grepl("checking for future file timestamps", head) &&
       grepl("unable to verify current time", body)) ||
    (grepl("checking CRAN incoming feasibility", head) &&
       !grepl("(?i)(misspelled|license|invalid|malformed)", body, perl = TRUE))
}

bad <- which(status != "" & !vapply(sections, accepted, logical(1)))
noted <- which(status != "")
for (i in noted) {
  cat(if (i %in% bad) "not accepted: " else "accepted: ", sections[[i]][1], "\n", sep = "")
}
if (length(bad)) {
  cat("\n", paste(unlist(sections[bad]), collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat("R CMD check: no errors, no warnings, only accepted notes\n")
